#pragma once

// The managed family's entry in the handler registry: the session's
// managed-service supervisor behind it, and the quick backend status its
// live_first row answers without the listener's dispatch lock.

#include <memory>

#include "runtime/channel/dispatch/family_handler.hpp"
#include "runtime/channel/families/managed/managed_port.hpp"

namespace kelto::runtime_control {

[[nodiscard]] std::shared_ptr<FamilyHandler> managed_handler(BridgeInner& session,
                                                             std::shared_ptr<ManagedServicesPort> managed);

}  // namespace kelto::runtime_control
