#pragma once

// Attested terminal commands: whether a binding belongs to this session and
// the terminal helper now installed, and whether a carried terminal start is
// exactly the command the binding describes.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"
#include "runtime/channel/families/local_tools/command_attestation/launch_services.hpp"
#include "runtime/channel/families/local_tools/terminal_records.hpp"
#include "runtime/channel/protocol/wire_request.hpp"

namespace kelto::runtime_control {

// What attestation sees of the session: its identifier and the terminal
// code's launch services.
struct CommandAttestationContext {
  std::string session_id;
  std::shared_ptr<TerminalLaunchServices> terminal_launch;
};

namespace command_attestation {

using runtime_control::AgentBoundary;

// The carried start without its owner, elevation, approval and call fields,
// and the agent boundary it asked for.
struct LaunchRequest {
  payload::TerminalStart start;
  std::optional<AgentBoundary> agent_boundary;
};

[[nodiscard]] bool current_binding(const CommandAttestationContext& context,
                                   const CommandAttestationBinding& binding);

// Checks the carried operation against the binding; the first failed check
// gives its terminal reason code. Resource limits are remembered only for a
// request that passes every check.
[[nodiscard]] Result<LaunchRequest> start_request(const CommandAttestationContext& context, WireOperation carried,
                                                  const CommandAttestationBinding& binding);

}  // namespace command_attestation
}  // namespace kelto::runtime_control
