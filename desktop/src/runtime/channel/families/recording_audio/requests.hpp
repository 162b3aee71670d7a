#pragma once

// The recording-audio family's request, carried whole under "request" and
// read by the recording-audio owner.

#include <array>
#include <string_view>

#include "runtime/channel/protocol/records/carried.hpp"

namespace kelto::runtime_control {

struct RecordingAudioActions {
  static constexpr std::array<std::string_view, 5> actions = {"begin", "append", "finish", "read", "close"};
};

// Until the recording family declares its request types, its requests
// travel in this checked but unread form.
using RecordingAudioRequest = CarriedRequest<RecordingAudioActions>;

namespace payload {

using RecordingAudio = CarriedPayload<RecordingAudioRequest>;

}  // namespace payload

}  // namespace kelto::runtime_control
