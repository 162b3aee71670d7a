#pragma once

// Child-process helpers for the managed-lifetime tests: the supervisor runs
// in a real re-executed binary (the test host), so these start it, feed it
// frames and wait for it with generous deadlines.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kelto_core/env.hpp"
#include "kelto_core/unique_fd.hpp"
#include "kelto_platform/process.hpp"
#include "kelto_test_support/child.hpp"

namespace kelto::managed_lifetime_unix::testing {

inline constexpr const char* kHost = KELTO_SUPERVISOR_TEST_HOST;
inline constexpr auto kPatience = std::chrono::seconds(30);

// How a process ended: its exit code, or 128 + the signal that killed it.
inline std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds timeout = kPatience) {
  auto pidfd = platform::open_pidfd(pid);
  if (pidfd) {
    auto ended = platform::wait_pidfd(pidfd->get(), timeout);
    if (!ended || !*ended) return std::nullopt;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether the process has ended (a zombie counts), waiting up to `timeout`.
inline bool ended_within(pid_t pid, std::chrono::milliseconds timeout) {
  return ::kelto::testing::eventually(
      [&] {
        auto stat = platform::read_process_stat(pid);
        return !stat || stat->zombie();
      },
      timeout);
}

// Whether no live process is left in the group, waiting up to `timeout`.
inline bool group_empty_within(pid_t group, std::chrono::milliseconds timeout) {
  return ::kelto::testing::eventually(
      [&] {
        for (pid_t member : platform::list_process_group(group).value_or(std::vector<pid_t>{})) {
          auto stat = platform::read_process_stat(member);
          if (stat && !stat->zombie()) return false;
        }
        return true;
      },
      timeout);
}

inline std::string read_all(int fd) {
  std::string out;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

inline std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Orphans of processes these tests kill (a supervisor whose owner died) are
// handed to this process, so their exit can be waited for and nothing is
// left as a zombie of some other reaper.
inline void adopt_orphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

// A supervisor started by hand, with the test process as its owner: the
// arguments after the switch are given as they are.
struct ManualSupervisor {
  pid_t pid = -1;
  UniqueFd desktop_end;  // the other end of descriptor 3
  UniqueFd stderr_pipe;
};

inline ManualSupervisor start_manual_supervisor(const std::vector<std::string>& after_switch,
                                                bool new_group = true,
                                                std::optional<int> descriptor_source = {}) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
  UniqueFd desktop_end(pair[0]);
  UniqueFd supervisor_end(pair[1]);
  platform::SpawnOptions options;
  options.program = kHost;
  options.args = {"--private-managed-runtime-supervisor"};
  options.args.insert(options.args.end(), after_switch.begin(), after_switch.end());
  options.environment = Environment::from_process();
  options.new_process_group = new_group;
  options.stderr_mode = platform::Stdio::pipe;
  options.inherited_fds = {{3, descriptor_source.value_or(supervisor_end.get())}};
  auto child = platform::spawn(options);
  if (!child) return {};
  return ManualSupervisor{child->pid, std::move(desktop_end), std::move(child->stderr_pipe)};
}

inline std::vector<std::string> standard_arguments(const std::string& target,
                                                   std::vector<std::string> target_args = {}) {
  std::vector<std::string> args = {std::to_string(::getpid()), "3", "--", target};
  args.insert(args.end(), target_args.begin(), target_args.end());
  return args;
}

}  // namespace kelto::managed_lifetime_unix::testing
