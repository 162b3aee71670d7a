#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "journal_roots.hpp"
#include "lifecycle_fixture.hpp"
#include "kelto_test_support/proc_self.hpp"
#include "manual_clock.hpp"
#include "prepared_uses_fixture.hpp"
#include "recording_hooks.hpp"
#include "standin.hpp"
#include "runtime/credentials/broker/credential_broker.hpp"
#include "runtime/credentials/unavailable_services.hpp"

namespace kelto::credentials {
namespace {

using namespace std::chrono_literals;
using kelto::testing::eventually;
using testing::add_prepared_use;
using testing::prepared_uses;
using testing::RecordingHooks;
using testing::StandIn;

const std::string kNamespace(64, 'a');

class Broker : public ::testing::Test {
 protected:
  // With its journals open, as a session's start leaves it.
  std::shared_ptr<CredentialBroker> make(std::shared_ptr<BrokerHooks> with_hooks, std::string session_id = "run-1",
                                         bool journals = true) {
    auto broker = CredentialBroker::create(CredentialBrokerOptions{.runtime_session_id = std::move(session_id),
                                                                   .session = clock.options(),
                                                                   .renewal_interval = 20ms,
                                                                   .hooks = std::move(with_hooks),
                                                                   .exposure_registry = roots.registry});
    if (journals) {
      EXPECT_TRUE(roots.open(*broker));
    }
    return broker;
  }
  Status admit(CredentialBroker& broker, const StandIn::Minted& minted) {
    return broker.admit(store.endpoint(), SecretString(minted.wrapping_token));
  }
  bool live(const std::string& accessor) {
    auto live = store.live_accessors();
    return std::find(live.begin(), live.end(), accessor) != live.end();
  }
  // An active session and a staged one; their grants.
  std::pair<StandIn::Minted, StandIn::Minted> active_and_staged(CredentialBroker& broker) {
    auto active_grant = store.mint();
    auto staged_grant = store.mint();
    EXPECT_TRUE(admit(broker, active_grant));
    EXPECT_TRUE(broker.activate());
    EXPECT_TRUE(admit(broker, staged_grant));
    return {active_grant, staged_grant};
  }
  // Whether the broker has an active session, seen through a history call.
  static bool active(CredentialBroker& broker) {
    auto references = broker.history_key_references(kNamespace);
    return references || references.error() != "credential_vault_session_unavailable";
  }

  StandIn store;
  testing::ManualClock clock;
  testing::JournalRoots roots;
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
};

TEST_F(Broker, WithoutJournalsNoSessionIsActivated) {
  auto broker = make(std::make_shared<Unavailable<BrokerHooks>>(), "run-1", false);
  auto minted = store.mint();
  ASSERT_TRUE(admit(*broker, minted));
  auto activated = broker->activate();
  ASSERT_FALSE(activated);
  EXPECT_EQ(activated.error(), "credential_exposure_storage_unavailable");
  EXPECT_FALSE(live(minted.accessor));
  EXPECT_FALSE(active(*broker));
  EXPECT_FALSE(broker->exposure_recovery_pending());
  EXPECT_EQ(broker->activate().error(), "credential_vault_session_unavailable");
}

TEST_F(Broker, ActivationRunsItsStepsInOrder) {
  auto broker = make(hooks);
  ASSERT_TRUE(admit(*broker, store.mint()));
  add_prepared_use(*broker);
  ASSERT_TRUE(broker->activate());
  EXPECT_TRUE(active(*broker));
  EXPECT_TRUE(broker->renewal_running());
  EXPECT_EQ(prepared_uses(*broker), 0u);
  auto calls = hooks->calls.calls();
  calls.erase(std::remove_if(calls.begin(), calls.end(),
                             [](const std::string& c) { return c == "expire_offers" || c == "key_cleanup"; }),
              calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"clear_offers", "clear_table"}));
}

