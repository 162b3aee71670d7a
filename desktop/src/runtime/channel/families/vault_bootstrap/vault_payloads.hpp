#pragma once

// Payloads of the secret-store bootstrap and native credential session
// operations. "value" and "wrapping_token" are bounded secrets, checked and
// held wiped while the payload is read.

#include <string>

#include "kelto_core/record.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/vault_bootstrap/secret_value.hpp"
#include "runtime/channel/protocol/payload_type.hpp"

namespace kelto::runtime_control {

// The keychain-held bootstrap values and the wrapping token are the
// secret-store bootstrap's own value type: the channel reads them with its
// check and hands them on unchanged.
namespace vault_bootstrap {
using ::kelto::vault_bootstrap::kMaxSecretBytes;
using ::kelto::vault_bootstrap::SecretValue;
}  // namespace vault_bootstrap

struct VaultBootstrapRead {
  std::string item;
  // The secret-store backend's token may read the runtime token, and only
  // that item; this also keeps the read admitted through the shutdown export.
  [[nodiscard]] bool admission_guard() const { return item == "runtime_token"; }
  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("item", &VaultBootstrapRead::item));
};

struct VaultBootstrapWrite {
  std::string item;
  vault_bootstrap::SecretValue value;
  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("item", &VaultBootstrapWrite::item),
                                          json::required("value", &VaultBootstrapWrite::value));
};

struct VaultBootstrapDelete {
  std::string item;
  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("item", &VaultBootstrapDelete::item));
};

struct AdmitNativeCredentialSession {
  vault_bootstrap::SecretValue wrapping_token;
  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(
      json::required("wrapping_token", &AdmitNativeCredentialSession::wrapping_token));
};

}  // namespace kelto::runtime_control
