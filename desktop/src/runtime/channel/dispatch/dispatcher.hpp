#pragma once

// The central dispatcher: the lane check, admission (unless the row's family
// admits its requests itself), then the family's handler from the registry.

#include "runtime/channel/bridge_inner.hpp"
#include "runtime/channel/dispatch/family_handler.hpp"
#include "runtime/channel/protocol/wire_request.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control {

[[nodiscard]] WireResponse dispatch_request_on_lane(WireRequest request, BridgeInner& bridge, Lane lane,
                                                    RequestContext context = {});

}  // namespace kelto::runtime_control
