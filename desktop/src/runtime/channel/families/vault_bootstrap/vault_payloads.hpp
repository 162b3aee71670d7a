#pragma once

// Payloads of the secret-store bootstrap and native credential session
// operations. "value" and "wrapping_token" are bounded secrets, checked and
// held wiped while the payload is read.

#include <string>

#include "kelto_core/record.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/channel/protocol/payload_type.hpp"

namespace kelto::runtime_control {

namespace vault_bootstrap {

inline constexpr std::size_t kMaxSecretBytes = 4096;

// Non-empty after trimming Unicode white space, at most 4096 bytes, no NUL;
// kept exactly as given and wiped when released. A refused text is wiped at
// once.
class SecretValue {
 public:
  SecretValue() = default;
  [[nodiscard]] static Result<SecretValue> from(std::string& text);

  [[nodiscard]] std::string_view reveal() const noexcept { return text_.reveal(); }

  static Status read_json(json::Value& v, SecretValue& out);
  void write_json(std::string& out) const { json::append_string(out, text_.reveal()); }

 private:
  SecretString text_;
};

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
