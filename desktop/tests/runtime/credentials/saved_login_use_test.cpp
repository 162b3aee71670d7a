// Saved-login uses over the stand-in secret store: which accounts are
// eligible, how a use is prepared and leased, and how its execution checks,
// marks, fills through a fake browser or native side, and settles the
// record. The run store is a real SQLite file where the run matters.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <deque>
#include <functional>

#include "credential_record_fixture.hpp"
#include "exposure_fixture.hpp"
#include "manual_clock.hpp"
#include "recording_hooks.hpp"
#include "runtime/credentials/broker/credential_broker.hpp"
#include "runtime/credentials/lifecycle/revocation_store.hpp"
#include "runtime/credentials/records/records.hpp"
#include "runtime/credentials/types/identifiers.hpp"
#include "runtime/credentials/uses/run_mode.hpp"
#include "standin.hpp"

namespace kelto::credentials {
namespace {

using namespace std::chrono_literals;
using exposure::testing::native_app;
using exposure::testing::ref;
using exposure::testing::website;
using run_cancellation::CancelFlag;
using testing::login_record;
using testing::record_owner;
using uses::CredentialRunMode;
using uses::DispatchOutcome;

const CredentialOwner kOwner = record_owner();
const std::string kRun = "run-7";

class Coordinator final : public CredentialCaptureCoordinator {
 public:
  Result<std::unique_ptr<CaptureProtection>> protect() override { return std::make_unique<CaptureProtection>(); }
};

// The browser side as the tests script it; it remembers what it was given.
class FakeBrowser final : public uses::BrowserDelivery {
 public:
  Result<uses::PreparedBrowserDestination> prepare_browser_use(const CredentialOwner&, uses::BrowserContext&,
                                                               std::string_view destination_ref) override {
    auto prepared = page;
    prepared.destination_ref = std::string(destination_ref);
    if (!purposes.empty()) {
      prepared.purpose = purposes.front();
      purposes.pop_front();
    }
    return prepared;
  }
  Result<bool> arm_browser_task(const CredentialOwner& owner, std::string_view run_id,
                                const uses::PreparedBrowserDestination&) override {
    armed_for = std::string(run_id);
    return arm(owner, run_id);
  }
  Status validate_account(const uses::PreparedBrowserDestination&, uses::BrowserContext&,
                          const uses::BrowserSecretValue& username) override {
    validated = std::string(username.reveal());
    return validation;
  }
  Result<DispatchOutcome> execute(const uses::PreparedBrowserDestination&, uses::BrowserContext&,
                                  const uses::BrowserSecretValue& username, const uses::BrowserSecretValue& password,
                                  CaptureProtection&, const CancelFlag& cancelled) override {
    ++fills;
    filled = {std::string(username.reveal()), std::string(password.reveal())};
    return fill(cancelled);
  }

  uses::PreparedBrowserDestination page{.destination_ref = {},
                                        .destination = website(),
                                        .account_scope = "scope-1",
                                        .purpose = uses::BrowserPurpose::sign_in,
                                        .google_stage = uses::GoogleStage::none};
  // The purposes of the next preparations; sign-in once they run out.
  std::deque<uses::BrowserPurpose> purposes;
  std::function<Result<bool>(const CredentialOwner&, std::string_view)> arm = [](const CredentialOwner&,
                                                                                std::string_view) { return false; };
  Status validation = ok();
  std::function<Result<DispatchOutcome>(const CancelFlag&)> fill = [](const CancelFlag&) {
    return DispatchOutcome{"submitted", "credential_submitted", "dispatched"};
  };
  std::string armed_for;
  std::string validated;
  std::pair<std::string, std::string> filled;
  int fills = 0;
};

class FakeReservation final : public uses::NativeReservation {
 public:
  explicit FakeReservation(std::function<Result<DispatchOutcome>()> typed) : typed_(std::move(typed)) {}
  Result<DispatchOutcome> execute(CredentialCaptureCoordinator&, CaptureProtection&, const SecretString&,
                                  const SecretString&, std::string_view) override {
    return typed_();
  }

