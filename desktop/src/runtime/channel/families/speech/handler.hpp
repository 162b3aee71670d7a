#pragma once

// The speech family: speech capture and the screen-context observation,
// answered by the session's speech manager.

#include <memory>

#include "runtime/channel/dispatch/family_handler.hpp"
#include "runtime/channel/families/speech/service.hpp"

namespace kelto::runtime_control {

[[nodiscard]] std::shared_ptr<FamilyHandler> speech_handler(std::shared_ptr<SpeechService> service);

}  // namespace kelto::runtime_control
