// Enrollment tickets in the broker over the real stand-in secret store:
// preparation's checks, the 16-ticket limit and the 900 seconds, the
// prompt's mode, completion of a new login and of an update (with the old
// versions destroyed) through the headless shell's entry window, and every
// way a ticket is cancelled.

#include "runtime/credentials/enrollment/broker_enrollment.hpp"

#include "runtime/credentials/enrollment/native_entry.hpp"
#include "saved_login_fixture.hpp"

namespace kelto::credentials {
namespace {

using namespace std::chrono_literals;
using testing::code_of;
using testing::login_record;
using testing::record_owner;

const Destination kWebsite{WebsiteDestination{"https://example.com", "in_app:profile-1", "flow-1", "/login"}};

SecretPair pair(std::string_view username, std::string_view password) {
  return SecretPair::make(SecretString(username), SecretString(password)).value();
}

class Enrollment : public testing::SavedLoginBroker {
 public:
  std::string prepare(std::optional<enrollment::ExistingAccount> account = {}) {
    auto handle = broker->prepare_enrollment(record_owner(), kWebsite, "Work mail", std::move(account));
    EXPECT_TRUE(handle) << code_of(handle);
    return handle.value_or("");
  }
  std::size_t tickets() { return (*broker->state().lock("poisoned"))->enrollments.size(); }

