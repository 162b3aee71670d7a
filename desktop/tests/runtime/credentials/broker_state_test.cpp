// The broker's own state: availability, capture protection, the registry of
// management requests, execution authority and its lock rules, account
// listing over the stand-in store, and shut-down.

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "credential_record_fixture.hpp"
#include "journal_roots.hpp"
#include "lifecycle_fixture.hpp"
#include "manual_clock.hpp"
#include "prepared_uses_fixture.hpp"
#include "recording_hooks.hpp"
#include "runtime/credentials/broker/credential_broker.hpp"
#include "runtime/credentials/records/records.hpp"
#include "standin.hpp"

namespace kelto::credentials {
namespace {

using namespace std::chrono_literals;
using run_cancellation::CancelFlag;
using run_cancellation::is_set;
using run_cancellation::new_cancel_flag;
using testing::add_prepared_use;
using testing::login_record;
using testing::prepared_uses;
using testing::record_owner;
using testing::RecordingHooks;
using testing::StandIn;

// Leaves the lock poisoned: its holder ends by an uncaught failure.
template <class Locker>
void poison(Locker lock) {
  try {
    auto held = lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
}

std::string reference(char last) { return std::string(63, '0') + last; }

using Protected = std::shared_ptr<std::atomic<bool>>;

class CountingCoordinator final : public CredentialCaptureCoordinator {
 public:
  Result<std::unique_ptr<CaptureProtection>> protect() override {
    ++asked;
    if (refuse) return fail("computer_capture_refused");
    return std::make_unique<CaptureProtection>();
  }
  std::atomic<int> asked{0};
  bool refuse = false;
};

class BrokerCore : public ::testing::Test {
 protected:
  // With its journals open, as a session's start leaves it.
  std::shared_ptr<CredentialBroker> make() {
    auto broker = CredentialBroker::create(CredentialBrokerOptions{.runtime_session_id = "run-1",
                                                                   .session = clock.options(),
                                                                   .renewal_interval = 1h,
                                                                   .hooks = hooks,
                                                                   .exposure_registry = roots.registry});
    EXPECT_TRUE(roots.open(*broker));
    return broker;
  }
  // An active session; its grant.
  StandIn::Minted activate(CredentialBroker& broker) {
    auto grant = store.mint();
    EXPECT_TRUE(broker.admit(store.endpoint(), SecretString(grant.wrapping_token)));
    EXPECT_TRUE(broker.activate());
    return grant;
  }
  bool live(const std::string& accessor) {
    auto live = store.live_accessors();
    return std::find(live.begin(), live.end(), accessor) != live.end();
  }
  // A use registered for the owner's run.
  CancelFlag register_use(CredentialBroker& broker, std::string use_id, CredentialOwner owner = record_owner()) {
    auto flag = new_cancel_flag();
    EXPECT_TRUE(broker.run_authority().register_use_cancellation(
        std::move(use_id), {.owner = std::move(owner),
                            .run_id = "run-7",
                            .deadline = std::chrono::steady_clock::now() + 1h,
                            .cancelled = flag}));
    return flag;
  }

  StandIn store;
  testing::ManualClock clock;
  testing::JournalRoots roots;
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
};

TEST_F(BrokerCore, AvailabilityFollowsTheSessionAndEndsWithShutdown) {
  auto broker = make();
  EXPECT_FALSE(broker->available());
  EXPECT_EQ(broker->unavailable_reason(), "credential_vault_session_unavailable");
  (*broker->state().lock("x"))->exposure_recovery_pending = true;
  EXPECT_EQ(broker->unavailable_reason(), "credential_exposure_recovery_pending");

  // An activation clears the pending recovery.
  activate(*broker);
  EXPECT_TRUE(broker->available());
  EXPECT_FALSE(broker->exposure_recovery_pending());

  ASSERT_TRUE(broker->shutdown());
  EXPECT_FALSE(broker->available());
  // A session put back by hand does not make a shut broker available.
  auto other = make();
  activate(*other);
  (*broker->state().lock("x"))->session = std::move((*other->state().lock("x"))->session);
  EXPECT_FALSE(broker->available());
  ASSERT_TRUE(broker->shutdown());

  // A poisoned state lock: no session, never a crash.
  auto poisoned = make();
  activate(*poisoned);
  poison([&] { return poisoned->state().lock("x"); });
  EXPECT_FALSE(poisoned->available());
  EXPECT_EQ(poisoned->unavailable_reason(), "credential_vault_session_unavailable");
  EXPECT_EQ(poisoned->list_accounts(record_owner()).error(), "credential_owner_unavailable");
  EXPECT_EQ(poisoned->shutdown().error(), "credential_owner_unavailable");
  EXPECT_TRUE(poisoned->closed());
}

TEST_F(BrokerCore, TheFirstCaptureCoordinatorStaysAndProtectsEntry) {
  auto broker = make();
  EXPECT_EQ(broker->protect_entry().error(), "credential_capture_unavailable");
  auto first = std::make_shared<CountingCoordinator>();
  auto second = std::make_shared<CountingCoordinator>();
  ASSERT_TRUE(broker->attach_capture_coordinator(first));
  EXPECT_EQ(broker->attach_capture_coordinator(second).error(), "credential_capture_unavailable");
  EXPECT_EQ(broker->attach_capture_coordinator(nullptr).error(), "credential_capture_unavailable");

  auto protection = broker->protect_entry();
  ASSERT_TRUE(protection);
  EXPECT_TRUE(*protection);
  EXPECT_EQ(first->asked, 1);
  EXPECT_EQ(second->asked, 0);
  first->refuse = true;
  EXPECT_EQ(broker->protect_entry().error(), "credential_capture_unavailable");
}

TEST_F(BrokerCore, AtMost32ManagementRequestsRunAndAllAreCancelledTogether) {
  auto broker = make();
  std::vector<Protected> running;
  for (int i = 0; i < 32; ++i) {
    running.push_back(std::make_shared<std::atomic<bool>>(false));
    ASSERT_TRUE(broker->register_management_request(running.back()));
  }
  auto late = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(broker->register_management_request(late).error(), "credential_busy");
  // A request that ended makes room.
  running.pop_back();
  ASSERT_TRUE(broker->register_management_request(late));

  ASSERT_TRUE(broker->cancel_management_requests());
  EXPECT_TRUE(late->load());
  EXPECT_TRUE(std::all_of(running.begin(), running.end(), [](const Protected& f) { return f->load(); }));
  // The list is empty again: 32 new requests fit.
  std::vector<Protected> next;
  for (int i = 0; i < 32; ++i) {
    next.push_back(std::make_shared<std::atomic<bool>>(false));
    ASSERT_TRUE(broker->register_management_request(next.back()));
  }

  // Freezing the browser checkpoint cancels them too, with the prepared
  // handles and the browser offers.
  add_prepared_use(*broker);
  ASSERT_TRUE(broker->freeze_browser_checkpoint());
  EXPECT_TRUE(std::all_of(next.begin(), next.end(), [](const Protected& f) { return f->load(); }));
  EXPECT_EQ(prepared_uses(*broker), 0u);
  EXPECT_EQ(hooks->calls.count("clear_offers"), 1u);
}

TEST_F(BrokerCore, WithdrawingExecutionAuthorityCancelsEveryUseAndExchange) {
  auto broker = make();
  EXPECT_EQ(broker->chrome().error(), "credential_chrome_authority_unavailable");
  auto authority = broker->attach_chrome_authority();
  ASSERT_TRUE(authority);
  EXPECT_EQ(broker->attach_chrome_authority().error(), "credential_chrome_authority_unavailable");
  EXPECT_EQ(broker->chrome().value(), *authority);
  EXPECT_EQ((*authority)->broker(), broker);

  const CancelFlag first = register_use(*broker, "use-1");
  const CancelFlag second = register_use(*broker, "use-2", {"profile-2", "account-1", "tenant-1", "workspace-1"});
  const CancelFlag pending = new_cancel_flag();
  const CancelFlag admitted = new_cancel_flag();
  {
    auto exchanges = (*authority)->lock().value();
    exchanges->pending.emplace("command-1", pending);
    exchanges->admitted.emplace("command-2", admitted);
  }

  broker->invalidate_execution_authority();
  for (const auto* flag : {&first, &second, &pending, &admitted}) EXPECT_TRUE(is_set(*flag));
  EXPECT_EQ(hooks->calls.count("cancel_network_keys"), 1u);
  {
    auto exchanges = (*authority)->lock().value();
    EXPECT_TRUE(exchanges->pending.empty());
    EXPECT_EQ(exchanges->admitted.size(), 1u);
  }

  // Poisoned locks are skipped, never a crash: the Chrome exchanges are
  // still cancelled behind poisoned use controls.
  const CancelFlag later = new_cancel_flag();
  (*(*authority)->lock())->admitted.emplace("command-3", later);
  poison([&] { return broker->run_authority().lock_use_controls(); });
  broker->invalidate_execution_authority();
  EXPECT_TRUE(is_set(later));
  poison([&] { return (*authority)->lock(); });
  broker->invalidate_execution_authority();
  EXPECT_EQ(broker->cancel_admitted_chrome_profile_uses("profile-1").error(), "credential_owner_unavailable");
}

TEST_F(BrokerCore, AdmittedChromeUsesAreCancelledByAccountAndByProfile) {
  auto broker = make();
  const CredentialOwner other{"profile-2", "account-1", "tenant-1", "workspace-1"};
  const CancelFlag chrome = register_use(*broker, "use-1");
  const CancelFlag in_app = register_use(*broker, "use-2");
  const CancelFlag other_profile = register_use(*broker, "use-3", other);
  {
    auto admissions = broker->chrome_admissions().lock().value();
    admissions->emplace(records::path(record_owner(), reference('1')).value(), chrome);
    admissions->emplace(records::path(other, reference('3')).value(), other_profile);
  }

  // By profile: only the admitted Chrome uses of that profile.
  EXPECT_EQ(broker->cancel_admitted_chrome_profile_uses("profile-1").error(), "credential_use_in_progress");
  EXPECT_TRUE(is_set(chrome));
  EXPECT_FALSE(is_set(in_app));
  EXPECT_FALSE(is_set(other_profile));
  EXPECT_TRUE(broker->cancel_admitted_chrome_profile_uses("profile-9"));

  // By account.
  struct Case {
    CredentialOwner owner;
    std::string account_ref;
    std::string_view code;
  };
  const Case cases[] = {
      {other, reference('3'), "credential_use_in_progress"},
      {other, reference('4'), ""},
      {record_owner(), std::string(64, 'A'), "credential_reference_invalid"},
      {{"", "a", "t", "w"}, reference('1'), "credential_owner_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account_ref);
    const Status cancelled = broker->cancel_admitted_chrome_use(c.owner, c.account_ref);
    EXPECT_EQ(cancelled ? std::string_view() : std::string_view(cancelled.error().code()), c.code);
  }
  EXPECT_TRUE(is_set(other_profile));

  poison([&] { return broker->chrome_admissions().lock(); });
  EXPECT_EQ(broker->cancel_admitted_chrome_use(other, reference('3')).error(), "credential_owner_unavailable");
  // Registration looks at the admissions under the use controls.
  EXPECT_FALSE(broker->run_authority().register_use_cancellation(
      "use-4", {.owner = record_owner(), .run_id = "run-7", .deadline = {}, .cancelled = new_cancel_flag()}));
}

// Every path that holds several locks takes them in one order (state, use
// controls, Chrome admissions), so none of these ever waits on another.
TEST_F(BrokerCore, LocksAreTakenInOneOrder) {
  auto broker = make();
  (void)broker->attach_chrome_authority();
  (*broker->chrome_admissions().lock())->emplace("path", new_cancel_flag());
  constexpr int kRounds = 300;
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Preparing a use registers its cancellation with the state held.
      auto state = broker->state().lock("x");
      register_use(*broker, "use-" + std::to_string(i % 7));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) (void)broker->cancel_admitted_chrome_profile_uses("profile-1");
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) broker->invalidate_execution_authority();
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      (void)broker->list_accounts(record_owner());
      (void)broker->cancel_admitted_chrome_use(record_owner(), reference('1'));
      (void)broker->available();
    }
  });
  threads.clear();
  EXPECT_TRUE(broker->state().lock("x"));
  EXPECT_TRUE(broker->run_authority().lock_use_controls());
  EXPECT_TRUE(broker->chrome_admissions().lock());
}

