#pragma once

// Real git repositories for the source digest and attestation tests: files
// written and committed with the system's git, outside the user's
// configuration.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/env.hpp"
#include "runtime/channel/families/managed/development_tools.hpp"

namespace kelto::runtime_control::managed::testing {

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// git run in `root` with `home` as its home; its standard output.
inline std::string run_git(const std::filesystem::path& root, const std::filesystem::path& home,
                           const std::vector<std::string>& args) {
  std::filesystem::create_directories(root);
  std::vector<std::string> argv = {"-C", root.string(), "-c", "user.name=t", "-c", "user.email=t@example.invalid",
                                   "-c", "commit.gpgsign=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  Environment env;
  env.set("PATH", "/usr/bin:/bin");
  env.set("HOME", home.string());
  env.set("GIT_CONFIG_NOSYSTEM", "1");
  auto out = development_tools::run_captured("/usr/bin/git", argv, env);
  EXPECT_TRUE(out && out->exit_status == 0) << args.front() << ": " << (out ? out->standard_error : "not run");
  return out ? out->standard_output : std::string();
}

// Everything under `root` committed in a new repository.
inline void commit_all(const std::filesystem::path& root, const std::filesystem::path& home) {
  run_git(root, home, {"init", "-q"});
  run_git(root, home, {"add", "-A"});
  run_git(root, home, {"commit", "-q", "-m", "fixture"});
}

}  // namespace kelto::runtime_control::managed::testing
