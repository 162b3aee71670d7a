#pragma once

// The shared records of agent shells: the reason codes of terminal
// operations, the start request of one command, the result reported back to
// the runtime and the findings attached to it.
//
// One definition per concept: the start request, the result and the finding
// are the records the control channel already reads and writes, so a result
// built here goes onto the wire without a conversion and an attested start
// compares with the very request the session runs. The one-time elevation
// secret is the secret store's own type.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "kelto_core/result.hpp"
#include "runtime/channel/families/local_tools/command_attestation/command_attestation.hpp"
#include "runtime/channel/families/local_tools/terminal_responses.hpp"
#include "runtime/channel/families/terminal_secrets/terminal_secret_store.hpp"

namespace kelto::terminal {

// Every terminal operation answers success or exactly one of these. The
// index of each variant is fixed; two variants share one text (a status that
// cannot be read, and a wait or result that cannot be completed while the
// command still runs). Variants that nothing raises keep their index and text.
enum class TerminalError : std::uint8_t {
  request_invalid = 0,
  session_limit_reached = 1,
  session_already_exists = 2,
  missing_session = 3,
  session_not_running = 4,
  command_mismatch = 5,
  command_not_running = 6,
  detached_input_unavailable = 7,
  stdin_closed = 8,
  resize_invalid = 9,
  pty_unavailable = 10,
  shell_closed = 11,
  launch_failed = 12,
  sandbox_unavailable = 13,
  command_policy_unavailable = 14,
  command_controls_unavailable = 15,
  command_policy_path_unsupported = 16,
  command_attestation_unavailable = 17,
  command_attestation_incomplete = 18,
  permission_host_unavailable = 19,
  workspace_invalid = 20,
  home_unavailable = 21,
  user_environment_invalid = 22,
  network_trust_unavailable = 23,
  network_vault_unavailable = 24,
  network_secret_cleanup_pending = 25,
  elevation_secret_invalid = 26,
  elevation_interaction_unsupported = 27,
  process_group_invalid = 28,
  input_failed = 29,
  status_unavailable = 30,
  command_status_unavailable = 31,
  stop_failed = 32,
  state_unavailable = 33,
  boundary_mounts_changed = 34,
  sandbox_helper_unavailable = 35,
  sandbox_userns_denied = 36,
  sandbox_userns_disabled = 37,
  local_socket_floor_unavailable = 38,
  command_qualification_pending = 39,
  command_qualification_failed = 40,
  boundary_verification_unavailable = 41,
};

inline constexpr std::size_t kTerminalErrorCount = 42;

// The variant's reason code, as the control channel sends it.
[[nodiscard]] std::string_view reason_code(TerminalError error) noexcept;

// The variant whose code this is (the first of the two that share a text);
// nothing for a code that is not a terminal code.
[[nodiscard]] std::optional<TerminalError> terminal_error_from_code(std::string_view code) noexcept;

// A failure carrying the variant's reason code.
[[nodiscard]] inline std::unexpected<Reason> fail(TerminalError error) { return kelto::fail(reason_code(error)); }

// The agent boundary a command asks for.
using AgentBoundary = runtime_control::command_attestation::AgentBoundary;

// One command for one persistent shell: the carried start (its members in
// the start's own order, `deny_network` false unless given) and the agent
// boundary word already mapped to its choice.
using TerminalStartRequest = runtime_control::command_attestation::LaunchRequest;

// A snapshot of one command, as reported to the runtime. `exit_code` is present
// only when the command ended with no process of its own left behind;
// `shell_exit_code` is what the completion marker reported; `stderr_text` is
// always empty for shell sessions (the terminal merges both streams).
using TerminalResult = runtime_control::TerminalWireResult;

// A short fixed notice attached to a result: a stable code and one English
// sentence, both constants of the program; never output, never a secret.
using TerminalNetworkFinding = runtime_control::NetworkFinding;

// A result together with the findings collected for it, in collection order.
struct TerminalOutcome {
  TerminalResult result;
  std::vector<TerminalNetworkFinding> findings;
};

// The password of one elevated command followed by a line feed, wiped when
// dropped; written once into the shell after the elevation wrapper.
using runtime_control::OneTimeTerminalSecret;

// Status words of a session ("idle" .. "lost_connection") and of the manager
// ("stopping", "cancelled", "shell_closed").
namespace status_word {
inline constexpr std::string_view idle = "idle";
inline constexpr std::string_view running = "running";
inline constexpr std::string_view finished = "finished";
inline constexpr std::string_view exited_success = "exited_success";
inline constexpr std::string_view exited_error = "exited_error";
inline constexpr std::string_view lost_connection = "lost_connection";
inline constexpr std::string_view stopping = "stopping";
inline constexpr std::string_view cancelled = "cancelled";
inline constexpr std::string_view shell_closed = "shell_closed";
}  // namespace status_word

inline constexpr std::string_view kBackgroundDetached = "detached";

}  // namespace kelto::terminal
