#pragma once

// What the live-shell probe and the attestation need of an agent shell
// session: the session's persistent shell, its terminal, the pending-command
// bookkeeping by which the session tells a finished command (its completion
// marker with the pending token) from output still to come, and what the
// session's commands run with (command proxy, user environment). The
// terminal session implements it; tests implement it over a
// pseudo-terminal of their own.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"
#include "runtime/terminal/command_attestation/identity.hpp"

namespace kelto::command_attestation {

// The state of the pending command since the previous call.
struct SessionResult {
  std::string output;     // what arrived since the previous call
  bool finished = false;  // the completion marker with the pending token was read
  bool dropped = false;   // output was lost
  bool ended = false;     // the shell's output ended with no command pending
};

class ProbeSession {
 public:
  virtual ~ProbeSession() = default;

  [[nodiscard]] virtual std::string shell_path() const = 0;
  // The master side of the session's pseudo-terminal, when it is open.
  [[nodiscard]] virtual std::optional<int> terminal_descriptor() const = 0;
  [[nodiscard]] virtual bool closed() const = 0;
  [[nodiscard]] virtual std::optional<std::string> pending_command() const = 0;
  // The token the session waits for while a probe runs as its command.
  [[nodiscard]] virtual std::optional<std::string> pending_probe_token() const = 0;
  // Whether the persistent shell's output has ended.
  [[nodiscard]] virtual bool shell_ended() const = 0;
  // The process id of the persistent shell; "terminal_status_unavailable"
  // when the session does not know it.
  [[nodiscard]] virtual Result<std::uint32_t> shell_pid() const = 0;
  // When the session's commands run behind a command proxy: the socket
  // address its listener is bound to ("127.0.0.1:port").
  [[nodiscard]] virtual std::optional<std::string> command_proxy_address() const = 0;
  // The identity of the user environment the shell was started with, when
  // it has one; owned by the session.
  [[nodiscard]] virtual const identity::UserEnvironmentIdentity* user_environment_identity() const = 0;

  // Sets the command's per-command state aside (current command record,
  // command proxy, network state, output bookkeeping) and puts it back.
  virtual void park_command_state() = 0;
  virtual void restore_command_state() = 0;
  virtual void set_pending(std::string command_id, std::string token) = 0;
  virtual void clear_pending() = 0;
  // Closes the session; the output buffered so far is discarded at the next
  // result.
  virtual void close_discarding_output() = 0;

  virtual Status write_input(std::string_view text, std::chrono::steady_clock::time_point deadline) = 0;
  virtual Result<SessionResult> result(std::string_view terminal_session_id) = 0;
};

}  // namespace kelto::command_attestation
