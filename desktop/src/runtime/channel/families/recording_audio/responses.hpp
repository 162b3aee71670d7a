#pragma once

// The response records of the recording-audio family. Each is written through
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

// Receipt of the recording-audio owner, tagged by "phase".
namespace recording_receipt {
struct Decoding {
  static constexpr std::string_view tag = "decoding";
  static constexpr auto keys = json::keys();
};
struct Waiting {
  std::string handle;
  std::uint64_t sequence = 0;
  static constexpr std::string_view tag = "waiting";
  static constexpr auto keys = json::keys(json::required("handle", &Waiting::handle),
                                          json::required("sequence", &Waiting::sequence));
};
struct Uploading {
  std::string handle;
  std::uint64_t received_bytes = 0;
  static constexpr std::string_view tag = "uploading";
  static constexpr auto keys =
      json::keys(json::required("handle", &Uploading::handle),
                 json::required("received_bytes", &Uploading::received_bytes));
};
struct Complete {
  std::string handle;
  std::uint64_t sequence = 0;
  std::uint64_t frames = 0;
  std::string sha256;
  static constexpr std::string_view tag = "complete";
  static constexpr auto keys = json::keys(
      json::required("handle", &Complete::handle), json::required("sequence", &Complete::sequence),
      json::required("frames", &Complete::frames), json::required("sha256", &Complete::sha256));
};
struct Closed {
  std::string handle;
  static constexpr std::string_view tag = "closed";
  static constexpr auto keys = json::keys(json::required("handle", &Closed::handle));
};
struct Pcm {
  std::string handle;
  std::uint64_t sequence = 0;
  std::uint64_t offset = 0;
  std::string data_base64;
  static constexpr std::string_view tag = "pcm";
  static constexpr auto keys = json::keys(
      json::required("handle", &Pcm::handle), json::required("sequence", &Pcm::sequence),
      json::required("offset", &Pcm::offset), json::required("data_base64", &Pcm::data_base64));
};
}  // namespace recording_receipt

using RecordingAudioReceipt =
    std::variant<recording_receipt::Decoding, recording_receipt::Waiting,
                 recording_receipt::Uploading, recording_receipt::Complete,
                 recording_receipt::Closed, recording_receipt::Pcm>;

}  // namespace kelto::runtime_control

template <>
inline constexpr std::string_view kelto::json::tag_key<kelto::runtime_control::RecordingAudioReceipt> =
    "phase";

namespace kelto::runtime_control {

struct RecordingAudioResponse {
  RecordingAudioReceipt result;
  static constexpr std::string_view kind = "recording_audio";
  static constexpr auto keys = json::keys(json::required("result", &RecordingAudioResponse::result));
};

}  // namespace kelto::runtime_control