 private:
  std::function<Result<DispatchOutcome>()> typed_;
};

class FakeNative final : public uses::NativeDelivery {
 public:
  Result<std::unique_ptr<uses::NativeReservation>> reserve(const uses::NativeDestination&,
                                                           CredentialCaptureCoordinator&, CaptureProtection&,
                                                           const CancelFlag&) override {
    ++reservations;
    if (!available) return std::unique_ptr<uses::NativeReservation>();
    return std::make_unique<FakeReservation>(typed);
  }
  bool available = true;
  std::function<Result<DispatchOutcome>()> typed = [] {
    return DispatchOutcome{"typed", "credential_submitted", "dispatched"};
  };
  int reservations = 0;
};

// A broker with an active session over its own stand-in store, journals,
// exposure store and capture coordinator, delivering through the fakes.
class Bench {
 public:
  Bench() {
    broker = make({.browser = browser, .native = native});
    EXPECT_TRUE(broker->initialize_credential_journals(dir.path() / "state", dir.path() / "vault"));
    auto grant = store.mint();
    EXPECT_TRUE(broker->admit(store.endpoint(), SecretString(grant.wrapping_token)));
    EXPECT_TRUE(broker->activate());
    EXPECT_TRUE(broker->attach_capture_coordinator(std::make_shared<Coordinator>()));
    exposures = (*broker->state().lock("test"))->journals->exposure_store();
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  std::shared_ptr<CredentialBroker> make(uses::UseServices services) {
    return CredentialBroker::create(CredentialBrokerOptions{.runtime_session_id = "session-1",
                                                            .session = clock.options(),
                                                            .renewal_interval = 1h,
                                                            .hooks = hooks,
                                                            .use_services = std::move(services),
                                                            .exposure_registry = registry});
  }

  // Stores the record as a new login; its version.
  std::uint64_t save(const CredentialRecord& record) {
    auto saved = records::save_verified(observer, record, 0);
    EXPECT_TRUE(saved) << saved.error();
    return saved.value_or(0);
  }
  CredentialRecord login(unsigned n, Destination destination = website()) {
    auto record = login_record(ref(n));
    record.destination = std::move(destination);
    return record;
  }
  records::VersionedRecord stored(unsigned n) {
    auto read = records::read(observer, kOwner, ref(n));
    EXPECT_TRUE(read) << read.error();
    return read ? std::move(*read) : records::VersionedRecord{};
  }

  uses::SavedSignInRequest request(unsigned n, std::uint64_t version = 1,
                                   CredentialRunMode mode = CredentialRunMode::kelto) {
    return {.owner = kOwner, .run_id = kRun, .account_ref = ref(n), .expected_version = version, .run_mode = mode};
  }
  uses::PreparedUseTarget browser_target() { return {browser->page}; }
  uses::PreparedUseTarget native_target() { return {uses::NativeDestination{"native-1", native_app()}}; }

  // A browser use of login n, as it is stored now, prepared as the only
  // eligible account.
  std::string prepare(unsigned n, CredentialRunMode mode = CredentialRunMode::kelto) {
    auto prepared = broker->prepare_use_target(request(n, stored(n).version, mode), browser_target(), 1);
    EXPECT_TRUE(prepared) << prepared.error();
    return prepared ? prepared->handle : std::string();
  }
  Result<CredentialReceipt> execute(unsigned n, const std::string& handle, bool confirmed = false) {
    return broker->execute_saved_sign_in(kOwner, ref(n), handle, confirmed, context);
  }
  std::size_t registrations() { return (*broker->run_authority().lock_use_controls())->registered.size(); }

  testing::StandIn store;
  vault::VaultSession observer = store.open_session();
  testing::ManualClock clock;
  kelto::testing::TempDir dir;
  std::shared_ptr<testing::RecordingHooks> hooks = std::make_shared<testing::RecordingHooks>();
  std::shared_ptr<FakeBrowser> browser = std::make_shared<FakeBrowser>();
  std::shared_ptr<FakeNative> native = std::make_shared<FakeNative>();
  std::shared_ptr<exposure::ExposureRegistry> registry = std::make_shared<exposure::ExposureRegistry>();
  std::shared_ptr<exposure::ExposureRecoveryStore> exposures;
  uses::BrowserContext context;
  std::shared_ptr<CredentialBroker> broker;
};

class SavedLogins : public ::testing::Test, public Bench {};

TEST_F(SavedLogins, OnlyUsableLoginsOfTheDestinationAreEligible) {
  save(login(1));
  auto disabled = login(2);
  disabled.enabled = false;
  save(disabled);
  auto attention = login(3);
  attention.requires_attention = true;
  save(attention);
  auto rotating = login(4);
  rotating.rotation = testing::rotation();
  save(rotating);
  save(login(5, website("https://other.example")));
  save(login(6));  // revoked below
  // Login 7's older version is still to be destroyed.
  save(login(7));
  auto cleaning = login(7);
  cleaning.cleanup_through = 1;
  ASSERT_TRUE(records::save_verified(observer, cleaning, 1));
  save(login(8));
  (*broker->state().lock("test"))->revoked_paths.insert(records::path(kOwner, ref(6)).value());

  auto eligible = broker->eligible_accounts_for_destination(kOwner, website());
  ASSERT_TRUE(eligible) << eligible.error();
  std::vector<std::string> refs;
  for (const auto& summary : *eligible) refs.push_back(summary.account_ref);
  EXPECT_EQ(refs, (std::vector<std::string>{ref(1), ref(8)}));

  // The in-app browser's form prepares the page and holds it to its scope.
  auto through_page = broker->eligible_browser_accounts(kOwner, context, "scope-1", "page-1");
  ASSERT_TRUE(through_page) << through_page.error();
  EXPECT_EQ(through_page->size(), 2u);
  EXPECT_EQ(broker->eligible_browser_accounts(kOwner, context, "scope-2", "page-1").error(),
            "credential_scope_mismatch");

  {
    auto state = broker->state().lock("test").value();
    const auto digest = lifecycle::profile_hash(kOwner).value();
    state->journals->profile_purges().intents()[digest] =
        lifecycle::ProfilePurgeIntent{.profile_hash = digest, .operation_id = fresh_id().value()};
  }
  EXPECT_EQ(broker->eligible_accounts_for_destination(kOwner, website()).error(), "credential_profile_revoked");
}

TEST_F(SavedLogins, TheRunModeAndTheChoiceDecideWhetherTheUserConfirms) {
  struct Case {
    std::size_t eligible;
    CredentialRunMode mode;
    const char* next_step;
    bool requires_confirmation;
  };
  const Case cases[] = {
      {1, CredentialRunMode::guarded, "consent", true},
      {1, CredentialRunMode::hitl, "consent", false},
      {1, CredentialRunMode::kelto, "consent", false},
      {2, CredentialRunMode::kelto, "account_choice", true},
  };
  save(login(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.eligible) + " " + std::string(json::enum_name(c.mode)));
    auto prepared = broker->prepare_use_target(request(1, stored(1).version, c.mode), browser_target(), c.eligible);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_TRUE(lower_hex_id(prepared->handle));
    EXPECT_EQ(prepared->account_label, "Work mail");
    EXPECT_EQ(prepared->destination_label, "https://example.com");
    EXPECT_EQ(prepared->next_step, c.next_step);
    EXPECT_EQ(prepared->requires_confirmation, c.requires_confirmation);
    // Unconfirmed, only an automatic approval executes; the handle is spent
    // either way.
    auto executed = execute(1, prepared->handle);
    if (c.requires_confirmation) {
      EXPECT_EQ(executed.error(), "credential_authorization_required");
      EXPECT_EQ(execute(1, prepared->handle, true).error(), "credential_handle_expired");
    } else {
      EXPECT_TRUE(executed) << executed.error();
    }
  }
  EXPECT_EQ(browser->fills, 2);
}

TEST_F(SavedLogins, PreparationRefusesLoginsThatCannotBeUsedNow) {
  save(login(1));
  auto attention = login(2);
  attention.requires_attention = true;
  save(attention);
  save(login(3, website("https://other.example")));
  save(login(4));
  (*broker->state().lock("test"))->revoked_paths.insert(records::path(kOwner, ref(4)).value());
  save(login(5));
  const CancelFlag chrome_use = run_cancellation::new_cancel_flag();
  (*broker->chrome_admissions().lock())->emplace(records::path(kOwner, ref(5)).value(), chrome_use);

  struct Case {
    const char* name;
    uses::SavedSignInRequest request;
    const char* code;
  };
  auto bad_run = request(1);
  bad_run.run_id = " run-7";
  const Case cases[] = {
      {"older version", request(1, 2), "credential_version_conflict"},
      {"needs attention", request(2), "credential_version_conflict"},
      {"other destination", request(3), "credential_version_conflict"},
      {"revoked", request(4), "credential_revoked"},
      {"running in Chrome", request(5), "credential_use_in_progress"},
      {"missing", request(9), "credential_not_found"},
      {"padded run", bad_run, "credential_run_required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(broker->prepare_use_target(c.request, browser_target(), 1).error(), c.code);
  }
  EXPECT_TRUE(run_cancellation::is_set(chrome_use));
  EXPECT_TRUE((*broker->state().lock("test"))->prepared_uses.empty());
  EXPECT_EQ(registrations(), 0u);

  // A run signalled as cancelled cannot register another use.
  ASSERT_TRUE(broker->run_authority().signal_run_cancellation(kOwner, kRun));
  EXPECT_EQ(broker->prepare_use_target(request(1), browser_target(), 1).error(), "credential_cancelled");
}

TEST_F(SavedLogins, AtMost128LeasesLiveAndExpiredOnesMakeRoom) {
  save(login(1));
  for (int i = 0; i < 128; ++i) ASSERT_FALSE(prepare(1).empty());
  EXPECT_EQ(broker->prepare_use_target(request(1), browser_target(), 1).error(), "credential_busy");
  // Still live 30 s later; gone once their 60 s have passed.
  clock.advance(30s);
  EXPECT_EQ(broker->prepare_use_target(request(1), browser_target(), 1).error(), "credential_busy");
  clock.advance(31s);
  const std::string fresh = prepare(1);
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ((*broker->state().lock("test"))->prepared_uses.size(), 1u);
}

TEST_F(SavedLogins, TheBrowserFrontEndPreparesTheListedAccountForSignIn) {
  save(login(1));
  save(login(2));
  auto prepared = broker->prepare_saved_sign_in(request(2), context, "scope-1", "page-1");
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->next_step, "account_choice");
  {
    auto state = *broker->state().lock("test");
    const auto& lease = state->prepared_uses.at(prepared->handle);
    ASSERT_NE(lease.target.as<uses::PreparedBrowserDestination>(), nullptr);
    EXPECT_EQ(lease.target.as<uses::PreparedBrowserDestination>()->destination_ref, "page-1");
  }

  EXPECT_EQ(broker->prepare_saved_sign_in(request(2, 7), context, "scope-1", "page-1").error(),
            "credential_account_ineligible");
  browser->purposes = {uses::BrowserPurpose::sign_in, uses::BrowserPurpose::password_change};
  EXPECT_EQ(broker->prepare_saved_sign_in(request(2), context, "scope-1", "page-1").error(),
            "credential_purpose_mismatch");
  auto bad_run = request(2);
  bad_run.run_id = "";
  EXPECT_EQ(broker->prepare_saved_sign_in(bad_run, context, "scope-1", "page-1").error(), "credential_run_required");
}

TEST_F(SavedLogins, ExecutionMarksTheRecordFillsAndSettlesIt) {
  save(login(1));
  const std::string original_operation = stored(1).data.operation_id;
  const std::string handle = prepare(1);
  const std::string lease_operation = (*broker->state().lock("test"))->prepared_uses.at(handle).operation_id;
  browser->arm = [](const CredentialOwner&, std::string_view) { return true; };
  // While the page is filled, the record says so.
  browser->fill = [&](const CancelFlag&) -> Result<DispatchOutcome> {
    const auto during = stored(1);
    EXPECT_EQ(during.version, 2u);
    EXPECT_TRUE(during.data.requires_attention);
    EXPECT_EQ(during.data.operation_id, lease_operation);
    return DispatchOutcome{"submitted", "credential_submitted", "dispatched"};
  };

  auto receipt = execute(1, handle);
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->operation_id, lease_operation);
  EXPECT_EQ(receipt->status, "submitted");
  EXPECT_EQ(receipt->reason_code, "credential_submitted");
  EXPECT_EQ(receipt->dispatch_certainty, "dispatched");
  EXPECT_EQ(browser->armed_for, kRun);
  EXPECT_EQ(browser->validated, "alice@example.com");
  EXPECT_EQ(browser->filled, (std::pair<std::string, std::string>{"alice@example.com", "correct horse"}));

