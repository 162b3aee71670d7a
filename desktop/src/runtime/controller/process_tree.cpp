#include "runtime/controller/process_tree.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kelto_core/files.hpp"

namespace kelto::runtime::controller {

namespace {

constexpr std::string_view kStatusUnavailable = "runtime_exit_status_unavailable";

// The controller's answers for the toolkit's group failures.
constexpr platform::GroupCodes kGroupCodes{
    .not_owned = "runtime_process_group_not_owned",
    .parent_collision = "runtime_process_group_parent_collision",
    .invalid = "runtime_process_group_not_owned",
    .signal_failed = "runtime_process_group_signal_failed",
    .teardown_unconfirmed = "runtime_tree_teardown_unconfirmed",
    .leader_unobservable = kStatusUnavailable,
    .leader_survived = "runtime_tree_teardown_unconfirmed",
};

// The reason code stays bare; what the system said goes to standard error.
std::unexpected<Reason> os_failure(std::string_view what, int error_number) {
  std::string line = "WARN kelto_desktop::runtime::controller: ";
  line.append(what);
  line.append(": ");
  line.append(io_message(error_number));
  line.push_back('\n');
  (void)files::write_all(STDERR_FILENO, line);
  return fail(kStatusUnavailable);
}

template <class T>
Result<T> mapped(Result<T> result) {
  if (!result) return fail(kGroupCodes.map(result.error()));
  return result;
}

}  // namespace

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
    return os_failure("reaping a child process failed", r < 0 ? errno : ECHILD);
  }
  reaped_status = status;
  return status;
}

Result<platform::ProcessGroup> verified_process_group(pid_t pid) {
  return mapped(platform::ProcessGroup::lead_by(pid));
}

Status signal_pinned_group(pid_t group, std::string_view signal_name) {
  auto pinned = platform::ProcessGroup::by_id(group);
  int signal_number = 0;
  if (signal_name == "TERM") {
    signal_number = SIGTERM;
  } else if (signal_name == "KILL") {
    signal_number = SIGKILL;
  } else {
    if (pinned.presence() != platform::ProcessGroup::Presence::running) return ok();
    return fail("runtime_process_group_signal_invalid");
  }
  return mapped(pinned.signal_unless_gone(signal_number));
}

Status confirm_unix_group_gone(pid_t group, Duration timeout) {
  return mapped(platform::ProcessGroup::by_id(group).confirm_gone(timeout));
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
    return os_failure("looking at a child process failed", error_number);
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
  if (state.kind == RootState::Kind::reaped) {
    KELTO_TRY_STATUS(mapped(child.group.confirm_gone(grace)));
    return false;
  }
  platform::TerminateOptions options;
  options.grace = grace;
  options.scope = platform::TerminateOptions::Scope::group;
  options.confirmation = std::max<Duration>(grace, std::chrono::seconds(2));
  bool forced = KELTO_TRY(mapped(child.group.terminate(options)));
  KELTO_TRY(child.process.wait());
  return forced;
}

}  // namespace kelto::runtime::controller
