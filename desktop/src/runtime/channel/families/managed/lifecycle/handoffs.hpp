#pragma once

// What the backend alone receives at launch (the computer-use, inference and
// secret-store bootstrap endpoints), the expiry of model preparations that
// ran out of time, and the quick "status_backend" answer while the backend
// lives.

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/unique_fd.hpp"
#include "runtime/channel/families/managed/catalog.hpp"
#include "runtime/channel/families/managed/ports.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control::managed {
struct ManagedState;
}

namespace kelto::runtime_control::managed::lifecycle {

// The descriptor number at which the backend finds its computer-use
// capability channel.
inline constexpr int kCapabilityDescriptor = 198;

// What the launch keeps of the computer-use hand-off: the channel, placed at
// descriptor 198 in the child, until the child has been spawned.
struct ComputerUseChildHandoff {
  UniqueFd channel;
};

// A copy of the registered source, taken under its own lock (never together
// with the services lock).
[[nodiscard]] Result<std::optional<ComputerUseHandoffSource>> computer_use_source(ManagedState& state);

// For the backend with a registered source: opens the capability channel,
// places it at descriptor 198 and sets the KELTO_COMPUTER_USE_ variables.
// Refuses with "managed_backend_computer_use_handoff_failed".
[[nodiscard]] Result<std::optional<ComputerUseChildHandoff>> attach_computer_use_handoff(
    ComputerUseBroker& broker, const std::optional<ComputerUseHandoffSource>& source, ServiceKind kind,
    Environment& command, std::vector<std::pair<int, int>>& inherited_fds);

void attach_backend_inference_handoff(const SessionContext& session, ServiceKind kind, Environment& command);
void attach_backend_vault_read_handoff(const SessionContext& session, std::string_view bootstrap_endpoint,
                                       ServiceKind kind, Environment& command);

// Ends the preparations whose deadline passed; skips the turn when the
// services lock is busy, and retries a failed cancel 5 s later.
void expire_managed_preparations(ManagedState& state);

// The running backend's status while the receipt names the live backend;
// nothing otherwise (the full status path then answers).
[[nodiscard]] std::optional<WireResponse> observe_live_backend_status(const SessionContext& session,
                                                                      ManagedState& state, std::string_view receipt);

}  // namespace kelto::runtime_control::managed::lifecycle
