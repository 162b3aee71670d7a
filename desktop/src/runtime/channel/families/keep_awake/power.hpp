#pragma once

// The keep-awake family: the runtime's leases against idle sleep.

#include "runtime/channel/bridge_inner.hpp"
#include "runtime/channel/protocol/wire_request.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control {

// Answers "power_keep_awake" for the five keep-awake operations; never
// refuses the owner's outcomes.
[[nodiscard]] WireResponse dispatch_power_operation(BridgeInner& bridge, WireOperation operation);

}  // namespace kelto::runtime_control
