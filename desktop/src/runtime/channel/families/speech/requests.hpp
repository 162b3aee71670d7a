#pragma once

// The speech family's requests, carried whole under "request": the voice
// capture and the screen context the speech manager reads.

#include <array>
#include <string_view>

#include "runtime/channel/protocol/records/carried.hpp"

namespace kelto::runtime_control {

struct SpeechActions {
  static constexpr std::array<std::string_view, 7> actions = {
      "grant", "current", "check", "bind_voice", "commit_screenshot", "cancel_reservation", "revoke_all"};
};
struct ScreenContextActions {
  static constexpr std::array<std::string_view, 4> actions = {"begin", "read", "commit", "settle"};
};

// Until the speech family declares its request types, its requests travel in
// this checked but unread form.
using SpeechRequest = CarriedRequest<SpeechActions>;
using ScreenContextRequest = CarriedRequest<ScreenContextActions>;

namespace payload {

using SpeechCapture = CarriedPayload<SpeechRequest>;
using SpeechObservation = CarriedPayload<ScreenContextRequest>;

}  // namespace payload

}  // namespace kelto::runtime_control
