#include "runtime/credentials/uses/delivery.hpp"

namespace kelto::credentials::uses {

Result<BrowserSecretValue> BrowserSecretValue::from(std::string_view text) {
  if (text.size() > kMaxBytes || text.find('\0') != std::string_view::npos) {
    return fail("browser_credential_value_invalid");
  }
  BrowserSecretValue value;
  value.text_ = SecretString(text);
  return value;
}

}  // namespace kelto::credentials::uses
