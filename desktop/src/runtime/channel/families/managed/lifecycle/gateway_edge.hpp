#pragma once

// The gateway edge is reached from outside the runtime through the desktop's
// loopback gateway listener, so its start and stop start and stop the
// listener with it: an edge never stays running without the listener it
// asked for.

#include <optional>
#include <string>
#include <string_view>

#include "runtime/channel/families/managed/lifecycle/launch.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control::managed::lifecycle {

[[nodiscard]] WireResponse start_gateway_edge_request(const SessionContext& session, ManagedState& state,
                                                      StartRequest request,
                                                      const std::optional<std::string>& listener_endpoint);

[[nodiscard]] WireResponse stop_gateway_edge_request(ManagedState& state, std::string_view receipt);

}  // namespace kelto::runtime_control::managed::lifecycle
