// Edits of a saved login through the broker over the real stand-in secret
// store: a rename written at once, and the update and rebind tickets that
// leave the record alone until their enrollment window completes.

#include <functional>
#include <utility>

#include "prepared_uses_fixture.hpp"
#include "runtime/credentials/enrollment/broker_enrollment.hpp"
#include "saved_login_fixture.hpp"

namespace kelto::credentials {
namespace {

using testing::code_of;
using testing::kRecordId;
using testing::login_record;
using testing::record_owner;

const Destination kElsewhere{WebsiteDestination{"https://other.example", "in_app:profile-1", "flow-2", "/signin"}};

class AccountEdits : public testing::SavedLoginBroker {
 public:
  std::size_t tickets() { return (*broker->state().lock("poisoned"))->enrollments.size(); }
  std::string key() { return records::path(record_owner(), kRecordId).value(); }
  // A Chrome sign-in admitted on the login; its cancel flag.
  run_cancellation::CancelFlag admit_chrome_use() {
    auto flag = run_cancellation::new_cancel_flag();
    broker->chrome_admissions().lock().value()->emplace(key(), flag);
    return flag;
  }
};

TEST_F(AccountEdits, RenameJudgesTheLabelInBytesBeforeAnythingElse) {
  save(login_record(), 0);
  struct Case {
    const char* name;
    std::string label;
    bool accepted;
  };
  std::string three_byte_letters;
  for (int i = 0; i < 27; ++i) three_byte_letters += "\u20AC";  // 81 bytes
  const Case cases[] = {
      {"empty", "", false},
      {"81 bytes", std::string(81, 'l'), false},
      {"27 three-byte characters", three_byte_letters, false},
      {"tab", "Work\tmail", false},
      {"right-to-left override", "mail\u202Ecom", false},
      {"Arabic letter mark", "mail\u061Ccom", false},
      {"C1 control", "mail\u0085com", false},
      {"80 bytes", std::string(80, 'l'), true},
      {"accents and emoji", "Caf\u00E9 cr\u00E8me \U0001F600", true},
  };
  std::uint64_t version = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto renamed = broker->rename_account(record_owner(), kRecordId, version, c.label);
    if (!c.accepted) {
      EXPECT_EQ(code_of(renamed), "credential_label_invalid");
      continue;
    }
    ASSERT_TRUE(renamed) << code_of(renamed);
    EXPECT_EQ(renamed->version, ++version);
    EXPECT_EQ(stored(kRecordId).data.account_label, c.label);
  }
  // The label is refused before the lock or the session is looked at.
  auto idle = CredentialBroker::create(
      CredentialBrokerOptions{.runtime_session_id = "run-2", .session = clock.options(), .hooks = hooks});
  EXPECT_EQ(code_of(idle->rename_account(record_owner(), kRecordId, 1, "")), "credential_label_invalid");
  EXPECT_EQ(code_of(idle->rename_account(record_owner(), kRecordId, 1, "ok")), "credential_vault_session_unavailable");
}

TEST_F(AccountEdits, RenameWritesOverTheSeenVersionAndDropsTheAccountsPreparedUses) {
  save(login_record(), 0);
  save(login_record(), 1);  // version 2
  const std::string other = std::string(63, 'e') + "5";
  {
    const auto lease = [](CredentialOwner owner, std::string account) {
      uses::UseLease lease;
      lease.owner = std::move(owner);
      lease.account_ref = std::move(account);
      return lease;
    };
    CredentialOwner elsewhere = record_owner();
    elsewhere.workspace_id = "workspace-2";
    auto locked = broker->state().lock("poisoned");
    (*locked)->prepared_uses["mine"] = lease(record_owner(), kRecordId);
    (*locked)->prepared_uses["other account"] = lease(record_owner(), other);
    (*locked)->prepared_uses["other owner"] = lease(elsewhere, kRecordId);
  }
  const auto before = stored(kRecordId);

  EXPECT_EQ(code_of(broker->rename_account(record_owner(), kRecordId, 1, "Home mail")), "credential_version_conflict");
  EXPECT_EQ(stored(kRecordId).version, 2u);
  EXPECT_EQ(testing::prepared_uses(*broker), 3u);

  auto renamed = broker->rename_account(record_owner(), kRecordId, 2, "Home mail");
  ASSERT_TRUE(renamed) << code_of(renamed);
  EXPECT_EQ(renamed->version, 3u);
  EXPECT_EQ(renamed->account_label, "Home mail");
  EXPECT_EQ(renamed->account_ref, kRecordId);
  const auto after = stored(kRecordId);
  EXPECT_EQ(after.version, 3u);
  EXPECT_EQ(after.data.account_label, "Home mail");
  EXPECT_NE(after.data.operation_id, before.data.operation_id);
  EXPECT_EQ(after.data.username.reveal(), "alice@example.com");
  auto locked = broker->state().lock("poisoned");
  EXPECT_FALSE((*locked)->prepared_uses.contains("mine"));
  EXPECT_TRUE((*locked)->prepared_uses.contains("other account"));
  EXPECT_TRUE((*locked)->prepared_uses.contains("other owner"));
}

TEST_F(AccountEdits, AnAdmittedChromeUseIsCancelledAndTheEditRefused) {
  save(login_record(), 0);
  using Edit = std::function<std::string(CredentialBroker&)>;
  const std::pair<const char*, Edit> edits[] = {
      {"rename", [](CredentialBroker& b) { return code_of(b.rename_account(record_owner(), kRecordId, 1, "New")); }},
      {"update", [](CredentialBroker& b) { return code_of(b.prepare_update(record_owner(), kRecordId, 1)); }},
  };
  for (const auto& [name, edit] : edits) {
    SCOPED_TRACE(name);
    auto flag = admit_chrome_use();
    EXPECT_EQ(edit(*broker), "credential_use_in_progress");
    EXPECT_TRUE(flag->load());
    broker->chrome_admissions().lock().value()->clear();
  }
  EXPECT_EQ(stored(kRecordId).version, 1u);
  EXPECT_EQ(tickets(), 0u);
}

TEST_F(AccountEdits, UpdateDestroysOlderVersionsFirstAndRefusesWhenTheyStay) {
  CredentialRecord awaiting = login_record();
  save(awaiting, 0);
  awaiting.cleanup_through = 1;
  save(awaiting, 1);  // version 2, version 1 still readable
  ASSERT_TRUE(stored(kRecordId).data.cleanup_pending);

  store.fault("POST", vault::mount_path("destroy", key()), R"({"status":503})");
  EXPECT_EQ(code_of(broker->prepare_update(record_owner(), kRecordId, 2)), "credential_cleanup_pending");
  EXPECT_EQ(tickets(), 0u);

  auto handle = broker->prepare_update(record_owner(), kRecordId, 2);
  ASSERT_TRUE(handle) << code_of(handle);
  EXPECT_FALSE(stored(kRecordId).data.cleanup_pending);
  auto prompt = broker->enrollment_prompt(*handle);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->mode, EntryMode::update_login);
  EXPECT_EQ(prompt->label, "Work mail");
  // Nothing changes in the record until the window completes.
  const auto after = stored(kRecordId);
  EXPECT_EQ(after.version, 2u);
  EXPECT_EQ(after.data.password.reveal(), "correct horse");
}

