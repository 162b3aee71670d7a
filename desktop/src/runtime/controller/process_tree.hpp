#pragma once

// The process-level mechanics of every runtime stop: the runtime's root
// process and its process group are identified once, watched without being
// reaped, signalled as a group, waited for and confirmed gone.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"
#include "kelto_core/unique_fd.hpp"
#include "kelto_platform/process_group.hpp"

namespace kelto::runtime::controller {

using Duration = std::chrono::nanoseconds;

// A spawned child: its pid, the write end of its standard input (when it was
// a pipe), and its raw wait status once this process has reaped it.
// Dropping it closes the pipe and neither signals nor reaps the process.
struct ChildProcess {
  pid_t pid = -1;
  UniqueFd stdin_pipe;
  std::optional<int> reaped_status;

  // Blocking reap; records the status. Fails with
  // "runtime_exit_status_unavailable" (the OS error goes to the log).
  [[nodiscard]] Result<int> wait();
};

struct RuntimeChild {
  std::string session_id;
  ChildProcess process;
  platform::ProcessGroup group;  // pinned at spawn; led by the root
};

struct RootState {
  enum class Kind { running, exited, reaped };
  Kind kind = Kind::running;
  int status = 0;  // raw wait status when exited or reaped
};

// The classic wait-status encoding of an exit code or a signal.
[[nodiscard]] constexpr int exit_status_of_code(int code) { return (code & 0xff) << 8; }
[[nodiscard]] constexpr int exit_status_of_signal(int signal, bool core_dumped = false) {
  return (core_dumped ? 0x80 : 0) | (signal & 0x7f);
}

// The OS error's display text ("No such process (os error 3)"), for the log
// line that goes with a bare reason code.
[[nodiscard]] std::string io_message(int error_number);

// The group to pin for a freshly spawned root: the one it leads, which must
// be a group of its own that is not the desktop's.
[[nodiscard]] Result<platform::ProcessGroup> verified_process_group(pid_t pid);

// "TERM" or "KILL" to the whole pinned group; a group that is already gone
// counts as signalled.
[[nodiscard]] Status signal_pinned_group(pid_t group, std::string_view signal_name);

// Waits until no process of the group is left, probing at once and then
// every 20 ms.
[[nodiscard]] Status confirm_unix_group_gone(pid_t group, Duration timeout);

// The root's state without reaping it. Fails with
// "runtime_exit_status_invalid" or "runtime_exit_status_unavailable".
[[nodiscard]] Result<RootState> peek_root(ChildProcess& child);
// The raw wait status once the root has exited (reaped or not), else none.
[[nodiscard]] Result<std::optional<int>> observe_root_exit(ChildProcess& child);

// Stops the whole tree (platform::ProcessGroup::terminate): TERM to the
// group, a grace period, KILL when anything of the group is left,
// confirmation within the longer of the grace and 2 s, then the root
// reaped. A root reaped already is only confirmed gone, within the grace.
// True when KILL was needed.
[[nodiscard]] Result<bool> stop_child(RuntimeChild& child, Duration grace);

}  // namespace kelto::runtime::controller
