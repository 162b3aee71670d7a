#pragma once

// The one table that registers a handler for every family of the operation
// rows. A family row without its line here does not compile.

#include "runtime/channel/dispatch/family_handlers.hpp"

namespace kelto::runtime_control {

struct BridgeInner;

// The session's handlers, each given only its own context: the stop state
// and the services the composition root placed in the session.
[[nodiscard]] FamilyHandlers register_family_handlers(BridgeInner& session);

}  // namespace kelto::runtime_control