  const auto after = stored(1);
  EXPECT_EQ(after.version, 3u);
  EXPECT_FALSE(after.data.requires_attention);
  EXPECT_TRUE(lower_hex_id(after.data.operation_id));
  EXPECT_NE(after.data.operation_id, lease_operation);
  EXPECT_NE(after.data.operation_id, original_operation);
  // The fill was recorded as an exposure, and the use is no longer
  // registered.
  EXPECT_EQ(exposures->tracked_count(), 1u);
  EXPECT_EQ(registrations(), 0u);
  EXPECT_EQ(execute(1, handle).error(), "credential_handle_expired");

  // At a Google sign-in's account stage only the account is sent.
  save(login(2, exposure::testing::google()));
  browser->page.destination = exposure::testing::google();
  browser->page.google_stage = uses::GoogleStage::account;
  browser->fill = [](const CancelFlag&) { return DispatchOutcome{"submitted", "", "dispatched"}; };
  ASSERT_TRUE(execute(2, prepare(2)));
  EXPECT_EQ(browser->filled, (std::pair<std::string, std::string>{"alice@example.com", ""}));
}

TEST_F(SavedLogins, ExecutionRefusesBeforeAnythingIsFilled) {
  const auto other_owner = CredentialOwner{"profile-2", "account-1", "tenant-1", "workspace-1"};
  struct Case {
    const char* name;
    // Runs between preparation and execution.
    std::function<void(Bench&)> between;
    const char* code;
    const CredentialOwner* owner = nullptr;
    unsigned account = 1;
  };
  const Case cases[] = {
      {"another owner", [](Bench&) {}, "credential_authorization_required", &other_owner},
      {"another account", [](Bench&) {}, "credential_authorization_required", nullptr, 2},
      {"61 seconds later", [](Bench& t) { t.clock.advance(61s); }, "credential_authorization_required"},
      {"run cancelled",
       [](Bench& t) { ASSERT_TRUE(t.broker->run_authority().signal_run_cancellation(kOwner, kRun)); },
       "credential_cancelled"},
      {"password changed",
       [](Bench& t) {
         auto changed = t.stored(1);
         changed.data.password = Secret::from(std::string_view("new horse")).value();
         ASSERT_TRUE(records::save_verified(t.observer, changed.data, changed.version));
       },
       "credential_version_conflict"},
      {"revoked while arming",
       [](Bench& t) {
         t.browser->arm = [&t](const CredentialOwner&, std::string_view) -> Result<bool> {
           (*t.broker->state().lock("test"))->revoked_paths.insert(records::path(kOwner, ref(1)).value());
           return true;
         };
       },
       "credential_revoked"},
      {"shut down while arming",
       [](Bench& t) {
         t.browser->arm = [&t](const CredentialOwner&, std::string_view) -> Result<bool> {
           EXPECT_TRUE(t.broker->shutdown());
           return true;
         };
       },
       "credential_revoked"},
      {"arming refused",
       [](Bench& t) {
         t.browser->arm = [](const CredentialOwner&, std::string_view) -> Result<bool> {
           return fail("credential_browser_context_unqualified");
         };
       },
       "credential_browser_context_unqualified"},
      {"no journals", [](Bench& t) { (*t.broker->state().lock("test"))->journals.reset(); },
       "credential_exposure_storage_unavailable"},
      {"account not on the page",
       [](Bench& t) { t.browser->validation = fail("credential_google_account_unverified"); },
       "credential_google_account_unverified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench t;
    t.save(t.login(1));
    t.save(t.login(2));
    const std::string handle = t.prepare(1);
    c.between(t);
    auto executed = t.broker->execute_saved_sign_in(c.owner ? *c.owner : kOwner, ref(c.account), handle, true,
                                                    t.context);
    ASSERT_FALSE(executed);
    EXPECT_EQ(executed.error(), c.code);
    EXPECT_EQ(t.browser->fills, 0);
    EXPECT_FALSE(t.stored(1).data.requires_attention);
    // Whatever the refusal, the handle is spent and the registration gone.
    if (std::string_view(c.code) != "credential_authorization_required") {
      EXPECT_EQ(t.registrations(), 0u);
    }
    EXPECT_EQ(t.execute(1, handle, true).error(), "credential_handle_expired");
  }
}

TEST_F(SavedLogins, TheDeliveryReportsTheOutcomeUnlessCancellationOrSettlingOverrides) {
  struct Case {
    const char* certainty;
    bool cancel_during_fill;
    bool settle_fails;
    const char* reason;
    const char* reported_certainty;
    bool marked_after;
  };
  const Case cases[] = {
      {"dispatched", false, false, "credential_submitted", "dispatched", false},
      {"not_started", false, false, "credential_submitted", "not_started", false},
      {"submitted_unconfirmed", false, false, "credential_submitted", "submitted_unconfirmed", true},
      {"dispatched", true, false, "credential_cancelled_after_dispatch", "outcome_unknown", true},
      {"not_started", true, false, "credential_submitted", "not_started", false},
      {"dispatched", false, true, "credential_saved_use_cleanup_pending", "dispatched", true},
  };
  const std::string data_path = "/v1/kelto-credentials-v1/data/" + records::path(kOwner, ref(1)).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.certainty) + (c.cancel_during_fill ? " cancelled" : "") +
                 (c.settle_fails ? " unsettled" : ""));
    Bench t;
    t.save(t.login(1));
    t.browser->fill = [&](const CancelFlag& cancelled) -> Result<DispatchOutcome> {
      if (c.cancel_during_fill) run_cancellation::set(cancelled);
      if (c.settle_fails) t.store.fault("POST", data_path, R"({"status":503})");
      return DispatchOutcome{"submitted", "credential_submitted", c.certainty};
    };
    auto receipt = t.execute(1, t.prepare(1));
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->reason_code, c.reason);
    EXPECT_EQ(receipt->dispatch_certainty, c.reported_certainty);
    EXPECT_EQ(t.stored(1).data.requires_attention, c.marked_after);
  }

  // A failed fill is returned as it is and leaves the mark: whether the
  // page got anything is not known.
  save(login(1));
  browser->fill = [](const CancelFlag&) -> Result<DispatchOutcome> { return fail("credential_browser_unavailable"); };
  EXPECT_EQ(execute(1, prepare(1)).error(), "credential_browser_unavailable");
  EXPECT_TRUE(stored(1).data.requires_attention);
}

