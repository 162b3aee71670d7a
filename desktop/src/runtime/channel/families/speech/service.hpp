#pragma once

// The speech manager as the speech family reaches it.

#include <string_view>

#include "kelto_core/result.hpp"
#include "runtime/channel/families/speech/responses.hpp"
#include "runtime/channel/protocol/records/carried.hpp"

namespace kelto::runtime_control {

class SpeechService {
 public:
  static constexpr std::string_view kUnavailable = "runtime_control_unavailable";
  virtual ~SpeechService() = default;
  virtual Result<SpeechReceipt> request(const payload::SpeechCapture& request) = 0;
  virtual Result<ScreenContextReceipt> screen_context_request(const payload::SpeechObservation& request) = 0;
};

}  // namespace kelto::runtime_control
