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
  auto sent = platform::ProcessGroup::by_id(group).signal(signal);
  if (!sent) return fail(kManagedGroupCodes.map(sent.error()));
  return ok();
}

Result<pid_t> verified_process_group(pid_t child) {
  auto group = platform::ProcessGroup::lead_by(child);
  if (!group) return fail(kManagedGroupCodes.map(group.error()));
  return group->id();
}

}  // namespace kelto::runtime_control::utility
