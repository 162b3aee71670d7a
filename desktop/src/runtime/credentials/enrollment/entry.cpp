#include "runtime/credentials/enrollment/entry.hpp"

namespace kelto::credentials {

bool SecretPair::acceptable(const SecretString& value) {
  return !value.empty() && value.size() <= kMaxBytes && value.reveal().find('\0') == std::string_view::npos;
}

Result<SecretPair> SecretPair::make(SecretString username, SecretString password) {
  if (!acceptable(username) || !acceptable(password)) return fail("credential_entry_values_invalid");
  return SecretPair(std::move(username), std::move(password));
}

namespace enrollment {

Result<EntryActive> EntryActive::claim() {
  bool expected = false;
  if (!ENTRY_ACTIVE.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return fail("credential_entry_busy");
  }
  return EntryActive();
}

}  // namespace enrollment

}  // namespace kelto::credentials
