#pragma once

// One `sh -c` script run under a sandbox plan by the real runner, for the
// tests that prove what a plan lets through.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "kelto_platform/process.hpp"
#include "kelto_platform/sandbox_runner.hpp"

namespace kelto::testing {

inline std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(got));
  return text;
}

// Exit status of `sh -c script` under the plan, or -1 when it did not start.
inline int run_sandboxed(platform::SandboxPlan plan, const std::string& script, std::string* output = nullptr) {
  plan.environment = Environment::from_entries({"PATH=/usr/bin:/bin", "LC_ALL=C"});
  auto launch = platform::SandboxRunner().prepare(plan);
  if (!launch) {
    ADD_FAILURE() << launch.error().code();
    return -1;
  }
  platform::SpawnOptions options;
  options.program = launch->prefix.front();
  options.args.assign(launch->prefix.begin() + 1, launch->prefix.end());
  options.args.insert(options.args.end(), {"/bin/sh", "-c", script});
  options.environment = launch->environment;
  options.inherited_fds = launch->inherited_fds();
  options.stdout_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::pipe;
  auto child = platform::spawn(options);
  launch->child_fds.clear();
  if (!child) {
    ADD_FAILURE() << child.error().code();
    return -1;
  }
  std::string out = read_all(child->stdout_pipe.get());
  (void)read_all(child->stderr_pipe.get());
  if (output != nullptr) *output = out;
  int status = 0;
  while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace kelto::testing
