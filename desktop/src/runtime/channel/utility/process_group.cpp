#include "runtime/channel/utility/process_group.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace kelto::runtime_control::utility {

Result<bool> wait_for_exit(pid_t child, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    siginfo_t info{};
    // WNOWAIT: look without reaping, so the owner still collects the status.
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return fail("managed_stt_status_unavailable");
    }
    if (info.si_pid == child) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Status send_unix_group_signal(pid_t group, int signal) {
  if (group < 2 || group == ::getpgrp()) return fail("managed_stt_process_group_invalid");
  if (::kill(-group, signal) != 0) return fail("managed_stt_process_group_signal_failed");
  return ok();
}

Result<pid_t> verified_process_group(pid_t child) {
  pid_t group = ::getpgid(child);
  if (group < 2 || group != child) return fail("managed_stt_process_group_not_owned");
  if (group == ::getpgrp()) return fail("managed_stt_process_group_parent_collision");
  return group;
}

}  // namespace kelto::runtime_control::utility