TEST_F(SavedLogins, NativeFillsSettleUnlessTheirOutcomeIsUnknown) {
  struct Case {
    const char* name;
    bool available;
    Result<DispatchOutcome> typed;
    const char* code;  // empty: a receipt
    bool marked_after;
  };
  const Case cases[] = {
      {"typed", true, DispatchOutcome{"typed", "credential_submitted", "dispatched"}, "", false},
      {"not available", false, DispatchOutcome{}, "credential_native_unavailable", false},
      {"cancelled entry", true, fail("credential_entry_cancelled"), "credential_entry_cancelled", false},
      {"unknown outcome", true, fail("credential_native_outcome_unknown"), "credential_native_outcome_unknown", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench t;
    t.save(t.login(1, native_app()));
    t.native->available = c.available;
    t.native->typed = [&] { return c.typed; };
    auto prepared = t.broker->prepare_use_target(t.request(1), t.native_target(), 1);
    ASSERT_TRUE(prepared) << prepared.error();
    auto executed = t.execute(1, prepared->handle);
    if (std::string_view(c.code).empty()) {
      ASSERT_TRUE(executed) << executed.error();
      EXPECT_EQ(executed->dispatch_certainty, "dispatched");
    } else {
      ASSERT_FALSE(executed);
      EXPECT_EQ(executed.error(), c.code);
    }
    EXPECT_EQ(t.native->reservations, 1);
    const auto after = t.stored(1);
    EXPECT_EQ(after.data.requires_attention, c.marked_after);
    EXPECT_EQ(after.version, c.marked_after ? 2u : 3u);
  }
}

TEST_F(SavedLogins, UnwiredDeliveriesRefuseAndFillNothing) {
  save(login(1, native_app()));
  auto unwired = make({});
  kelto::testing::TempDir unwired_dir;
  ASSERT_TRUE(unwired->initialize_credential_journals(unwired_dir / "state", unwired_dir / "vault"));
  auto grant = store.mint();
  ASSERT_TRUE(unwired->admit(store.endpoint(), SecretString(grant.wrapping_token)));
  ASSERT_TRUE(unwired->activate());
  ASSERT_TRUE(unwired->attach_capture_coordinator(std::make_shared<Coordinator>()));

  EXPECT_EQ(unwired->eligible_browser_accounts(kOwner, context, "scope-1", "page-1").error(),
            "credential_browser_unavailable");
  EXPECT_EQ(unwired->prepare_saved_sign_in(request(1), context, "scope-1", "page-1").error(),
            "credential_browser_unavailable");
  auto prepared = unwired->prepare_use_target(request(1), native_target(), 1);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(unwired->execute_saved_sign_in(kOwner, ref(1), prepared->handle, false, context).error(),
            "credential_native_unavailable");
  EXPECT_EQ(stored(1).version, 1u);
  EXPECT_TRUE(unwired->shutdown());
}

// The browser side verifies the run against the runtime's run store when it
// arms the task: a run cancelled there after preparation is never filled.
TEST_F(SavedLogins, ARunCancelledInTheRunStoreIsNotFilled) {
  const auto run_store = dir.path() / "data" / run_cancellation::kRunStoreFile;
  std::filesystem::create_directories(run_store.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(run_store.c_str(), &db), SQLITE_OK);
  const auto exec = [&](const std::string& sql) { EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; };
  const auto row = [&](std::string_view status) {
    exec("INSERT OR REPLACE INTO run_records VALUES ('run-7', '" + std::string(status) + "', 3, '" +
         R"({"run_id":"run-7","status":")" + std::string(status) +
         R"(","state_version":3,"profile_id":"profile-1","account_id":"account-1","tenant_id":"tenant-1",)" +
         R"("workspace_id":"workspace-1","chat_id":"chat-1"})" + "')");
  };
  exec("CREATE TABLE run_records (run_id TEXT PRIMARY KEY, status TEXT NOT NULL, state_version INTEGER NOT NULL, "
       "payload_json TEXT NOT NULL)");
  row("running");
  ASSERT_TRUE(broker->run_authority().bind_run_store(dir.path() / "data"));
  browser->arm = [this](const CredentialOwner& owner, std::string_view run_id) -> Result<bool> {
    KELTO_TRY_STATUS(broker->run_authority().verify_run_authority(owner, run_id));
    return true;
  };

  save(login(1));
  ASSERT_TRUE(execute(1, prepare(1)));
  const std::string handle = prepare(1);
  row("cancel_requested");
  EXPECT_EQ(execute(1, handle).error(), "credential_cancelled");
  EXPECT_EQ(browser->fills, 1);
  sqlite3_close(db);
}

TEST(CredentialRunMode, ReadsNamesAndBufferedIndexes) {
  struct Case {
    const char* input;
    uses::RunModeSource source;
    Result<CredentialRunMode> expected;
  };
  using enum uses::RunModeSource;
  const Case cases[] = {
      {R"("guarded")", text, CredentialRunMode::guarded},
      {R"("hitl")", text, CredentialRunMode::hitl},
      {R"({"kelto":null})", text, CredentialRunMode::kelto},
      {R"("Kelto")", text, fail("json_unknown_variant")},
      {"1", text, fail("json_type_invalid")},
      {R"("kelto")", buffered, CredentialRunMode::kelto},
      {"0", buffered, CredentialRunMode::guarded},
      {"2", buffered, CredentialRunMode::kelto},
      {"3", buffered, fail("json_number_out_of_range")},
      {"-1", buffered, fail("json_type_invalid")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input) + (c.source == buffered ? " buffered" : ""));
    auto value = json::parse(c.input).value();
    EXPECT_EQ(uses::read_run_mode(value, c.source), c.expected);
  }
}

}  // namespace
}  // namespace kelto::credentials
