#include "runtime/terminal/manager/waiting.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>

#include "runtime/terminal/command_input.hpp"
#include "runtime/terminal/output.hpp"

namespace kelto::terminal {

using WaitEnd = TerminalProcessManager::WaitEnd;

Result<bool> shell_running_without_reaping(const TerminalSession& session) {
  if (session.shell_reaped()) return false;
  const pid_t pid = session.shell_pid();
  if (pid < 2) return fail(TerminalError::status_unavailable);
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return fail(TerminalError::status_unavailable);
  }
  if (info.si_pid != pid) return true;
  return !(info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED);
}

Result<std::size_t> buffered_output(const TerminalSession& session) {
  auto lock = session.output()->lock(kOutputPoisoned);
  if (!lock) return fail(lock.error());
  return (*lock)->size();
}

WaitPoll poll_waited_command(ManagedShell& shell, std::string_view command_id, std::uint64_t generation) {
  auto lost = [](TerminalError error) {
    return WaitPoll{.end = TerminalProcessManager::WaitOutcome{WaitEnd::shell_lost, error}};
  };
  if (shell.last_completed == command_id) return WaitPoll{.end = TerminalProcessManager::WaitOutcome{}};
  const auto& running = shell.session->command_id();
  if (!running || *running != command_id) {
    return WaitPoll{.end = TerminalProcessManager::WaitOutcome{WaitEnd::refused, TerminalError::command_not_running}};
  }
  if (shell.wait_generation != generation || shell.closing || shell.session->shell_reaped()) {
    return WaitPoll{.end = TerminalProcessManager::WaitOutcome{}};
  }
  auto alive = shell_running_without_reaping(*shell.session);
  if (!alive) return lost(TerminalError::status_unavailable);
  if (!*alive) return WaitPoll{.end = TerminalProcessManager::WaitOutcome{}};
  auto returned = shell.session->launcher_returned();
  if (!returned) return lost(TerminalError::status_unavailable);
  if (*returned) return WaitPoll{.end = TerminalProcessManager::WaitOutcome{}};
  auto answered = shell.session->respond_to_elevation_input();
  if (!answered) {
    return lost(terminal_error_from_code(answered.error().code()).value_or(TerminalError::status_unavailable));
  }
  auto length = buffered_output(*shell.session);
  if (!length) return lost(TerminalError::status_unavailable);
  return WaitPoll{.end = std::nullopt, .answered_prompt = *answered, .output_length = *length};
}

std::optional<TerminalError> running_mismatch(const ManagedShell& shell, std::string_view command_id) {
  const auto& running = shell.session->command_id();
  if (!running) return TerminalError::command_not_running;
  if (*running != command_id) return TerminalError::command_mismatch;
  return std::nullopt;
}

Status write_input(TerminalSession& session, std::string_view bytes) {
  auto written = write_before_deadline(session.writer(), bytes, session.master(),
                                       std::chrono::steady_clock::now() + std::chrono::seconds(2));
  if (!written) return fail(TerminalError::input_failed);
  return ok();
}

}  // namespace kelto::terminal
