#pragma once

// The response records of the credential-management family. Each is written through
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

struct CredentialManagementResponse {
  json::Value result;
  static constexpr std::string_view kind = "credential_management";
  static constexpr auto keys =
      json::keys(json::required("result", &CredentialManagementResponse::result));
};

}  // namespace kelto::runtime_control
