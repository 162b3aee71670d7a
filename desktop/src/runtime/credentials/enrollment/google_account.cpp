#include "runtime/credentials/enrollment/google_account.hpp"

#include "runtime/credentials/enrollment/entry.hpp"
#include "runtime/credentials/run_cancellation/run_authority.hpp"

namespace kelto::credentials {

Result<GoogleAccountSelection> GoogleAccountPicker::select(std::size_t row, SecretString typed) const {
  if (row < accounts_.size()) {
    const auto& account = accounts_[row];
    return GoogleAccountSelection{account.label, account.account_ref, account.version};
  }
  if (row != accounts_.size() || !SecretPair::acceptable(typed)) return fail("credential_entry_values_invalid");
  return GoogleAccountSelection{std::move(typed), std::nullopt, 0};
}

namespace enrollment::google {

using run_cancellation::is_set;

Result<std::optional<GoogleAccountSelection>> collect(platform::CredentialWindows& windows,
                                                      GoogleAccountPicker picker,
                                                      const shell::CredentialCancel& cancelled) {
  if (is_set(cancelled)) return fail("credential_entry_cancelled");
  auto active = EntryActive::claim();
  if (!active) return fail(active.error());
  shell::AccountChoice choice;
  for (const auto& account : picker.accounts()) choice.labels.push_back(account.label);
  auto chosen = windows.choose_account(choice, cancelled);
  if (is_set(cancelled)) return fail("credential_entry_cancelled");
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return std::optional<GoogleAccountSelection>{};
  auto selection = picker.select((*chosen)->row, std::move((*chosen)->typed));
  if (!selection) return fail(selection.error());
  return std::optional<GoogleAccountSelection>(std::move(*selection));
}

}  // namespace enrollment::google

}  // namespace kelto::credentials