TEST_F(BrokerCore, ShutdownCancelsEverythingThenRevokesBothSessions) {
  auto broker = make();
  const auto active_grant = activate(*broker);
  const auto staged_grant = store.mint();
  ASSERT_TRUE(broker->admit(store.endpoint(), SecretString(staged_grant.wrapping_token)));
  auto request = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(broker->register_management_request(request));
  const CancelFlag use = register_use(*broker, "use-1");
  add_prepared_use(*broker);
  const auto earlier = hooks->calls.calls().size();

  hooks->offers = fail("credential_offers_unavailable");
  // Revocations come first among the failures; the offers' code otherwise.
  store.fault("POST", "/v1/auth/token/revoke-self", R"({"status":503})");
  EXPECT_EQ(broker->shutdown().error(), "credential_vault_unavailable");
  EXPECT_TRUE(request->load());
  EXPECT_TRUE(is_set(use));
  EXPECT_TRUE(broker->closed());
  EXPECT_FALSE(broker->renewal_running());
  const auto calls = hooks->calls.calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(earlier), calls.end()),
            (std::vector<std::string>{"clear_offers", "cancel_network_keys", "clear_table"}));
  EXPECT_EQ(prepared_uses(*broker), 0u);
  // The failed revocation did not stop the other one.
  EXPECT_EQ(hooks->retirements().size(), 2u);
  EXPECT_TRUE(live(active_grant.accessor));
  EXPECT_FALSE(live(staged_grant.accessor));
  EXPECT_EQ(broker->shutdown().error(), "credential_offers_unavailable");
  hooks->offers = ok();
  EXPECT_TRUE(broker->shutdown());
}

