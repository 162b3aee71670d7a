#pragma once

// The response records of the private-inference family. Each is written through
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

// Carries the broker's endpoint and a bearer token: only ever written to the
// authenticated connection that asked for it.
struct PrivateInferenceBrokerResponse {
  json::Value handoff;
  static constexpr std::string_view kind = "private_inference_broker";
  static constexpr auto keys =
      json::keys(json::required("handoff", &PrivateInferenceBrokerResponse::handoff));
};

}  // namespace kelto::runtime_control
