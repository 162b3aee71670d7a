// Protected reveal over the real stand-in secret store: the tickets'
// limits, the three eligibility checks (preparation, taking, reading), the
// device-owner prompt through a scripted platform, and the reveal alert of
// the headless shell closed by its button, its flag or its time.

#include "runtime/credentials/reveal/protected_action.hpp"

#include <thread>

#include "kelto_test_support/scripted_device_owner_auth.hpp"
#include "runtime/credentials/enrollment/broker_enrollment.hpp"
#include "saved_login_fixture.hpp"

namespace kelto::credentials {
namespace {

using namespace std::chrono_literals;
using kelto::testing::ScriptedDeviceOwnerAuth;
using testing::code_of;
using testing::login_record;
using testing::record_owner;

constexpr auto kReveal = DeviceAction::reveal_password;

class Reveal : public testing::SavedLoginBroker {
 public:
  void SetUp() override {
    SavedLoginBroker::SetUp();
    save(login_record(), 0);
  }
  std::string prepare() {
    auto handle = broker->prepare_protected_action(record_owner(), testing::kRecordId, 1, kReveal);
    EXPECT_TRUE(handle) << code_of(handle);
    return handle.value_or("");
  }
  std::size_t tickets() { return (*broker->state().lock("poisoned"))->protected_actions.size(); }
  // The prompt as a worker thread sees it: never the main thread.
  DeviceAuthenticator authenticator(ScriptedDeviceOwnerAuth::Script script = {},
                                    std::chrono::milliseconds authorization = 15s) {
    device_auth::Limits limits;
    limits.authorization = authorization;
    return DeviceAuthenticator(std::make_shared<ScriptedDeviceOwnerAuth>(script), [] { return false; }, limits);
  }
};

TEST_F(Reveal, TheSavedPasswordReachesOnlyTheAlert) {
  auto shell = testing::headless_shell();
  auto windows = platform::shell_credential_windows(shell);
  std::string seen;
  shell->script_credential_reveal({.wait_for_close = false, .seen = [&](const SecretString& s) {
                                     seen = std::string(s.reveal());
                                   }});

  auto taken = broker->take_protected_action(prepare());
  ASSERT_TRUE(taken) << code_of(taken);
  EXPECT_EQ(taken->request().label(), "Work mail");
  auto authenticated = std::move(*taken).authenticate(authenticator());
  ASSERT_TRUE(authenticated) << code_of(authenticated);
  auto revealed = std::move(*authenticated).finish_reveal(*broker);
  ASSERT_TRUE(revealed) << code_of(revealed);
  EXPECT_EQ(revealed->password.reveal(), "correct horse");
  EXPECT_TRUE(reveal::present_revealed_password(*windows, std::move(*revealed)));
  EXPECT_EQ(seen, "correct horse");

  const auto shown = shell->credential_windows().at(0);
  EXPECT_EQ(shown.title, "Saved password");
  EXPECT_EQ(shown.explanation, "Visible briefly on this device. Close this window when done.");
  EXPECT_EQ(shown.action_label, "Done");
}

TEST_F(Reveal, PreparationAndTakingRefuse) {
  EXPECT_EQ(code_of(broker->prepare_protected_action(record_owner(), testing::kRecordId, 1,
                                                     DeviceAction::copy_password)),
            "credential_device_auth_copy_unavailable");
  EXPECT_EQ(code_of(broker->prepare_protected_action(record_owner(), testing::kRecordId, 0, kReveal)),
            "credential_request_invalid");
  EXPECT_EQ(code_of(broker->prepare_protected_action(record_owner(), std::string(64, 'A'), 1, kReveal)),
            "credential_request_invalid");
  EXPECT_EQ(code_of(broker->prepare_protected_action(record_owner(), testing::kRecordId, 2, kReveal)),
            "credential_version_conflict");
  EXPECT_EQ(tickets(), 0u);

  const std::string handle = prepare();
  EXPECT_TRUE(broker->take_protected_action(handle));
  EXPECT_EQ(code_of(broker->take_protected_action(handle)), "credential_device_auth_expired") << "single use";
  EXPECT_EQ(code_of(broker->take_protected_action(std::string(64, '0'))), "credential_device_auth_expired");
  EXPECT_EQ(code_of(broker->take_protected_action("ticket")), "credential_request_invalid");
  EXPECT_EQ(code_of(broker->take_protected_action(std::string(64, 'F'))), "credential_request_invalid");
}

TEST_F(Reveal, SixteenLiveTicketsForSixtySecondsEach) {
  std::vector<std::string> handles;
  for (int i = 0; i < 16; ++i) handles.push_back(prepare());
  EXPECT_EQ(code_of(broker->prepare_protected_action(record_owner(), testing::kRecordId, 1, kReveal)),
            "credential_busy");
  clock.advance(60s);
  EXPECT_EQ(code_of(broker->take_protected_action(handles.front())), "credential_device_auth_expired");
  prepare();
  EXPECT_EQ(tickets(), 1u) << "the expired tickets were pruned";
}

TEST_F(Reveal, TakingChecksTheAccountAgain) {
  struct Case {
    const char* name;
    std::function<void(Reveal&, const CredentialRecord&)> meanwhile;
    const char* code;
  };
  const Case cases[] = {
      {"saved again", [](Reveal& t, const CredentialRecord& r) { t.save(r, 1); }, "credential_version_conflict"},
      {"revoked", [](Reveal& t, const CredentialRecord& r) { t.revoke_path(r.credential_id); }, "credential_revoked"},
      {"profile purged", [](Reveal& t, const CredentialRecord&) { t.purge_profile("profile-1"); },
       "credential_profile_revoked"},
  };
  char id = '0';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CredentialRecord record = login_record(std::string(63, 'c') + id++);
    save(record, 0);
    auto handle = broker->prepare_protected_action(record_owner(), record.credential_id, 1, kReveal);
    ASSERT_TRUE(handle);
    c.meanwhile(*this, record);
    EXPECT_EQ(code_of(broker->take_protected_action(*handle)), c.code);
    EXPECT_EQ(code_of(broker->take_protected_action(*handle)), "credential_device_auth_expired") << "consumed";
    end_purges();
  }
}

TEST_F(Reveal, OnlyAnEligibleRecordAtTheNamedVersionIsRevealed) {
  struct Case {
    const char* name;
    std::function<void(CredentialRecord&)> change;
  };
  const Case cases[] = {
      {"disabled", [](CredentialRecord& r) { r.enabled = false; }},
      {"needs attention", [](CredentialRecord& r) { r.requires_attention = true; }},
      {"rotating", [](CredentialRecord& r) { r.rotation = testing::rotation(); }},
      {"awaiting clean-up", [](CredentialRecord& r) { r.cleanup_through = 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = login_record();
    c.change(record);
    const std::uint64_t version = save(record, stored(testing::kRecordId).version);
    EXPECT_EQ(code_of(broker->prepare_protected_action(record_owner(), testing::kRecordId, version, kReveal)),
              "credential_account_ineligible");
  }
}

TEST_F(Reveal, AFlagSetAtAnyStageStopsTheReveal) {
  // Invalidation reaches a ticket still in the table and, through the
  // management requests, one already taken.
  const std::string waiting = prepare();
  auto taken = broker->take_protected_action(prepare());
  ASSERT_TRUE(taken);
  const auto flag = taken->cancelled();
  ASSERT_TRUE(broker->invalidate_enrollments());
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(tickets(), 0u);
  EXPECT_EQ(code_of(broker->take_protected_action(waiting)), "credential_device_auth_expired");
  EXPECT_EQ(code_of(std::move(*taken).authenticate(authenticator())), "credential_device_auth_cancelled");

  // Cancelled after the prompt: the password is not read.
  auto second = broker->take_protected_action(prepare());
  ASSERT_TRUE(second);
  auto second_flag = second->cancelled();
  auto authenticated = std::move(*second).authenticate(authenticator());
  ASSERT_TRUE(authenticated);
  second_flag->store(true);
  EXPECT_EQ(code_of(std::move(*authenticated).finish_reveal(*broker)), "credential_device_auth_cancelled");
}

TEST_F(Reveal, TheAlertHonoursTheAuthorizationsExpiryAndTheFlag) {
  auto shell = testing::headless_shell();
  auto windows = platform::shell_credential_windows(shell);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const auto now = std::chrono::steady_clock::now();

  // The authorization ran out before the alert could open.
  EXPECT_EQ(code_of(reveal::present_revealed_password(*windows, {SecretString("pw"), flag, now})),
            "credential_device_auth_expired");
  EXPECT_TRUE(shell->credential_windows().empty());

  // Left open, it closes itself at the expiry.
  shell->script_credential_reveal({.wait_for_close = true, .seen = {}});
  const auto opened = std::chrono::steady_clock::now();
  EXPECT_TRUE(reveal::present_revealed_password(*windows, {SecretString("pw"), flag, opened + 200ms}));
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 200ms);

  // Closed by its flag.
  shell->script_credential_reveal({.wait_for_close = true, .seen = {}});
  std::jthread cancel([flag] {
    std::this_thread::sleep_for(100ms);
    flag->store(true);
  });
  EXPECT_EQ(code_of(reveal::present_revealed_password(
                *windows, {SecretString("pw"), flag, std::chrono::steady_clock::now() + 10s})),
            "credential_device_auth_cancelled");

  // A prompt passed and then left past its 15 seconds is refused on use.
  auto taken = broker->take_protected_action(prepare());
  ASSERT_TRUE(taken);
  auto authenticated = std::move(*taken).authenticate(authenticator({}, 1ms));
  ASSERT_TRUE(authenticated);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(code_of(std::move(*authenticated).finish_reveal(*broker)), "credential_device_auth_expired");
}

TEST_F(Reveal, WithoutAPromptTheRevealIsUnavailable) {
  auto taken = broker->take_protected_action(prepare());
  ASSERT_TRUE(taken);
  EXPECT_EQ(code_of(std::move(*taken).authenticate(authenticator({.can_evaluate = false}))),
            "credential_device_auth_unavailable");
}

}  // namespace
}  // namespace kelto::credentials