class AccountListing : public BrokerCore {
 protected:
  void SetUp() override {
    broker = make();
    activate(*broker);
  }
  // Each version written through record storage.
  void save(const std::string& id, std::uint64_t versions, std::optional<std::uint64_t> cleanup_through = {}) {
    for (std::uint64_t v = 0; v < versions; ++v) {
      auto record = login_record(id);
      record.generation = v + 1;
      if (v + 1 == versions) record.cleanup_through = cleanup_through;
      ASSERT_TRUE(records::save_verified(writer, record, v));
    }
  }
  std::string prefix() const { return record_owner().prefix().value(); }

  std::shared_ptr<CredentialBroker> broker;
  vault::VaultSession writer = store.open_session();
};

TEST_F(AccountListing, ListsInStoreOrderWithPendingAndRevokedStatuses) {
  save(reference('4'), 1);
  save(reference('1'), 1);
  save(reference('2'), 1);
  save(reference('3'), 2, 1);  // versions still to be destroyed
  {
    auto state = broker->state().lock("x").value();
    for (char c : {'2', '3', '4'}) state->revoked_paths.insert(records::path(record_owner(), reference(c)).value());
  }
  {
    // Recorded work: a deletion of the fourth login and a revocation of a
    // login the store does not hold.
    auto state = broker->state().lock("x").value();
    for (const auto& [reference_id, action] :
         {std::pair{reference('4'), lifecycle::Action::remove}, std::pair{std::string(64, 'f'), lifecycle::Action::revoke}}) {
      auto recorded = lifecycle::RevocationIntent::create(record_owner(), reference_id, 1, action, false);
      ASSERT_TRUE(recorded);
      ASSERT_TRUE(state->journals->persist(*recorded));
    }
  }

  auto listed = broker->list_accounts(record_owner());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 4u);
  const std::pair<std::string, std::string> expected[] = {
      {reference('1'), login_record().summary(1).status},
      {reference('2'), "revoked"},
      {reference('3'), "cleanup_pending"},
      {reference('4'), "deletion_pending"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*listed)[i].account_ref, expected[i].first) << i;
    EXPECT_EQ((*listed)[i].status, expected[i].second) << i;
  }
  EXPECT_EQ((*listed)[2].version, 2u);

  // Another owner sees nothing of these.
  auto others = broker->list_accounts({"profile-1", "account-2", "tenant-1", "workspace-1"});
  ASSERT_TRUE(others);
  EXPECT_TRUE(others->empty());
}

