#pragma once

// Broker hooks that record what the session operations asked of the parts of
// the credential store that are not built yet, and answer as the test says.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kelto_test_support/call_log.hpp"
#include "runtime/credentials/broker/broker_hooks.hpp"

namespace kelto::credentials::testing {

class RecordingHooks final : public BrokerHooks {
 public:
  Status clear_browser_login_offers() override {
    calls.add("clear_offers");
    return offers;
  }
  void expire_browser_login_offers() override { calls.add("expire_offers"); }
  void clear_session_table() override { calls.add("clear_table"); }
  void network_authority_retired(const vault::AuthorityId& id, bool verified) override {
    std::lock_guard lock(mutex);
    retired.emplace_back(id, verified);
  }
  void finish_command_network_key_cleanup() override { calls.add("key_cleanup"); }
  void cancel_network_keys() override { calls.add("cancel_network_keys"); }

  std::vector<std::pair<vault::AuthorityId, bool>> retirements() {
    std::lock_guard lock(mutex);
    return retired;
  }

  kelto::testing::CallLog calls;
  Status offers = ok();

 private:
  std::mutex mutex;
  std::vector<std::pair<vault::AuthorityId, bool>> retired;
};

}  // namespace kelto::credentials::testing