TEST_F(AccountEdits, RebindReservesAMarkedTicketForTheNewDestination) {
  save(login_record(), 0);
  auto handle = broker->prepare_rebind(record_owner(), kRecordId, 1, kElsewhere);
  ASSERT_TRUE(handle) << code_of(handle);
  auto prompt = broker->enrollment_prompt(*handle);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->mode, EntryMode::approve_destination);
  EXPECT_EQ(prompt->label, "Work mail");
  {
    auto locked = broker->state().lock("poisoned");
    const auto& ticket = (*locked)->enrollments.at(*handle);
    EXPECT_EQ(ticket.destination, kElsewhere);
    EXPECT_EQ(ticket.account, kRecordId);
  }
  EXPECT_EQ(stored(kRecordId).data.destination, login_record().destination);
  EXPECT_EQ(code_of(broker->prepare_rebind(record_owner(), kRecordId, 2, kElsewhere)), "credential_version_conflict");
}

TEST_F(AccountEdits, EachEditIsRefusedWhenTheStateDoesNotAllowIt) {
  save(login_record(), 0);
  using Edit = std::function<std::string(CredentialBroker&)>;
  const std::pair<const char*, Edit> edits[] = {
      {"rename", [](CredentialBroker& b) { return code_of(b.rename_account(record_owner(), kRecordId, 1, "New")); }},
      {"update", [](CredentialBroker& b) { return code_of(b.prepare_update(record_owner(), kRecordId, 1)); }},
      {"rebind",
       [](CredentialBroker& b) { return code_of(b.prepare_rebind(record_owner(), kRecordId, 1, kElsewhere)); }},
  };
  auto idle = CredentialBroker::create(
      CredentialBrokerOptions{.runtime_session_id = "run-2", .session = clock.options(), .hooks = hooks});
  for (const auto& [name, edit] : edits) {
    SCOPED_TRACE(name);
    EXPECT_EQ(edit(*idle), "credential_vault_session_unavailable");
    purge_profile("profile-1");
    EXPECT_EQ(edit(*broker), "credential_profile_revoked");
    end_purges();
  }

  // Sixteen pending tickets: neither an update nor a rebind adds one.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(broker->prepare_enrollment(record_owner(), kElsewhere, "Other"));
  EXPECT_EQ(edits[1].second(*broker), "credential_enrollment_busy");
  EXPECT_EQ(edits[2].second(*broker), "credential_enrollment_busy");
  EXPECT_EQ(tickets(), 16u);
  EXPECT_EQ(stored(kRecordId).version, 1u);
}

}  // namespace
}  // namespace kelto::credentials