TEST_F(AccountListing, RefusalsComeBeforeAnyRecordIsRead) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    CredentialOwner owner;
    std::string_view code;
  };
  const std::string too_many = [&] {
    std::string keys;
    for (int i = 0; i <= 1024; ++i) {
      char name[17];
      std::snprintf(name, sizeof name, "%016x", i);
      keys += (i == 0 ? "\"" : ",\"") + prefix() + "/" + std::string(48, '0') + name + "\"";
    }
    return keys;
  }();
  const Case cases[] = {
      {"owner", [] {}, {"", "a", "t", "w"}, "credential_owner_invalid"},
      {"journals", [&] { (*broker->state().lock("x"))->journals.reset(); }, record_owner(),
       "credential_revocation_storage_unavailable"},
      {"purge",
       [&] {
         auto state = broker->state().lock("x").value();
         const auto digest = lifecycle::profile_hash(record_owner()).value();
         state->journals->profile_purges().intents().emplace(
             digest, lifecycle::ProfilePurgeIntent{.profile_hash = digest, .operation_id = std::string(64, '7')});
       },
       record_owner(), "credential_profile_revoked"},
      {"upper case", [&] { store.seed(R"({"keys":[")" + prefix() + "/" + std::string(64, 'A') + R"("]})"); },
       record_owner(), "credential_record_invalid"},
      {"1025 records", [&] { store.seed(R"({"keys":[)" + too_many + "]}"); }, record_owner(),
       "credential_catalog_limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    broker = make();
    activate(*broker);
    c.arrange();
    store.clear_requests();
    EXPECT_EQ(broker->list_accounts(c.owner).error(), c.code);
    for (const auto& request : store.requests()) EXPECT_NE(request.method, "GET") << request.path;
  }

  auto without_session = make();
  EXPECT_EQ(without_session->list_accounts(record_owner()).error(), "credential_vault_session_unavailable");
}

}  // namespace
}  // namespace kelto::credentials
