#pragma once

// Which Google account a sign-in in the in-app browser should use, chosen
// in a native picker so that neither the page, the runtime nor the agent
// sees the choice being made: one of the saved Google accounts, or another
// address typed into a hidden field.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_platform/native_dialogs.hpp"

namespace kelto::credentials {

struct GoogleSavedAccount {
  std::string account_ref;  // the record reference, 64 lower-case hex
  SecretString label;       // the Google address shown in the list
  std::uint64_t version = 0;
};

struct GoogleAccountSelection {
  SecretString label;  // the chosen account's label, or the typed address
  std::optional<std::string> account_ref;  // absent for a typed address
  std::uint64_t version = 0;               // meaningless without a reference
};

// The saved accounts in the order the caller sorted them.
class GoogleAccountPicker {
 public:
  explicit GoogleAccountPicker(std::vector<GoogleSavedAccount> accounts) : accounts_(std::move(accounts)) {}

  [[nodiscard]] const std::vector<GoogleSavedAccount>& accounts() const noexcept { return accounts_; }

  // A saved account's row, or the last row with an address of 1 to 4,096
  // bytes without NUL; anything else "credential_entry_values_invalid".
  // The typed address is wiped in every case.
  [[nodiscard]] Result<GoogleAccountSelection> select(std::size_t row, SecretString typed) const;

 private:
  std::vector<GoogleSavedAccount> accounts_;
};

namespace enrollment::google {

// Shows the picker: nothing when it was closed, cancelled by the person
// or timed out (a declined choice), the selection, or a reason code: the
// flag set before or during ("credential_entry_cancelled"), another native
// window on screen ("credential_entry_busy"), the selection refused.
[[nodiscard]] Result<std::optional<GoogleAccountSelection>> collect(platform::CredentialWindows& windows,
                                                                    GoogleAccountPicker picker,
                                                                    const shell::CredentialCancel& cancelled);

}  // namespace enrollment::google

}  // namespace kelto::credentials
