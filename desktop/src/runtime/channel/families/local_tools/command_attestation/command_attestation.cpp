#include "runtime/channel/families/local_tools/command_attestation/command_attestation.hpp"

#include "kelto_core/text.hpp"

namespace kelto::runtime_control::command_attestation {

namespace {

constexpr std::string_view kRequestInvalid = "terminal_request_invalid";
constexpr std::string_view kEnvironmentInvalid = "terminal_user_environment_invalid";

bool allowed_percent(std::uint8_t percent) {
  return percent == 0 || percent == 25 || percent == 50 || percent == 75;
}

}  // namespace

bool current_binding(const CommandAttestationContext& context, const CommandAttestationBinding& binding) {
  if (binding.runtime_session_id != context.session_id) return false;
  if (!text::printable_identifier(context.session_id)) return false;
  auto revision = context.terminal_launch->command_controls_owner_revision(context.session_id);
  return revision && *revision == binding.native_owner_revision;
}

Result<LaunchRequest> start_request(const CommandAttestationContext& context, WireOperation carried,
                                    const CommandAttestationBinding& binding) {
  if (carried.op() != Operation::terminal_start) return fail(kRequestInvalid);
  auto* start = carried.payload_mut<payload::TerminalStart>();
  if (start == nullptr) return fail(kRequestInvalid);
  if (start->command_resources) {
    const auto& resources = *start->command_resources;
    if (!start->user_environment || !allowed_percent(resources.memory_limit_percent) ||
        !allowed_percent(resources.processor_limit_percent)) {
      return fail(kEnvironmentInvalid);
    }
  }
  if (start->command_owner && !(*start->command_owner == binding.owner)) return fail(kRequestInvalid);
  if (start->elevation_secret_handle || start->approval_request_id) return fail(kRequestInvalid);
  if (start->session_generation != binding.terminal_generation || start->command_id != binding.command_id ||
      !start->call_id || *start->call_id != binding.call_id || !start->run_id ||
      *start->run_id != binding.run_id) {
    return fail(kRequestInvalid);
  }
  LaunchRequest launch;
  if (start->agent_boundary) {
    launch.agent_boundary = agent_boundary_of(*start->agent_boundary);
    if (!launch.agent_boundary) return fail(kRequestInvalid);
  }
  // Only a request that will run leaves its limits behind for the launch.
  if (start->command_resources) {
    context.terminal_launch->remember_launch_resources(start->user_environment->revision, *start->command_resources);
  }
  launch.start = std::move(*start);
  launch.start.command_owner.reset();
  launch.start.elevation_secret_handle.reset();
  launch.start.approval_request_id.reset();
  launch.start.call_id.reset();
  launch.start.agent_boundary.reset();
  return launch;
}

}  // namespace kelto::runtime_control::command_attestation
