#pragma once

// The speech family's operations and their payload types (see
// protocol/payload_type.hpp).

#include "runtime/channel/protocol/payload_type.hpp"
#include "runtime/channel/protocol/records/carried.hpp"

namespace kelto::runtime_control {

KELTO_CONTROL_PAYLOAD(speech_capture, payload::SpeechCapture)
KELTO_CONTROL_PAYLOAD(speech_observation, payload::SpeechObservation)

}  // namespace kelto::runtime_control
