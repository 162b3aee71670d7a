#pragma once

// Attested terminal commands: whether a binding belongs to this session and
// the terminal helper now installed, and whether a carried terminal start is
// exactly the command the binding describes.

#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"
#include "runtime/channel/families/local_tools/terminal_records.hpp"
#include "runtime/channel/protocol/wire_request.hpp"

namespace kelto::runtime_control {

struct BridgeInner;

// What attestation uses of the terminal and sandbox code.
class TerminalLaunchServices {
 public:
  // Before the terminal code is wired no helper can be qualified, so no
  // binding is current and there is no launch to remember resources for.
  static constexpr std::string_view kUnavailable = "runtime_control_unavailable";
  virtual ~TerminalLaunchServices() = default;
  // The owner revision that controls and attestations must carry for this
  // session's owner, or nothing when the terminal helper cannot be
  // qualified.
  virtual std::optional<std::string> command_controls_owner_revision(std::string_view session_id) = 0;
  // Keeps the resource limits for the next shell launched with this key.
  virtual void remember_launch_resources(std::string_view launch_key,
                                         const CommandResources& resources) = 0;
};


namespace command_attestation {

enum class AgentBoundary : std::uint8_t { inside, outside, secrets };

// The carried start without its owner, elevation, approval and call fields,
// and the agent boundary it asked for.
struct LaunchRequest {
  payload::TerminalStart start;
  std::optional<AgentBoundary> agent_boundary;
};

[[nodiscard]] bool current_binding(const BridgeInner& bridge, const CommandAttestationBinding& binding);

// Checks the carried operation against the binding; the first failed check
// gives its terminal reason code. Resource limits are remembered only for a
// request that passes every check.
[[nodiscard]] Result<LaunchRequest> start_request(const BridgeInner& bridge, WireOperation carried,
                                                  const CommandAttestationBinding& binding);

}  // namespace command_attestation
}  // namespace kelto::runtime_control
