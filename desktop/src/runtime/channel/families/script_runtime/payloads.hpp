#pragma once

// The script runtime family's operations and their payload types (see
// protocol/payload_type.hpp).

#include "runtime/channel/protocol/payload_type.hpp"

namespace kelto::runtime_control {

KELTO_CONTROL_PAYLOAD(script_runtime_admission, NoFields)

}  // namespace kelto::runtime_control
