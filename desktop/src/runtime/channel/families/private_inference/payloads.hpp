#pragma once

// Binds every operation of the private inference family to its payload type. The
// family's codec and handler include this; code that names payload_t of
// one of these operations must include it too (an unbound operation's
// payload type is incomplete, never silently another type).

#include "runtime/channel/protocol/payload_type.hpp"

namespace kelto::runtime_control {

KELTO_CONTROL_PAYLOAD(private_inference_broker, NoFields)

}  // namespace kelto::runtime_control
