#pragma once

// The credential broker's steps that belong to parts of the credential store
// that are not built yet: prepared execution handles, browser login offers,
// management requests, enrollments, the exposure state, the pending journal
// work and the command-network key entries. The session operations and the
// renewal thread call them at the points where those parts act; until they
// are wired, `UnwiredBrokerHooks` does nothing for them, except that the
// exposure state cannot be restored ("credential_exposure_storage_unavailable"),
// so a session is never activated without it.

#include "kelto_core/result.hpp"
#include "runtime/credentials/vault/vault_session.hpp"

namespace kelto::credentials {

class BrokerHooks {
 public:
  virtual ~BrokerHooks() = default;

  virtual void drop_prepared_execution_handles() = 0;
  virtual Status clear_browser_login_offers() = 0;
  // The renewal thread's sweep while the session lives.
  virtual void expire_browser_login_offers() = 0;
  virtual void cancel_pending_management_requests() = 0;
  virtual void cancel_pending_enrollments() = 0;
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
};

class UnwiredBrokerHooks final : public BrokerHooks {
 public:
  void drop_prepared_execution_handles() override {}
  Status clear_browser_login_offers() override { return ok(); }
  void expire_browser_login_offers() override {}
  void cancel_pending_management_requests() override {}
  void cancel_pending_enrollments() override {}
  void clear_session_table() override {}
  Status restore_exposure_state(vault::VaultSession&) override {
    return fail("credential_exposure_storage_unavailable");
  }
  Status finish_pending_journal_work(vault::VaultSession&) override { return ok(); }
  void network_authority_retired(const vault::AuthorityId&, bool) override {}
  void finish_command_network_key_cleanup() override {}
};

}  // namespace kelto::credentials
