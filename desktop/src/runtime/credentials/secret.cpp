#include "runtime/credentials/secret.hpp"

#include <ostream>

namespace kelto::credentials {

Result<Secret> Secret::from(std::string& text) {
  if (text.empty() || text.size() > kMaxSecretBytes || text.find('\0') != std::string::npos) {
    secure_wipe(text);
    return fail("credential_value_invalid");
  }
  Secret secret;
  secret.text_ = SecretString::take(text);
  return secret;
}

Result<Secret> Secret::from(std::string_view text) {
  std::string copy(text);
  return from(copy);
}

Status Secret::read_json(json::Value& v, Secret& out) {
  if (!v.is_string()) return fail("json_type_invalid");
  auto secret = from(v.as_string());
  if (!secret) return fail(secret.error());
  out = std::move(*secret);
  return ok();
}

void PrintTo(const Secret&, std::ostream* os) { *os << "<secret>"; }

}  // namespace kelto::credentials
