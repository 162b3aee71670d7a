#pragma once

// Binds every operation of the script runtime family to its payload type. The
// family's codec and handler include this; code that names payload_t of
// one of these operations must include it too (an unbound operation's
// payload type is incomplete, never silently another type).

#include "runtime/channel/protocol/payload_type.hpp"

namespace kelto::runtime_control {

KELTO_CONTROL_PAYLOAD(script_runtime_admission, NoFields)

}  // namespace kelto::runtime_control
