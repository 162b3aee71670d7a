#pragma once

// The credential broker's steps that belong to parts of the credential store
// that are not built yet: prepared execution handles, browser login offers,
// enrollments, the exposure state, the lifecycle journals and the
// command-network key entries. The broker calls them at the points where
// those parts act; until they are wired, their stand-in
// (runtime/credentials/unavailable_services.hpp) does nothing for them,
// except that the exposure state cannot be restored
// ("credential_exposure_storage_unavailable"), so a session is never
// activated without it, and the journals cannot be read
// ("credential_revocation_storage_unavailable"), so no account is listed.

#include <string>
#include <vector>

#include "kelto_core/result.hpp"
#include "runtime/credentials/types/owner.hpp"
#include "runtime/credentials/vault/vault_session.hpp"

namespace kelto::credentials {

// A lifecycle change of an account that the journals hold as not yet
// applied: the listing shows its status instead of the record's.
struct PendingLifecycleReceipt {
  std::string account_ref;
  std::string status;  // "revocation_pending" or "deletion_pending"
};

class BrokerHooks {
 public:
  virtual ~BrokerHooks() = default;

  virtual void drop_prepared_execution_handles() = 0;
  virtual Status clear_browser_login_offers() = 0;
  // The renewal thread's sweep while the session lives.
  virtual void expire_browser_login_offers() = 0;
  // The in-memory table that activation, discard and shut-down empty.
  virtual void clear_session_table() = 0;

  // Activation, with the staged session: the recorded exposure state, then
  // the pending journal work.
  virtual Status restore_exposure_state(vault::VaultSession& session) = 0;
  virtual Status finish_pending_journal_work(vault::VaultSession& session) = 0;

  // Removes the command-network key entries filed under a session that was
  // revoked or replaced; `verified` is whether its revocation was proven.
  virtual void network_authority_retired(const vault::AuthorityId& authority_id, bool verified) = 0;
  // The renewal thread's pass over command-network key clean-up.
  virtual void finish_command_network_key_cleanup() = 0;
  // Cancels every command-network key entry in use.
  virtual void cancel_network_keys() = 0;

  // The lifecycle journals' answers, asked with the state lock held: whether
  // the owner's profile is being purged, and the owner's pending changes.
  [[nodiscard]] virtual Result<bool> profile_revoked(const CredentialOwner& owner) = 0;
  [[nodiscard]] virtual Result<std::vector<PendingLifecycleReceipt>> pending_receipts(
      const CredentialOwner& owner) = 0;
};

}  // namespace kelto::credentials
