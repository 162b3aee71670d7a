#include "runtime/channel/families/credential_management/entry/confirmation.hpp"

namespace kelto::runtime_control::management::confirmation {

Result<bool> request_native_confirmation(EntryContext&, ConfirmationAction, const Lifetime&) {
  return fail("credential_entry_native_unavailable");
}

Result<credentials::lifecycle::LifecycleReceipt> delete_account(EntryContext&, const credentials::CredentialOwner&,
                                                               std::string_view, std::uint64_t, const Lifetime&) {
  return fail("credential_owner_unavailable");
}

Result<credentials::lifecycle::ProfilePurgeReceipt> purge_profile(EntryContext&, const credentials::CredentialOwner&,
                                                                  const Lifetime&) {
  return fail("credential_owner_unavailable");
}

}  // namespace kelto::runtime_control::management::confirmation
