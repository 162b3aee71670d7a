// Stopping commands, closing shells and resizing them. These hold the
// manager lock for their whole grace period: no command can start in a
// shell that is being stopped.

#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "runtime/terminal/manager/manager.hpp"
#include "runtime/terminal/manager/waiting.hpp"

namespace kelto::terminal {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// Closes the shell and forgets the command it ran.
Status close_shell(ManagedShell& shell, milliseconds timeout) {
  shell.closing = true;
  KELTO_TRY_STATUS(shell.session->close(timeout));
  shell.running_run_id.reset();
  return shell.session->release_command();
}

// The closed shell's last result: the output it left up to the close, under
// the status word the operation gives it.
Result<TerminalResult> closed_result(ManagedShell& shell, std::string_view session_id, std::string_view status) {
  auto result = KELTO_TRY(shell.session->result(session_id));
  result.terminal_status = std::string(status);
  result.session_closed = true;
  return result;
}

}  // namespace

rc::TerminalAnswer<TerminalResult> TerminalProcessManager::cancel_command_in_sessions(Table& sessions,
                                                                                     std::string_view session_id,
                                                                                     std::string_view command_id,
                                                                                     milliseconds grace) {
  auto found = sessions.find(session_id);
  if (found == sessions.end()) return refuse(TerminalError::missing_session);
  ManagedShell& shell = found->second;
  if (shell.last_completed == command_id) {
    auto result = take_result(shell, session_id);
    if (!result) {
      return shell.session->command_id() ? refuse(TerminalError::status_unavailable) : refuse(result.error());
    }
    sessions.erase(found);
    return std::move(*result);
  }
  if (auto mismatch = running_mismatch(shell, command_id)) return refuse(*mismatch);

  bool interrupted = false;
  if (!shell.closing) {
    auto returned = shell.session->launcher_returned();
    if (!returned) return refuse(returned.error());
    if (!*returned) {
      if (!write_input(*shell.session, "\x03")) return refuse(TerminalError::stop_failed);
      interrupted = true;
    }
  }
  const auto deadline = Clock::now() + grace;
  while (interrupted && Clock::now() < deadline) {
    auto before = buffered_output(*shell.session);
    if (!before) return refuse(TerminalError::status_unavailable);
    const auto window_end = Clock::now() + milliseconds(20);
    while (Clock::now() < window_end) {
      auto alive = shell_running_without_reaping(*shell.session);
      if (!alive) return refuse(TerminalError::status_unavailable);
      if (!*alive) break;
      auto now_length = buffered_output(*shell.session);
      if (!now_length) return refuse(TerminalError::status_unavailable);
      if (*now_length > *before) {
        std::this_thread::sleep_for(std::min<Clock::duration>(milliseconds(25), window_end - Clock::now()));
        break;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    auto result = take_result(shell, session_id);
    if (!result) {
      return shell.session->command_id() ? refuse(TerminalError::status_unavailable) : refuse(result.error());
    }
    if (result->exit_code || result->terminal_status == status_word::finished || !shell.session->command_id()) {
      result->terminal_status = std::string(status_word::cancelled);
      return std::move(*result);
    }
  }
  // The interrupt did not stop it in time: the shell goes with the command.
  if (auto closed = close_shell(shell, milliseconds(500)); !closed) return refuse(closed.error());
  auto result = closed_result(shell, session_id, status_word::cancelled);
  if (!result) return refuse(result.error());
  result->terminal_restarted = true;
  sessions.erase(found);
  return std::move(*result);
}

rc::TerminalAnswer<TerminalResult> TerminalProcessManager::cancel_command(std::string_view session_id,
                                                                         std::string_view command_id,
                                                                         std::uint64_t timeout_ms) {
  if (!valid_identifier(session_id) || !valid_identifier(command_id) || timeout_ms > kStopLimitMs) {
    return refuse(TerminalError::request_invalid);
  }
  auto locked = sessions_.lock(reason_code(TerminalError::state_unavailable));
  if (!locked) return refuse(TerminalError::state_unavailable);
  return cancel_command_in_sessions(**locked, session_id, command_id, milliseconds(timeout_ms));
}

rc::TerminalAnswer<void> TerminalProcessManager::interrupt_wait(std::string_view session_id,
                                                                std::string_view command_id) {
  if (!valid_identifier(session_id) || !valid_identifier(command_id)) return refuse(TerminalError::request_invalid);
  auto locked = sessions_.lock(reason_code(TerminalError::state_unavailable));
  if (!locked) return refuse(TerminalError::state_unavailable);
  auto found = (*locked)->find(session_id);
  if (found == (*locked)->end()) return refuse(TerminalError::missing_session);
  if (auto mismatch = running_mismatch(found->second, command_id)) return refuse(*mismatch);
  ++found->second.wait_generation;
  return {};
}

rc::TerminalAnswer<TerminalResult> TerminalProcessManager::close_session(std::string_view session_id,
                                                                        std::uint64_t timeout_ms) {
  if (!valid_identifier(session_id) || timeout_ms > kStopLimitMs) return refuse(TerminalError::request_invalid);
  auto locked = sessions_.lock(reason_code(TerminalError::state_unavailable));
  if (!locked) return refuse(TerminalError::state_unavailable);
  auto found = (*locked)->find(session_id);
  if (found == (*locked)->end()) return refuse(TerminalError::missing_session);
  if (auto closed = close_shell(found->second, milliseconds(timeout_ms)); !closed) return refuse(closed.error());
  auto result = closed_result(found->second, session_id, status_word::shell_closed);
  if (!result) return refuse(result.error());
  (*locked)->erase(found);
  return std::move(*result);
}

rc::TerminalAnswer<std::vector<TerminalResult>> TerminalProcessManager::cancel_all_results(std::uint64_t timeout_ms) {
  if (timeout_ms > kStopLimitMs) return refuse(TerminalError::request_invalid);
  auto locked = sessions_.lock(reason_code(TerminalError::state_unavailable));
  if (!locked) return refuse(TerminalError::state_unavailable);
  Table& table = **locked;
  std::vector<TerminalResult> results;
  std::optional<Reason> first_failure;
  std::vector<std::string> removed;
  for (auto& [id, shell] : table) {
    if (auto closed = close_shell(shell, milliseconds(timeout_ms)); !closed) {
      if (!first_failure) first_failure = closed.error();
      continue;
    }
    auto result = closed_result(shell, id, status_word::cancelled);
    if (!result) {
      if (!first_failure) first_failure = result.error();
      continue;
    }
    results.push_back(std::move(*result));
    removed.push_back(id);
  }
  for (const auto& id : removed) table.erase(id);
  if (first_failure) return refuse(*first_failure);
  return results;
}

Status TerminalProcessManager::cancel_all(std::uint32_t grace_ms) {
  auto done = cancel_all_results(std::min<std::uint64_t>(grace_ms, kStopLimitMs));
  if (!done) return kelto::fail(done.error().reason_code);
  return ok();
}

rc::TerminalAnswer<std::vector<TerminalResult>> TerminalProcessManager::cancel_run_keeping(
    std::string_view run_id, std::uint64_t timeout_ms, std::vector<std::string> keep_session_ids) {
  if (!valid_identifier(run_id) || timeout_ms > kStopLimitMs || keep_session_ids.size() > kKeepLimit) {
    return refuse(TerminalError::request_invalid);
  }
  for (const auto& id : keep_session_ids) {
    if (!valid_identifier(id)) return refuse(TerminalError::request_invalid);
  }
  auto locked = sessions_.lock(reason_code(TerminalError::state_unavailable));
  if (!locked) return refuse(TerminalError::state_unavailable);
  Table& table = **locked;
  std::vector<std::pair<std::string, std::string>> targets;
  for (const auto& [id, shell] : table) {
    if (std::ranges::find(keep_session_ids, id) != keep_session_ids.end()) continue;
    if (shell.running_run_id != run_id) continue;
    if (const auto& running = shell.session->command_id()) targets.emplace_back(id, *running);
  }
  std::vector<TerminalResult> results;
  std::optional<rc::TerminalFailure> first_failure;
  for (const auto& [id, command] : targets) {
    auto cancelled = cancel_command_in_sessions(table, id, command, milliseconds(timeout_ms));
    if (!cancelled) {
      if (!first_failure) first_failure = cancelled.error();
      continue;
    }
    if (auto still = table.find(id); still != table.end()) {
      if (auto closed = close_shell(still->second, milliseconds(timeout_ms)); !closed) {
        if (!first_failure) first_failure = rc::TerminalFailure{closed.error().code()};
        continue;
      }
      table.erase(still);
    }
    cancelled->session_closed = true;
    results.push_back(std::move(*cancelled));
  }
  if (first_failure) return std::unexpected(*first_failure);
  return results;
}

rc::TerminalAnswer<TerminalResult> TerminalProcessManager::resize(std::string_view session_id, std::uint16_t rows,
                                                                 std::uint16_t cols) {
  if (rows < 2 || rows > 200 || cols < 20 || cols > 500) return refuse(TerminalError::resize_invalid);
  if (!valid_identifier(session_id)) return refuse(TerminalError::request_invalid);
  auto locked = sessions_.lock(reason_code(TerminalError::state_unavailable));
  if (!locked) return refuse(TerminalError::state_unavailable);
  auto found = (*locked)->find(session_id);
  if (found == (*locked)->end()) return refuse(TerminalError::missing_session);
  TerminalSession& session = *found->second.session;
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  if (session.master() < 0 || ::ioctl(session.master(), TIOCSWINSZ, &size) != 0) {
    return refuse(TerminalError::resize_invalid);
  }
  // Reported without draining: the command's output stays for its reader.
  TerminalResult out;
  out.session_id = std::string(session_id);
  out.terminal_status = std::string(session.status());
  auto alive = shell_running_without_reaping(session);
  out.session_closed = !alive || !*alive;
  return out;
}

}  // namespace kelto::terminal
