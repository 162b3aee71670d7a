#pragma once

// Broker hooks that record what the session operations asked of the parts of
// the credential store that are not built yet, and answer as the test says.

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelto_test_support/call_log.hpp"
#include "runtime/credentials/broker/broker_hooks.hpp"

namespace kelto::credentials::testing {

class RecordingHooks final : public BrokerHooks {
 public:
  void drop_prepared_execution_handles() override { calls.add("drop_handles"); }
  Status clear_browser_login_offers() override {
    calls.add("clear_offers");
    return offers;
  }
  void expire_browser_login_offers() override { calls.add("expire_offers"); }
  void clear_session_table() override { calls.add("clear_table"); }
  Status restore_exposure_state(vault::VaultSession&) override {
    calls.add("restore_exposure");
    return restore;
  }
  Status finish_pending_journal_work(vault::VaultSession&) override {
    calls.add("finish_journal");
    return journal;
  }
  void network_authority_retired(const vault::AuthorityId& id, bool verified) override {
    std::lock_guard lock(mutex);
    retired.emplace_back(id, verified);
  }
  void finish_command_network_key_cleanup() override { calls.add("key_cleanup"); }
  void cancel_network_keys() override { calls.add("cancel_network_keys"); }
  Result<bool> profile_revoked(const CredentialOwner& owner) override {
    std::lock_guard lock(mutex);
    if (!journals) return std::unexpected(journals.error());
    return revoked_profiles.contains(owner.profile_id);
  }
  Result<std::vector<PendingLifecycleReceipt>> pending_receipts(const CredentialOwner&) override {
    std::lock_guard lock(mutex);
    if (!journals) return std::unexpected(journals.error());
    return pending;
  }

  std::vector<std::pair<vault::AuthorityId, bool>> retirements() {
    std::lock_guard lock(mutex);
    return retired;
  }

  kelto::testing::CallLog calls;
  Status offers = ok();
  Status restore = ok();
  Status journal = ok();
  // The lifecycle journals: readable, with the profiles under purge and the
  // pending changes they hold.
  Status journals = ok();
  std::set<std::string> revoked_profiles;
  std::vector<PendingLifecycleReceipt> pending;

 private:
  std::mutex mutex;
  std::vector<std::pair<vault::AuthorityId, bool>> retired;
};

}  // namespace kelto::credentials::testing
