#pragma once

// One keychain-held bootstrap value of the local secret store (its unseal
// value or the runtime's token): UTF-8 text of 1 to 4,096 bytes that is not
// blank after trimming Unicode white space and holds no NUL byte. It is
// kept exactly as given, and wiped whenever it is released or refused.

#include <cstddef>
#include <string>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"

namespace kelto::vault_bootstrap {

inline constexpr std::size_t kMaxSecretBytes = 4096;

class SecretValue {
 public:
  SecretValue() = default;
  // Takes the text over (the source is wiped either way); fails with
  // "vault_bootstrap_material_invalid".
  [[nodiscard]] static Result<SecretValue> from(std::string& text);

  [[nodiscard]] std::string_view reveal() const noexcept { return text_.reveal(); }
  [[nodiscard]] std::size_t size() const noexcept { return text_.size(); }
  void wipe() noexcept { text_.clear(); }

  // A JSON string passed through `from`; a refused one fails the read.
  static Status read_json(json::Value& v, SecretValue& out);
  void write_json(std::string& out) const { json::append_string(out, text_.reveal()); }

 private:
  SecretString text_;
};

}  // namespace kelto::vault_bootstrap
