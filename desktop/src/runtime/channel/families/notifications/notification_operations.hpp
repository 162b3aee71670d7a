#pragma once

// The notification family: post a system notification, encrypt its
// presentation for a paired phone, set the badge, and remove pending
// activations.

#include <chrono>

#include "runtime/channel/bridge_inner.hpp"
#include "runtime/channel/protocol/wire_request.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control {

// How long a connection waits for the notification subsystem's worker; it
// holds the listener's dispatch lock meanwhile.
inline constexpr auto kNotificationWorkerDeadline = std::chrono::seconds(5);

[[nodiscard]] WireResponse dispatch_notification_operation(BridgeInner& bridge,
                                                           WireOperation operation);

}  // namespace kelto::runtime_control
