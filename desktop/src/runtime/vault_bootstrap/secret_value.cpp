#include "runtime/vault_bootstrap/secret_value.hpp"

#include "kelto_core/env.hpp"

namespace kelto::vault_bootstrap {

Result<SecretValue> SecretValue::from(std::string& text) {
  auto trimmed = trim_unicode_whitespace(text);
  const bool blank = !trimmed || trimmed->empty();
  if (trimmed) secure_wipe(*trimmed);
  if (blank || text.size() > kMaxSecretBytes || text.find('\0') != std::string::npos) {
    secure_wipe(text);
    return fail("vault_bootstrap_material_invalid");
  }
  SecretValue value;
  value.text_ = SecretString::take(text);
  return value;
}

Status SecretValue::read_json(json::Value& v, SecretValue& out) {
  if (!v.is_string()) return fail("json_type_invalid");
  auto value = from(v.as_string());
  if (!value) return fail("json_type_invalid");
  out = std::move(*value);
  return ok();
}

}  // namespace kelto::vault_bootstrap
