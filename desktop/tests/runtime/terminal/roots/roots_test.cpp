#include "runtime/terminal/roots/roots.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelto_test_support/temp_dir.hpp"

namespace kelto::environment {
namespace {

namespace fs = std::filesystem;

Environment env_of(std::vector<std::string> entries) { return Environment::from_entries(entries); }

void touch(const fs::path& path, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
  fs::permissions(path, perms);
}

TEST(HostHome, RefusesUnsetRelativeMissingAndFileValues) {
  testing::TempDir dir;
  touch(dir / "file");
  for (const auto& entries : std::vector<std::vector<std::string>>{
           {}, {"HOME="}, {"HOME=relative/home"}, {"HOME=" + (dir / "missing").string()},
           {"HOME=" + (dir / "file").string()}}) {
    auto home = host_home_path(env_of(entries));
    ASSERT_FALSE(home.has_value()) << (entries.empty() ? "unset" : entries[0]);
    EXPECT_EQ(home.error(), "terminal_home_unavailable");
  }
}

TEST(HostHome, FollowsALinkToItsCanonicalTarget) {
  testing::TempDir dir;
  fs::create_directories(dir / "real" / "home");
  fs::create_directory_symlink(dir / "real" / "home", dir / "link");
  auto home = host_home_path(env_of({"HOME=" + (dir / "link").string() + "/"}));
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(*home, fs::canonical(dir / "real" / "home"));
}

TEST(SessionTempRoot, PrefersAbsoluteDataRootThenHomeRootThenTemporaryFolder) {
  struct Case {
    std::vector<std::string> entries;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"KELTO_DATA_ROOT=/d", "KELTO_HOME=/x"}, "/d/tmp/terminal-sessions"},
      {{"KELTO_DATA_ROOT=relative", "KELTO_HOME=/x"}, "/x/tmp/terminal-sessions"},
      {{"KELTO_DATA_ROOT=", "KELTO_HOME=rel", "TMPDIR=/var/tmp"}, "/var/tmp/kelto-terminal-sessions"},
      {{"TMPDIR=relative"}, "/tmp/kelto-terminal-sessions"},
      {{}, "/tmp/kelto-terminal-sessions"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(managed_terminal_temp_root(env_of(c.entries)), fs::path(c.expected)) << c.expected;
  }
}

TEST(PackagedRuntimeRoot, FollowsTheFlagAndTheTwoValues) {
  EXPECT_FALSE(is_packaged_app(env_of({"KELTO_PACKAGED_APP=true"})));
  EXPECT_FALSE(is_packaged_app(env_of({"KELTO_PACKAGED_APP=1 "})));
  EXPECT_TRUE(is_packaged_app(env_of({"KELTO_PACKAGED_APP=1"})));

  EXPECT_EQ(packaged_terminal_runtime_root("relative/as/given", "/data", false), fs::path("relative/as/given"));
  EXPECT_EQ(packaged_terminal_runtime_root("", "/data", true),
            fs::path("/data/runtime/desktop-release/1.0.5/arm64"));
  EXPECT_EQ(packaged_terminal_runtime_root(std::nullopt, "/data", false), std::nullopt);
  EXPECT_EQ(packaged_terminal_runtime_root(std::nullopt, "", true), std::nullopt);
  EXPECT_EQ(packaged_terminal_runtime_root(env_of({"KELTO_PACKAGED_APP=1", "KELTO_PACKAGED_DATA_ROOT=/p"})),
            fs::path("/p/runtime/desktop-release/1.0.5/arm64"));
}

// A complete agent tools layout that each case then spoils in one place.
void make_tools(const fs::path& root) {
  touch(root / "bin" / "rg", fs::perms::owner_all);
  touch(root / "manifest.json");
  for (auto name : {"COPYING", "LICENSE-MIT", "UNLICENSE"}) touch(root / "licenses" / "ripgrep" / name);
}

TEST(AgentToolsLayout, AcceptsTheCompleteLayoutAndRefusesEachSpoiledOne) {
  struct Case {
    const char* name;
    void (*spoil)(const fs::path& root);
    bool accepted;
  };
  const Case cases[] = {
      {"complete", [](const fs::path&) {}, true},
      {"bin is a link",
       [](const fs::path& root) {
         fs::rename(root / "bin", root / "real-bin");
         fs::create_directory_symlink(root / "real-bin", root / "bin");
       },
       false},
      {"rg is a link",
       [](const fs::path& root) {
         fs::rename(root / "bin" / "rg", root / "rg-real");
         fs::create_symlink(root / "rg-real", root / "bin" / "rg");
       },
       false},
      {"rg not executable",
       [](const fs::path& root) { fs::permissions(root / "bin" / "rg", fs::perms::owner_read); },
       false},
      {"rg is a folder",
       [](const fs::path& root) {
         fs::remove(root / "bin" / "rg");
         fs::create_directory(root / "bin" / "rg");
       },
       false},
      {"LICENSE-MIT missing",
       [](const fs::path& root) { fs::remove(root / "licenses" / "ripgrep" / "LICENSE-MIT"); }, false},
      {"manifest missing", [](const fs::path& root) { fs::remove(root / "manifest.json"); }, false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const fs::path root = dir / "tools";
    make_tools(root);
    c.spoil(root);
    auto bin = agent_tools_bin_path_from_values(root.string(), std::nullopt, std::nullopt, false);
    EXPECT_EQ(bin.has_value(), c.accepted) << c.name;
    if (bin) {
      EXPECT_EQ(*bin, root / "bin") << c.name;
    }
  }
}

TEST(AgentToolsLayout, FindsTheToolsUnderThePackagedRuntimeAndKeepsTheComposedPath) {
  testing::TempDir dir;
  const fs::path runtime = dir / "runtime";
  make_tools(runtime / "agent-tools");
  fs::create_directory_symlink(runtime, dir / "runtime-link");
  const std::string through_link = (dir / "runtime-link").string();
  EXPECT_EQ(agent_tools_bin_path_from_values("", through_link, std::nullopt, false),
            fs::path(through_link) / "agent-tools" / "bin");
  EXPECT_EQ(agent_tools_bin_path_from_values(std::nullopt, std::nullopt, std::nullopt, true), std::nullopt);
  EXPECT_EQ(agent_tools_bin_path_from_values("relative/tools", std::nullopt, std::nullopt, false), std::nullopt);
  EXPECT_EQ(agent_tools_bin_path(env_of({"KELTO_AGENT_TOOLS_ROOT=" + (runtime / "agent-tools").string()})),
            runtime / "agent-tools" / "bin");
}

}  // namespace
}  // namespace kelto::environment
