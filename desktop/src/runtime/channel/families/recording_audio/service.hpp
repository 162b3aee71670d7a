#pragma once

// The recording-audio owner: one request of the nested recording request.

#include <string_view>

#include "kelto_core/result.hpp"
#include "runtime/channel/families/recording_audio/responses.hpp"
#include "runtime/channel/protocol/records/carried.hpp"

namespace kelto::runtime_control {

class RecordingAudioService {
 public:
  static constexpr std::string_view kUnavailable = "runtime_control_unavailable";
  virtual ~RecordingAudioService() = default;
  virtual Result<RecordingAudioReceipt> request(const payload::RecordingAudio& request) = 0;
  // Ends the sessions whose time ran out.
  virtual void expire() = 0;
  // Ends every recording-audio session (the session's stop).
  virtual void shutdown() = 0;
};

}  // namespace kelto::runtime_control
