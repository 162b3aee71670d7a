#pragma once

// The response records of the speech family. Each is written through
// WireResponse::of: "kind" first, then its members in the order declared
// here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control {

struct SpeechReceipt {
  std::optional<std::string> lease_id;
  std::optional<std::string> kind;  // "voice", "transcription" or "dictation"
  std::string state;                // "pending", "active", "revoked" or "closed"
  static constexpr auto keys = json::keys(json::nullable("lease_id", &SpeechReceipt::lease_id),
                                          json::nullable("kind", &SpeechReceipt::kind),
                                          json::required("state", &SpeechReceipt::state));
};

struct SpeechCaptureResponse {
  SpeechReceipt result;
  static constexpr std::string_view kind = "speech_capture";
  static constexpr auto keys = json::keys(json::required("result", &SpeechCaptureResponse::result));
};

struct ScreenContextReceipt {
  std::string state;  // "transferring", "committed" or "closed"
  std::optional<json::Value> image;
  static constexpr auto keys =
      json::keys(json::required("state", &ScreenContextReceipt::state),
                 json::nullable("image", &ScreenContextReceipt::image, json::Emit::omit_when_absent));
};

struct SpeechObservationResponse {
  ScreenContextReceipt result;
  static constexpr std::string_view kind = "speech_observation";
  static constexpr auto keys =
      json::keys(json::required("result", &SpeechObservationResponse::result));
};

}  // namespace kelto::runtime_control
