#pragma once

// The response records of the worker-authority family. Each is written through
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

// The three answers of the worker-authority path carry a signed object flat.
[[nodiscard]] WireResponse worker_http_authority_response(const json::Value& signed_record);
[[nodiscard]] WireResponse worker_preparation_response(const json::Value& signed_record);
[[nodiscard]] WireResponse worker_preparation_measurement_response(const json::Value& signed_record);

}  // namespace kelto::runtime_control
