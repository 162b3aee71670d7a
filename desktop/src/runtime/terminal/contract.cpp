#include "runtime/terminal/contract.hpp"

namespace kelto::terminal {
namespace {

constexpr std::array<std::string_view, kTerminalErrorCount> kCodes = {
    "terminal_request_invalid",
    "terminal_session_limit_reached",
    "terminal_session_already_exists",
    "missing_session",
    "session_not_running",
    "terminal_command_mismatch",
    "terminal_command_not_running",
    "terminal_detached_input_unavailable",
    "terminal_stdin_closed",
    "terminal_resize_invalid",
    "terminal_pty_unavailable",
    "terminal_shell_closed",
    "terminal_launch_failed",
    "terminal_sandbox_unavailable",
    "terminal_command_policy_unavailable",
    "terminal_command_controls_unavailable",
    "terminal_command_policy_path_unsupported",
    "terminal_command_attestation_unavailable",
    "terminal_command_attestation_incomplete",
    "terminal_permission_host_unavailable",
    "terminal_workspace_invalid",
    "terminal_home_unavailable",
    "terminal_user_environment_invalid",
    "terminal_network_trust_unavailable",
    "terminal_network_vault_unavailable",
    "terminal_network_secret_cleanup_pending",
    "terminal_elevation_secret_invalid",
    "terminal_elevation_interaction_unsupported",
    "terminal_process_group_invalid",
    "terminal_input_failed",
    "terminal_status_unavailable",
    "terminal_status_unavailable",
    "terminal_stop_failed",
    "terminal_state_unavailable",
    "terminal_boundary_mounts_changed",
    "terminal_sandbox_helper_unavailable",
    "terminal_sandbox_userns_denied",
    "terminal_sandbox_userns_disabled",
    "terminal_local_socket_floor_unavailable",
    "terminal_command_qualification_pending",
    "terminal_command_qualification_failed",
    "terminal_boundary_verification_unavailable",
};

}  // namespace

std::string_view reason_code(TerminalError error) noexcept {
  auto index = static_cast<std::size_t>(error);
  return index < kCodes.size() ? kCodes[index] : kCodes[static_cast<std::size_t>(TerminalError::state_unavailable)];
}

std::optional<TerminalError> terminal_error_from_code(std::string_view code) noexcept {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i] == code) return static_cast<TerminalError>(i);
  }
  return std::nullopt;
}

}  // namespace kelto::terminal
