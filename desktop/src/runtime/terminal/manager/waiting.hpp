#pragma once

// The steps of a wait and of a cancel that look at one shell under the
// manager lock: whether the shell still runs (never reaping it), one poll of
// a waited command, and typing bytes into the shell.

#include <cstddef>
#include <optional>
#include <string_view>

#include "kelto_core/result.hpp"
#include "runtime/terminal/manager/manager.hpp"

namespace kelto::terminal {

// Whether the shell's process still runs, asked without reaping it, so the
// session's own close still finds it; "terminal_status_unavailable" when the
// system cannot tell.
[[nodiscard]] Result<bool> shell_running_without_reaping(const TerminalSession& session);

struct WaitPoll {
  // Set when the wait ends with this poll.
  std::optional<TerminalProcessManager::WaitOutcome> end;
  bool answered_prompt = false;
  std::size_t output_length = 0;
};

// One look at a waited command, in the order a wait checks it.
[[nodiscard]] WaitPoll poll_waited_command(ManagedShell& shell, std::string_view command_id,
                                           std::uint64_t generation);

// Bytes buffered and not yet taken by a result.
[[nodiscard]] Result<std::size_t> buffered_output(const TerminalSession& session);

// Why the shell's running command is not the named one, if it is not.
[[nodiscard]] std::optional<TerminalError> running_mismatch(const ManagedShell& shell, std::string_view command_id);

// A refused terminal operation as the port answers it.
[[nodiscard]] inline std::unexpected<rc::TerminalFailure> refuse(TerminalError error) {
  return rc::terminal_failure(reason_code(error));
}
[[nodiscard]] inline std::unexpected<rc::TerminalFailure> refuse(const Reason& reason) {
  return rc::terminal_failure(reason.code());
}

// Writes the bytes into the shell's terminal within 2 s;
// "terminal_input_failed" otherwise.
[[nodiscard]] Status write_input(TerminalSession& session, std::string_view bytes);

}  // namespace kelto::terminal