  std::string last_;
};

TEST(EnrollmentPresentation, EachDestinationKindShowsItsLine) {
  struct Case {
    Destination destination;
    std::string shown;
  };
  const Case cases[] = {
      {Destination{GoogleDestination{"in_app:profile-1", 1}}, "https://accounts.google.com; Google sign-in"},
      {kWebsite, "https://example.com/login"},
      {Destination{ImportedWebsiteDestination{"https://example.com:8443", "in_app:profile-1"}},
       "https://example.com:8443"},
      {Destination{NativeAppDestination{"macos:com.example.mail", std::nullopt, "flow-1"}}, "macos:com.example.mail"},
  };
  for (const auto& c : cases) EXPECT_EQ(enrollment::presentation(c.destination), c.shown);
  EXPECT_EQ(enrollment::presentation(cases[0].destination).size(), 43u);
}

TEST_F(Enrollment, PreparationRefusesInItsOrder) {
  CredentialRecord rotating = login_record(std::string(63, 'e') + "5");
  rotating.rotation = testing::rotation();
  save(rotating, 0);
  CredentialRecord awaiting = login_record(std::string(63, 'f') + "6");
  save(awaiting, 0);
  awaiting.cleanup_through = 1;
  save(awaiting, 1);
  const std::string revoked = std::string(63, 'd') + "4";
  const CredentialOwner purged{"profile-9", "account-1", "tenant-1", "workspace-1"};
  (*broker->state().lock("poisoned"))->revoked_paths.insert(records::path(purged, revoked).value());
  save(login_record(), 0);
  save(login_record(), 1);  // version 2
  purge_profile("profile-9");

  struct Case {
    const char* name;
    CredentialOwner owner;
    Destination destination;
    std::string label;
    std::optional<enrollment::ExistingAccount> account;
    const char* code;  // empty: prepared
  };
  const Case cases[] = {
      {"longest label", record_owner(), kWebsite, std::string(80, 'l'), {}, ""},
      {"label one byte too long", record_owner(), kWebsite, std::string(81, 'l'), {}, "credential_label_invalid"},
      {"empty label", record_owner(), kWebsite, "", {}, "credential_label_invalid"},
      {"label with override", record_owner(), kWebsite, "mail\u202Ecom", {}, "credential_label_invalid"},
      {"bad owner first", CredentialOwner{" p", "a", "t", "w"}, Destination{}, "", {}, "credential_owner_invalid"},
      {"bad destination", record_owner(),
       Destination{WebsiteDestination{"http://example.com", "in_app:profile-1", "flow-1", "/login"}}, "Work mail",
       {}, "credential_destination_invalid"},
      {"revoked before the profile", purged, kWebsite, "Work mail", enrollment::ExistingAccount{revoked, 1},
       "credential_revoked"},
      {"profile under purge", purged, kWebsite, "Work mail", {}, "credential_profile_revoked"},
      {"update at the stored version", record_owner(), kWebsite, "Work mail",
       enrollment::ExistingAccount{testing::kRecordId, 2}, ""},
      {"update one version behind", record_owner(), kWebsite, "Work mail",
       enrollment::ExistingAccount{testing::kRecordId, 1}, "credential_version_conflict"},
      {"update of a rotating login", record_owner(), kWebsite, "Work mail",
       enrollment::ExistingAccount{rotating.credential_id, 1}, "credential_version_conflict"},
      {"update awaiting clean-up", record_owner(), kWebsite, "Work mail",
       enrollment::ExistingAccount{awaiting.credential_id, 2}, "credential_cleanup_pending"},
      {"update of a missing login", record_owner(), kWebsite, "Work mail",
       enrollment::ExistingAccount{std::string(64, '9'), 1}, "credential_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = broker->prepare_enrollment(c.owner, c.destination, c.label, c.account);
    EXPECT_EQ(code_of(handle), c.code);
  }
  EXPECT_EQ(tickets(), 2u);

  auto idle = CredentialBroker::create(
      CredentialBrokerOptions{.runtime_session_id = "run-2", .session = clock.options(), .hooks = hooks});
  EXPECT_EQ(code_of(idle->prepare_enrollment(record_owner(), kWebsite, "Work mail")),
            "credential_vault_session_unavailable");
}

TEST_F(Enrollment, SixteenLiveTicketsAtMostUntilTheirNineHundredSecondsPass) {
  std::vector<std::string> handles;
  for (int i = 0; i < 16; ++i) handles.push_back(prepare());
  EXPECT_EQ(code_of(broker->prepare_enrollment(record_owner(), kWebsite, "Work mail")), "credential_enrollment_busy");
  auto first_flag = broker->enrollment_cancellation(handles.front()).value();

  clock.advance(899s);
  EXPECT_TRUE(broker->enrollment_prompt(handles.front()));
  clock.advance(1s);
  EXPECT_EQ(code_of(broker->enrollment_prompt(handles.front())), "credential_enrollment_expired");
  EXPECT_EQ(code_of(broker->enrollment_cancellation(handles.front())), "credential_enrollment_expired");
  EXPECT_FALSE(first_flag->load()) << "a stale ticket stays until pruned";
  EXPECT_EQ(code_of(broker->complete_enrollment(handles.back(), pair("alice", "pw"))), "credential_enrollment_expired");

  const std::string fresh = prepare();
  EXPECT_TRUE(first_flag->load()) << "pruning closes the stale ticket's window";
  EXPECT_EQ(tickets(), 1u);
  EXPECT_EQ(std::find(handles.begin(), handles.end(), fresh), handles.end()) << "handles are never reused";
}

TEST_F(Enrollment, ThePromptNamesTheModeAndTheBrowserFlowMayRewordIt) {
  save(login_record(), 0);
  const std::string fresh = prepare();
  const std::string update = prepare(enrollment::ExistingAccount{testing::kRecordId, 1});
  const std::string rebind = prepare(enrollment::ExistingAccount{testing::kRecordId, 1});
  ASSERT_TRUE(broker->set_enrollment_rebind(rebind));
  ASSERT_TRUE(broker->set_browser_enrollment_presentation(fresh, "example.com sign-in page"));

  struct Case {
    std::string handle;
    EntryMode mode;
    std::string presentation;
  };
  const Case cases[] = {
      {fresh, EntryMode::save_login, "example.com sign-in page"},
      {update, EntryMode::update_login, "https://example.com/login"},
      {rebind, EntryMode::approve_destination, "https://example.com/login"},
  };
  for (const auto& c : cases) {
    auto prompt = broker->enrollment_prompt(c.handle);
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->mode, c.mode);
    EXPECT_EQ(prompt->presentation, c.presentation);
    EXPECT_EQ(prompt->label, "Work mail");
    EXPECT_FALSE(prompt->generate);
  }
  const std::string unknown(64, '0');
  EXPECT_EQ(code_of(broker->enrollment_prompt(unknown)), "credential_enrollment_expired");
  EXPECT_EQ(code_of(broker->set_enrollment_rebind(unknown)), "credential_enrollment_expired");
  EXPECT_EQ(code_of(broker->set_browser_enrollment_presentation(unknown, "x")), "credential_enrollment_expired");
}

// The enroll command's order: flag, prompt, guard, the entry window, then
// completion with what was typed.
TEST_F(Enrollment, ANewLoginTypedIntoTheEntryWindowIsSavedAtVersionOne) {
  auto shell = testing::headless_shell();
  auto windows = platform::shell_credential_windows(shell);
  const std::string handle = prepare();
  shell->script_credential_entry({{shell::TypedDetails{SecretString("alice@example.com"), SecretString("pw 1")}}});

  auto flag = broker->enrollment_cancellation(handle).value();
  auto prompt = broker->enrollment_prompt(handle).value();
  auto guard = broker->protect_entry();
  ASSERT_TRUE(guard);
  auto typed = enrollment::collect_native_credentials(*windows, prompt, flag);
  ASSERT_TRUE(typed && *typed);
  auto summary = broker->complete_enrollment(handle, std::move(**typed));
  ASSERT_TRUE(summary) << code_of(summary);
  EXPECT_EQ(summary->version, 1u);
  EXPECT_EQ(summary->account_label, "Work mail");
  EXPECT_EQ(shell->credential_windows().at(0).title, "Save a login in KELTO");

  const auto saved = stored(summary->account_ref);
  EXPECT_EQ(saved.version, 1u);
  EXPECT_EQ(saved.data.username.reveal(), "alice@example.com");
  EXPECT_EQ(saved.data.password.reveal(), "pw 1");
  EXPECT_EQ(saved.data.destination, kWebsite);
  EXPECT_EQ(saved.data.binding_revision, 1u);
  EXPECT_EQ(saved.data.cleanup_through, std::nullopt);
  EXPECT_TRUE(saved.data.enabled);
  // Consumed: a second completion finds nothing.
  EXPECT_EQ(code_of(broker->complete_enrollment(handle, pair("a", "b"))), "credential_enrollment_expired");
  EXPECT_EQ(tickets(), 0u);
}

TEST_F(Enrollment, AnUpdateWritesTheNextVersionAndDestroysTheOlderOnes) {
  for (std::uint64_t v = 0; v < 7; ++v) save(login_record(), v);
  {
    // A prepared use of the account must not fill the old secret later.
    auto locked = broker->state().lock("poisoned");
    uses::UseLease lease;
    lease.owner = record_owner();
    lease.account_ref = testing::kRecordId;
    (*locked)->prepared_uses.emplace(std::string(64, '7'), std::move(lease));
  }
  const std::string handle = prepare(enrollment::ExistingAccount{testing::kRecordId, 7});
  auto summary = broker->complete_enrollment(handle, pair("alice@example.com", "new horse"));
  ASSERT_TRUE(summary) << code_of(summary);
  EXPECT_EQ(summary->version, 8u);

  const auto saved = stored(testing::kRecordId);
  EXPECT_EQ(saved.version, 8u);
  EXPECT_EQ(saved.data.password.reveal(), "new horse");
  EXPECT_EQ(saved.data.cleanup_through, 7u);
  EXPECT_FALSE(saved.data.cleanup_pending) << "versions 1 to 7 are destroyed";
  EXPECT_EQ(saved.data.binding_revision, 2u);
  EXPECT_EQ(saved.data.generation, 2u);
  EXPECT_NE(saved.data.operation_id, testing::kOperationId);
  EXPECT_TRUE((*broker->state().lock("poisoned"))->prepared_uses.empty());
}

TEST_F(Enrollment, CompletionChecksAgainWhatChangedSincePreparation) {
  struct Case {
    const char* name;
    std::function<void(Enrollment&, const CredentialRecord&)> meanwhile;
    const char* code;
  };
  const Case cases[] = {
      {"the record was saved again", [](Enrollment& t, const CredentialRecord& r) { t.save(r, 1); },
       "credential_version_conflict"},
      {"the account was revoked",
       [](Enrollment& t, const CredentialRecord& r) { t.revoke_path(r.credential_id); }, "credential_revoked"},
      {"the profile is being purged",
       [](Enrollment& t, const CredentialRecord&) { t.purge_profile("profile-1"); },
       "credential_profile_revoked"},
      {"the ticket was cancelled",
       [](Enrollment& t, const CredentialRecord&) {
         auto locked = t.broker->state().lock("poisoned");
         for (auto& [handle, ticket] : (*locked)->enrollments) ticket.cancelled->store(true);
       },
       "credential_enrollment_expired"},
  };
  char id = '0';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CredentialRecord record = login_record(std::string(63, 'c') + id++);
    save(record, 0);
    const std::string handle = prepare(enrollment::ExistingAccount{record.credential_id, 1});
    c.meanwhile(*this, record);
    EXPECT_EQ(code_of(broker->complete_enrollment(handle, pair("alice", "pw"))), c.code);
    EXPECT_EQ(tickets(), 0u) << "consumed whatever happened";
    end_purges();
  }
}

TEST_F(Enrollment, EveryWayOutOfTheSessionClosesThePendingTickets) {
  struct Case {
    const char* name;
    std::function<Status(Enrollment&)> end;
  };
  const Case cases[] = {
      {"cancel one", [](Enrollment& t) { return t.broker->cancel_enrollment(t.last_); }},
      {"invalidate", [](Enrollment& t) { return t.broker->invalidate_enrollments(); }},
      {"another session activated",
       [](Enrollment& t) {
         EXPECT_TRUE(t.broker->admit(t.store.endpoint(), SecretString(t.store.mint().wrapping_token)));
         return t.broker->activate();
       }},
      {"discard", [](Enrollment& t) { return t.broker->discard(); }},
      {"shut-down", [](Enrollment& t) { return t.broker->shutdown(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    last_ = prepare();
    auto flag = broker->enrollment_cancellation(last_).value();
    EXPECT_TRUE(c.end(*this));
    EXPECT_TRUE(flag->load());
    EXPECT_EQ(tickets(), 0u);
  }
  // An unknown handle is not an error.
  EXPECT_TRUE(broker->cancel_enrollment(std::string(64, '0')));
}

TEST_F(Enrollment, ACancelledTicketOpensNoWindow) {
  auto shell = testing::headless_shell();
  auto windows = platform::shell_credential_windows(shell);
  const std::string handle = prepare();
  auto flag = broker->enrollment_cancellation(handle).value();
  auto prompt = broker->enrollment_prompt(handle).value();
  shell->script_credential_entry({{shell::TypedDetails{SecretString("alice"), SecretString("pw")}}});
  ASSERT_TRUE(broker->cancel_enrollment(handle));
  EXPECT_EQ(code_of(enrollment::collect_native_credentials(*windows, prompt, flag)), "credential_entry_cancelled");
  EXPECT_TRUE(shell->credential_windows().empty());
}

}  // namespace
}  // namespace kelto::credentials
