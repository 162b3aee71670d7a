#pragma once

// The private inference family's operations and their payload types (see
// protocol/payload_type.hpp).

#include "runtime/channel/protocol/payload_type.hpp"

namespace kelto::runtime_control {

KELTO_CONTROL_PAYLOAD(private_inference_broker, NoFields)

}  // namespace kelto::runtime_control
