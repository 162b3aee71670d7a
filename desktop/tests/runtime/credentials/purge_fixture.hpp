#pragma once

// A broker with an active session on the stand-in store and its journals
// opened in a temporary state root, for the profile purge and phone delete
// tests; and the keys and seeding helpers those tests share.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "credential_record_fixture.hpp"
#include "kelto_core/sha256.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "manual_clock.hpp"
#include "recording_hooks.hpp"
#include "runtime/credentials/broker/credential_broker.hpp"
#include "standin.hpp"

namespace kelto::credentials::testing {

// The 64-hex name of number i.
inline std::string numbered(int i, char fill = '0') {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016x", i);
  return std::string(48, fill) + digits;
}

// "profiles/P/owners/O" of an owner.
inline std::string owner_key(const CredentialOwner& owner = record_owner()) {
  auto prefix = owner.prefix().value();
  return prefix.substr(0, prefix.size() - std::string_view("/accounts").size());
}
inline std::string profile_digest(std::string_view profile_id = "profile-1") {
  return sha256_hex(profile_id).value();
}

class BrokerWithJournals : public ::testing::Test {
 protected:
  BrokerWithJournals() { start(); }

  // A fresh broker with an active session and the journals of the root.
  void start(std::shared_ptr<lifecycle::MobileDeleteRecords> records =
                 unavailable<lifecycle::MobileDeleteRecords>()) {
    broker = make(std::move(records));
    EXPECT_TRUE(broker->initialize_credential_journals(root.path(), root.path() / "vault"));
    auto grant = store.mint();
    EXPECT_TRUE(broker->admit(store.endpoint(), SecretString(grant.wrapping_token)));
    EXPECT_TRUE(broker->activate());
    reopen_journals();
  }

  std::shared_ptr<CredentialBroker> make(std::shared_ptr<lifecycle::MobileDeleteRecords> records =
                                             unavailable<lifecycle::MobileDeleteRecords>()) {
    return CredentialBroker::create(CredentialBrokerOptions{.runtime_session_id = "run-1",
                                                            .session = clock.options(),
                                                            .renewal_interval = std::chrono::hours(1),
                                                            .hooks = hooks,
                                                            .mobile_delete_records = std::move(records),
                                                            .exposure_registry =
                                                                std::make_shared<exposure::ExposureRegistry>()});
  }
  // What a new runtime session would load from the state root.
  void reopen_journals() {
    auto state = broker->state().lock("test").value();
    state->journals.reset();
    auto opened = lifecycle::RevocationStore::open(root.path());
    ASSERT_TRUE(opened) << opened.error().code();
    state->journals = std::move(*opened);
  }
  template <class F>
  auto with_state(F&& body) {
    auto state = broker->state().lock("test").value();
    return body(*state);
  }
  vault::VaultSession& session() { return *broker->state().lock("test").value()->session; }

  // Login records under the owner's accounts, numbered first..first+count.
  void seed_logins(int first, int count, char fill = '0') {
    constexpr int kPerRequest = 400;
    for (int from = first; from < first + count; from += kPerRequest) {
      std::string records;
      for (int i = from; i < std::min(first + count, from + kPerRequest); ++i) {
        const auto record = login_record(numbered(i, fill));
        records += (records.empty() ? "" : ",") + json::quote(owner_key() + "/accounts/" + numbered(i, fill)) + ":" +
                   json::write(record);
      }
      store.seed(R"({"records":{)" + records + "}}");
    }
  }
  // Keys holding a placeholder record under `folder`.
  void seed_entries(const std::string& folder, int count) {
    std::string keys;
    for (int i = 0; i < count; ++i) keys += (keys.empty() ? "" : ",") + json::quote(folder + "/" + numbered(i));
    store.seed(R"({"keys":[)" + keys + R"(],"data":{"v":1}})");
  }
  void seed_key(const std::string& key) { store.seed(R"({"keys":[)" + json::quote(key) + R"(],"data":{"v":1}})"); }
  std::vector<std::string> listed(const std::string& folder) { return session().list(folder).value(); }
  bool exists(const std::string& key) { return session().metadata_exists(key).value(); }

  StandIn store;
  ManualClock clock;
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  kelto::testing::TempDir root;
  std::shared_ptr<CredentialBroker> broker;
};

}  // namespace kelto::credentials::testing
