#pragma once

// The response records of the secret-store bootstrap family. Each is written through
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

// "value" is a keychain secret: present only after a successful read, wiped
// with the record.
struct VaultBootstrapResponse {
  std::string operation;
  bool success = false;
  bool found = false;
  std::optional<SecretString> value;
  bool migrated = false;
  std::string reason_code;
  std::string diagnosis;
  static constexpr std::string_view kind = "vault_bootstrap";
  static constexpr auto keys = json::keys(
      json::required("operation", &VaultBootstrapResponse::operation),
      json::required("success", &VaultBootstrapResponse::success),
      json::required("found", &VaultBootstrapResponse::found),
      json::nullable("value", &VaultBootstrapResponse::value, json::Emit::omit_when_absent),
      json::required("migrated", &VaultBootstrapResponse::migrated),
      json::required("reason_code", &VaultBootstrapResponse::reason_code),
      json::required("diagnosis", &VaultBootstrapResponse::diagnosis));
};

}  // namespace kelto::runtime_control
