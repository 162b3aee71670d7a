#pragma once

// The response records of the keep-awake family. Each is written through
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

struct PowerKeepAwakeResponse {
  std::optional<std::string> lease_id;
  std::optional<std::uint64_t> lease_ms;
  bool active = false;
  bool supported = false;
  std::uint64_t lease_count = 0;
  std::string reason_code;
  std::string diagnosis;
  static constexpr std::string_view kind = "power_keep_awake";
  static constexpr auto keys =
      json::keys(json::nullable("lease_id", &PowerKeepAwakeResponse::lease_id),
                 json::nullable("lease_ms", &PowerKeepAwakeResponse::lease_ms),
                 json::required("active", &PowerKeepAwakeResponse::active),
                 json::required("supported", &PowerKeepAwakeResponse::supported),
                 json::required("lease_count", &PowerKeepAwakeResponse::lease_count),
                 json::required("reason_code", &PowerKeepAwakeResponse::reason_code),
                 json::required("diagnosis", &PowerKeepAwakeResponse::diagnosis));
};

}  // namespace kelto::runtime_control
