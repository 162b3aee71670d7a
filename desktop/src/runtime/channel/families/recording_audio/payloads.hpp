#pragma once

// The recording audio family's operations and their payload types (see
// protocol/payload_type.hpp).

#include "runtime/channel/protocol/payload_type.hpp"
#include "runtime/channel/protocol/records/carried.hpp"

namespace kelto::runtime_control {

KELTO_CONTROL_PAYLOAD(recording_audio, payload::RecordingAudio)

}  // namespace kelto::runtime_control