TEST_F(Broker, AFailedActivationStepRevokesTheStagedSession) {
  struct Case {
    const char* name;
    bool journals;
    bool unknown_exposure;  // the recovery journal names an exposure the store lacks
    const char* code;
    bool unverified;
  };
  const Case cases[] = {
      {"unknown exposure", true, true, "credential_exposure_unverified", true},
      {"no journals", false, false, "credential_exposure_storage_unavailable", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::JournalRoots local;
    if (c.unknown_exposure) {
      lifecycle::testing::put_raw(local.exposure(), exposure::kExposureJournalFolder,
                                  std::string(64, 'e') + ".0.json", exposure::kExposurePossible);
    }
    auto local_hooks = std::make_shared<RecordingHooks>();
    auto broker = CredentialBroker::create(CredentialBrokerOptions{.runtime_session_id = "run-1",
                                                                   .session = clock.options(),
                                                                   .renewal_interval = 20ms,
                                                                   .hooks = local_hooks,
                                                                   .exposure_registry = local.registry});
    if (c.journals) {
      ASSERT_TRUE(local.open(*broker));
    }
    auto minted = store.mint();
    ASSERT_TRUE(admit(*broker, minted));
    EXPECT_EQ(broker->activate().error(), c.code);
    EXPECT_EQ(broker->exposure_recovery_pending(), c.unverified);
    EXPECT_FALSE(live(minted.accessor));
    EXPECT_EQ(local_hooks->retirements().size(), 1u);
  }

  // An offer clean-up that fails stops activation before the session is
  // touched.
  hooks->offers = fail("credential_offers_unavailable");
  auto broker = make(hooks);
  auto minted = store.mint();
  ASSERT_TRUE(admit(*broker, minted));
  EXPECT_EQ(broker->activate().error(), "credential_offers_unavailable");
  EXPECT_TRUE(live(minted.accessor));
}

TEST_F(Broker, AdmissionReplacesTheStagedSession) {
  auto broker = make(hooks);
  auto first = store.mint();
  auto second = store.mint();
  ASSERT_TRUE(admit(*broker, first));
  ASSERT_TRUE(admit(*broker, second));
  EXPECT_FALSE(live(first.accessor));
  EXPECT_TRUE(live(second.accessor));

  // The staged session cannot be revoked: the new one goes too, and the
  // old revocation's code is the answer.
  auto third = store.mint();
  store.fault("POST", "/v1/auth/token/revoke-self", R"({"status":503})");
  EXPECT_EQ(admit(*broker, third).error(), "credential_vault_unavailable");
  EXPECT_FALSE(live(third.accessor));

  auto bad = admit(*broker, store.mint(R"({"creation_ttl":61})"));
  EXPECT_EQ(bad.error(), "credential_vault_grant_invalid");
}

TEST_F(Broker, AdmissionNeedsAnOpenBrokerWithARuntimeSession) {
  auto nameless = make(hooks, "");
  EXPECT_EQ(admit(*nameless, store.mint()).error(), "credential_owner_unavailable");
  auto closed = make(hooks);
  ASSERT_TRUE(closed->shutdown());
  EXPECT_EQ(admit(*closed, store.mint()).error(), "credential_owner_unavailable");
  EXPECT_EQ(closed->activate().error(), "credential_owner_unavailable");
  EXPECT_TRUE(store.requests_to("/v1/sys/wrapping/").empty());
}

TEST_F(Broker, ActivationRetiresThePreviousSession) {
  auto broker = make(hooks);
  auto first = store.mint();
  ASSERT_TRUE(admit(*broker, first));
  ASSERT_TRUE(broker->activate());
  auto second = store.mint();
  ASSERT_TRUE(admit(*broker, second));
  ASSERT_TRUE(broker->activate());
  EXPECT_FALSE(live(first.accessor));
  EXPECT_TRUE(live(second.accessor));
  ASSERT_EQ(hooks->retirements().size(), 1u);
  EXPECT_TRUE(hooks->retirements()[0].second);

  // The previous session cannot be revoked: neither stays.
  auto third = store.mint();
  ASSERT_TRUE(admit(*broker, third));
  store.fault("GET", "/v1/auth/token/lookup-self", R"({"status":200,"body":"{}"})");
  EXPECT_EQ(broker->activate().error(), "credential_vault_revocation_unverified");
  EXPECT_FALSE(live(third.accessor));
  EXPECT_FALSE(active(*broker));
}

TEST_F(Broker, DiscardRevokesBothSessions) {
  auto broker = make(hooks);
  const auto [active_grant, staged_grant] = active_and_staged(*broker);
  add_prepared_use(*broker);
  ASSERT_TRUE(broker->discard());
  EXPECT_EQ(prepared_uses(*broker), 0u);
  EXPECT_FALSE(live(active_grant.accessor));
  EXPECT_FALSE(live(staged_grant.accessor));
  EXPECT_FALSE(active(*broker));
  EXPECT_EQ(hooks->retirements().size(), 2u);
  EXPECT_TRUE(broker->discard());  // nothing left: nothing to fail

  ASSERT_TRUE(admit(*broker, store.mint()));
  store.fault("POST", "/v1/auth/token/revoke-self", R"({"status":500})");
  EXPECT_EQ(broker->discard().error(), "credential_vault_unavailable");
  hooks->offers = fail("credential_offers_unavailable");
  EXPECT_EQ(broker->discard().error(), "credential_offers_unavailable");
}

TEST_F(Broker, TheRenewalThreadKeepsTheActiveSessionAlive) {
  auto broker = make(hooks);
  ASSERT_TRUE(admit(*broker, store.mint()));
  ASSERT_TRUE(broker->activate());
  ASSERT_TRUE(eventually([&] { return hooks->calls.count("expire_offers") > 0; }));
  EXPECT_TRUE(store.requests_to("renew-self").empty());

  clock.advance(61s);
  ASSERT_TRUE(eventually([&] { return !store.requests_to("renew-self").empty(); }));
  EXPECT_TRUE(active(*broker));

  // A renewal that fails ends the session and what hangs on it.
  auto request = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(broker->register_management_request(request));
  add_prepared_use(*broker);
  store.fault("POST", "/v1/auth/token/renew-self", R"({"status":403,"count":100})");
  clock.advance(61s);
  ASSERT_TRUE(eventually([&] { return !active(*broker); }));
  ASSERT_TRUE(eventually([&] { return request->load(); }));
  EXPECT_GT(hooks->calls.count("cancel_network_keys"), 0u);
  EXPECT_EQ(hooks->retirements().size(), 1u);
  EXPECT_EQ(prepared_uses(*broker), 0u);
  EXPECT_GT(hooks->calls.count("clear_offers"), 1u);
}

TEST_F(Broker, ShutdownStopsRenewalAndRevokesEverything) {
  auto broker = make(hooks);
  const auto [active_grant, staged_grant] = active_and_staged(*broker);
  ASSERT_TRUE(broker->shutdown());
  EXPECT_TRUE(broker->closed());
  EXPECT_FALSE(broker->renewal_running());
  EXPECT_FALSE(live(active_grant.accessor));
  EXPECT_FALSE(live(staged_grant.accessor));
  EXPECT_EQ(broker->history_key_references(kNamespace).error(), "computer_history_vault_key_unavailable");
}

TEST_F(Broker, TheRenewalThreadDoesNotKeepTheBrokerAlive) {
  const auto threads = kelto::testing::entries_of("/proc/self/task");
  {
    auto broker = make(hooks);
    ASSERT_TRUE(admit(*broker, store.mint()));
    ASSERT_TRUE(broker->activate());
    EXPECT_EQ(kelto::testing::entries_of("/proc/self/task"), threads + 1);
  }
  EXPECT_TRUE(eventually([&] { return kelto::testing::entries_of("/proc/self/task") == threads; }));
}

TEST_F(Broker, APoisonedStateLockRefusesTheSessionOperations) {
  auto broker = make(hooks);
  try {
    auto held = broker->state().lock("poisoned");
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  auto minted = store.mint();
  EXPECT_EQ(admit(*broker, minted).error(), "credential_owner_unavailable");
  EXPECT_FALSE(live(minted.accessor));
  EXPECT_EQ(broker->discard().error(), "credential_owner_unavailable");
  EXPECT_EQ(broker->history_key_references(kNamespace).error(), "computer_history_vault_key_unavailable");
}

// Nothing secret reaches an error stream: neither the stand-in's nor the
// desktop's own, across a session's whole life.
TEST_F(Broker, NoSecretReachesStandardError) {
  const auto captured = std::filesystem::temp_directory_path() / ("kelto-stderr-" + std::to_string(::getpid()));
  std::fflush(stderr);
  const int saved = ::dup(2);
  FILE* file = std::fopen(captured.c_str(), "w");
  ASSERT_NE(file, nullptr);
  ::dup2(::fileno(file), 2);

  auto broker = make(hooks);
  auto minted = store.mint();
  const bool admitted = admit(*broker, minted).has_value();
  const bool activated = broker->activate().has_value();
  (void)broker->history_key_load_or_create(kNamespace);
  store.fault("POST", "/v1/kelto-credentials-v1/data/x", R"({"action":"reply_lost"})");
  (void)broker->discard();
  EXPECT_TRUE(broker->shutdown());

  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(file);
  EXPECT_TRUE(admitted && activated);
  const std::string ours = kelto::testing::read_file(captured);
  std::filesystem::remove(captured);
  for (const std::string& text : {ours, store.err()}) {
    EXPECT_EQ(text.find(store.root_token()), std::string::npos);
    EXPECT_EQ(text.find(minted.wrapping_token), std::string::npos);
    EXPECT_EQ(text.find("kst."), std::string::npos);  // the stand-in's client tokens
    EXPECT_EQ(text.find("kwt."), std::string::npos);  // and wrapping tokens
  }
}

}  // namespace
}  // namespace kelto::credentials
