#pragma once

// The recording-audio family: one request of the nested recording request,
// answered by the recording-audio owner.

#include <memory>

#include "runtime/channel/dispatch/family_handler.hpp"
#include "runtime/channel/families/recording_audio/service.hpp"

namespace kelto::runtime_control {

[[nodiscard]] std::shared_ptr<FamilyHandler> recording_audio_handler(std::shared_ptr<RecordingAudioService> service);

}  // namespace kelto::runtime_control
