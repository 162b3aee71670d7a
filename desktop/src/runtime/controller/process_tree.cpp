#include "runtime/controller/process_tree.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "kelto_platform/process.hpp"

namespace kelto::runtime::controller {

namespace {

constexpr auto kProbeInterval = std::chrono::milliseconds(20);

using Clock = std::chrono::steady_clock;

std::unexpected<Reason> os_failure(int error_number) {
  return std::unexpected<Reason>(std::in_place, io_message(error_number));
}

// Signal 0 to the group: 0 while a member can still run, else the errno
// (ESRCH: nothing left; EPERM: members this process may not signal).
int probe_group(pid_t group) {
  if (::kill(-group, 0) != 0) return errno;
  // Linux keeps delivering to a group whose members have all exited but are
  // not reaped yet (our own root among them, or orphans waiting for init);
  // nothing of such a group runs any more, so it counts as gone.
  auto live = group_has_live_member(group);
  if (!live || *live) return 0;
  return ESRCH;
}

// Sleeps one probe interval, returning early when the root exits so a stop
// is confirmed without waiting out the interval.
void wait_interval(const UniqueFd& root_handle) {
  if (root_handle) {
    (void)platform::wait_pidfd(root_handle.get(), kProbeInterval);
  } else {
    std::this_thread::sleep_for(kProbeInterval);
  }
}

}  // namespace

std::optional<bool> group_has_live_member(pid_t group) {
  auto members = platform::list_process_group(group);
  if (!members) return std::nullopt;
  return std::ranges::any_of(*members, [group](pid_t pid) {
    // A member that vanished or left the group since the listing is not
    // there any more.
    auto stat = platform::read_process_stat(pid);
    return stat && stat->process_group == group && !stat->zombie();
  });
}

std::string io_message(int error_number) {
  char buffer[256];
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

Result<int> ChildProcess::wait() {
  if (reaped_status) return *reaped_status;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return os_failure(r < 0 ? errno : ECHILD);
  }
  reaped_status = status;
  return status;
}

Result<pid_t> verified_process_group(pid_t pid) {
  pid_t group = ::getpgid(pid);
  if (group < 2 || group != pid) return fail("runtime_process_group_not_owned");
  if (pid == ::getpgrp()) return fail("runtime_process_group_parent_collision");
  return pid;
}

Status signal_pinned_group(pid_t group, std::string_view signal_name) {
  int signal_number = 0;
  if (signal_name == "TERM") {
    signal_number = SIGTERM;
  } else if (signal_name == "KILL") {
    signal_number = SIGKILL;
  } else {
    int probe = probe_group(group);
    if (probe == ESRCH || probe == EPERM) return ok();
    return fail("runtime_process_group_signal_invalid");
  }
  if (::kill(-group, signal_number) == 0) return ok();
  int probe = probe_group(group);
  if (probe == EPERM || probe == ESRCH) return ok();
  return fail("runtime_process_group_signal_failed");
}

Status confirm_unix_group_gone(pid_t group, Duration timeout) {
  if (group < 2 || group == ::getpgrp()) return fail("runtime_process_group_not_owned");
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Only ESRCH proves the group empty; EPERM means members we may not
    // signal, which still exist.
    if (probe_group(group) == ESRCH) return ok();
    if (Clock::now() >= deadline) return fail("runtime_tree_teardown_unconfirmed");
    std::this_thread::sleep_for(kProbeInterval);
  }
}

Result<RootState> peek_root(ChildProcess& child) {
  siginfo_t info;
  int r = 0;
  do {
    std::memset(&info, 0, sizeof info);
    r = ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int error_number = errno;
    if (error_number == ECHILD) {
      if (child.reaped_status) return RootState{RootState::Kind::reaped, *child.reaped_status};
      return fail("runtime_exit_status_invalid");
    }
    return os_failure(error_number);
  }
  if (info.si_pid != child.pid) return RootState{};
  switch (info.si_code) {
    case CLD_EXITED: return RootState{RootState::Kind::exited, exit_status_of_code(info.si_status)};
    case CLD_KILLED: return RootState{RootState::Kind::exited, exit_status_of_signal(info.si_status)};
    case CLD_DUMPED:
      return RootState{RootState::Kind::exited, exit_status_of_signal(info.si_status, true)};
    default: return fail("runtime_exit_status_invalid");
  }
}

Result<std::optional<int>> observe_root_exit(ChildProcess& child) {
  auto state = KELTO_TRY(peek_root(child));
  if (state.kind == RootState::Kind::running) return std::optional<int>{};
  return std::optional<int>(state.status);
}

Result<bool> stop_child(RuntimeChild& child, Duration grace) {
  auto state = KELTO_TRY(peek_root(child.process));
  pid_t group = child.process_group;
  if (state.kind == RootState::Kind::reaped) {
    KELTO_TRY_STATUS(confirm_unix_group_gone(group, grace));
    return false;
  }
  KELTO_TRY_STATUS(signal_pinned_group(group, "TERM"));
  // A pidfd lets the wait end as soon as the root exits; without one the
  // loop simply sleeps its interval.
  UniqueFd root_handle;
  if (auto handle = platform::open_pidfd(child.process.pid)) root_handle = std::move(*handle);

  bool forced = false;
  auto deadline = Clock::now() + grace;
  for (;;) {
    state = KELTO_TRY(peek_root(child.process));
    if (state.kind != RootState::Kind::running) {
      int probe = probe_group(group);
      if (probe == EPERM || probe == ESRCH) break;
    }
    if (Clock::now() >= deadline) {
      KELTO_TRY_STATUS(signal_pinned_group(group, "KILL"));
      forced = true;
      break;
    }
    if (state.kind == RootState::Kind::running) {
      wait_interval(root_handle);
    } else {
      std::this_thread::sleep_for(kProbeInterval);
    }
  }
  KELTO_TRY(child.process.wait());
  Duration confirmation = std::max<Duration>(grace, std::chrono::seconds(2));
  KELTO_TRY_STATUS(confirm_unix_group_gone(group, confirmation));
  return forced;
}

}  // namespace kelto::runtime::controller
