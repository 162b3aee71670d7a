// The credential journals of a session: opened once at its start before any
// secret-store session, the logins with recorded work fenced from then on,
// the recorded work re-applied at every activation, and the lifecycle
// status of a login as account recovery asks for it. Over the real journal
// folders and the stand-in secret store.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "credential_record_fixture.hpp"
#include "journal_roots.hpp"
#include "lifecycle_fixture.hpp"
#include "recording_hooks.hpp"
#include "runtime/credentials/broker/credential_broker.hpp"
#include "runtime/credentials/exposure/catalog.hpp"
#include "runtime/credentials/lifecycle/journals.hpp"
#include "runtime/credentials/records/records.hpp"
#include "standin.hpp"

namespace kelto::credentials {
namespace {

namespace fs = std::filesystem;
using lifecycle::Action;
using lifecycle::LifecycleReceipt;
using lifecycle::RevocationIntent;
using lifecycle::RevocationStore;
using lifecycle::testing::code;
using testing::login_record;
using testing::record_owner;

constexpr std::string_view kStorage = "credential_revocation_storage_unavailable";

std::string reference(char last) { return std::string(63, '0') + last; }
std::string reference(unsigned n) {
  char text[65];
  std::snprintf(text, sizeof text, "%064x", n);
  return text;
}

std::string path_of(const std::string& account) { return records::path(record_owner(), account).value(); }

class Journals : public ::testing::Test {
 protected:
  std::shared_ptr<CredentialBroker> make() {
    return CredentialBroker::create(CredentialBrokerOptions{.runtime_session_id = "run-1",
                                                            .session = {},
                                                            .renewal_interval = std::chrono::hours(1),
                                                            .hooks = hooks,
                                                            .exposure_registry = roots.registry});
  }
  Status activate(CredentialBroker& broker) {
    KELTO_TRY_STATUS(broker.admit(store.endpoint(), SecretString(store.mint().wrapping_token)));
    return broker.activate();
  }
  // Writes versions 1..`versions` of the login's record, the last one as
  // `last` makes it.
  void save(const std::string& account, std::uint64_t versions,
            const std::function<void(CredentialRecord&)>& last = [](CredentialRecord&) {}) {
    for (std::uint64_t v = 0; v < versions; ++v) {
      auto record = login_record(account);
      record.generation = v + 1;
      if (v + 1 == versions) last(record);
      ASSERT_TRUE(records::save_verified(writer, record, v));
    }
  }
  // Journals an intent as an earlier session would have, before this one
  // starts.
  RevocationIntent journal(const std::string& account, std::uint64_t version, Action action,
                           bool phone = false) {
    auto recorded = RevocationIntent::create(record_owner(), account, version, action, false).value();
    auto earlier = RevocationStore::open(roots.state()).value();
    if (phone) {
      recorded.mobile_request_digest = recorded.operation_id;
      EXPECT_TRUE(earlier.receipts(lifecycle::ReceiptFamily::password)
                      .accept_kind(lifecycle::testing::row_for(recorded), "password"));
    }
    EXPECT_TRUE(earlier.persist(recorded));
    return recorded;
  }
  static bool has_journals(CredentialBroker& broker) { return (*broker.state().lock("x"))->journals.has_value(); }

  testing::StandIn store;
  vault::VaultSession writer = store.open_session();
  testing::JournalRoots roots;
  std::shared_ptr<testing::RecordingHooks> hooks = std::make_shared<testing::RecordingHooks>();
};

// Nothing is opened, and the broker stays without journals, when a root is
// unusable or a journal holds something foreign.
TEST_F(Journals, UnusableRootsAndForeignFilesRefuseTheOpening) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& state, const fs::path& exposure)> arrange;
    fs::path state;
    fs::path exposure;
    std::string_view code;
  };
  const fs::path base = roots.dir.path();
  const auto nothing = [](const fs::path&, const fs::path&) {};
  const Case cases[] = {
      {"relative state root", nothing, "state", base / "vault", kStorage},
      {"relative exposure root", nothing, base / "state", "vault", kStorage},
      {"dot-dot", nothing, base / "state" / ".." / "state", base / "vault", kStorage},
      {"state root linked",
       [&](const fs::path& state, const fs::path&) {
         fs::create_directories(base / "real");
         fs::create_symlink(base / "real", state);
       },
       base / "linked", base / "vault", kStorage},
      {"exposure root a file",
       [](const fs::path&, const fs::path& exposure) { std::ofstream(exposure) << "x"; }, base / "state",
       base / "file", kStorage},
      {"foreign file among revocations",
       [](const fs::path& state, const fs::path&) {
         fs::create_directories(state / "credentials" / "revocations");
         std::ofstream(state / "credentials" / "revocations" / "notes.txt") << "x";
       },
       base / "state-2", base / "vault-2", kStorage},
      {"foreign file among exposures",
       [](const fs::path&, const fs::path& exposure) {
         fs::create_directories(exposure / "credentials" / "exposure-recovery");
         std::ofstream(exposure / "credentials" / "exposure-recovery" / "notes.txt") << "x";
       },
       base / "state-3", base / "vault-3", exposure::kExposureStorageUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(c.state, c.exposure);
    auto broker = make();
    EXPECT_EQ(code(broker->initialize_credential_journals(c.state, c.exposure)), c.code);
    EXPECT_FALSE(has_journals(*broker));
  }
}

// Missing roots are created privately; a second opening, or one after a
// session was activated, is refused and leaves the open journals as they
// are.
TEST_F(Journals, OpenOnceAndOnlyBeforeASession) {
  const auto revoked = journal(reference('1'), 1, Action::revoke);
  fs::remove_all(roots.exposure());
  auto broker = make();
  ASSERT_TRUE(roots.open(*broker));
  for (const char* folder : {"revocations", "profile-purges", "mobile-delete-receipts",
                             "mobile-contact-delete-receipts", "mobile-structured-delete-receipts"}) {
    EXPECT_TRUE(fs::is_directory(roots.state() / "credentials" / folder)) << folder;
  }
  EXPECT_TRUE(fs::is_directory(roots.exposure() / exposure::kExposureJournalFolder));
  EXPECT_EQ(fs::status(roots.state() / "credentials").permissions() & fs::perms::all, fs::perms::owner_all);

  const auto opened = [&] { return &*(*broker->state().lock("x"))->journals; };
  const RevocationStore* first = opened();
  EXPECT_EQ(code(roots.open(*broker)), kStorage);
  EXPECT_EQ(opened(), first);
  EXPECT_EQ(first->intents().size(), 1u);

  // A broker whose session is active refuses, and stays without journals.
  auto late = CredentialBroker::create(CredentialBrokerOptions{
      .runtime_session_id = "run-2", .session = {}, .hooks = hooks, .exposure_registry = roots.registry});
  (*late->state().lock("x"))->session = store.open_session();
  EXPECT_EQ(code(roots.open(*late)), kStorage);
  EXPECT_FALSE(has_journals(*late));
  EXPECT_TRUE((*broker->state().lock("x"))->revoked_paths.contains(revoked.account_path()));
}

// Before any secret-store session exists, a login with recorded work is
// fenced and account recovery sees its pending change.
TEST_F(Journals, RecordedWorkIsFencedFromTheStart) {
  const auto revoked = journal(reference('1'), 3, Action::revoke);
  auto broker = make();
  ASSERT_TRUE(roots.open(*broker));
  {
    auto state = broker->state().lock("x").value();
    EXPECT_TRUE(state->revoked_paths.contains(path_of(reference('1'))));
    EXPECT_FALSE(state->revoked_paths.contains(path_of(reference('2'))));
    const auto pending = lifecycle::pending_receipts(*state, record_owner());
    ASSERT_TRUE(pending);
    EXPECT_EQ(*pending, (std::vector<LifecycleReceipt>{{reference('1'), revoked.operation_id, "revocation_pending",
                                                        "credential_revocation_pending", std::nullopt}}));
  }

  EXPECT_EQ(broker->recovery_status(record_owner(), reference('1'), 3),
            (LifecycleReceipt{reference('1'), revoked.operation_id, "revocation_pending",
                              "credential_vault_session_unavailable", std::nullopt}));
  EXPECT_EQ(code(broker->recovery_status(record_owner(), reference('1'), 4)), "credential_version_conflict");
  EXPECT_EQ(code(broker->recovery_status(record_owner(), reference('2'), 3)),
            "credential_vault_session_unavailable");
  EXPECT_EQ(code(broker->recovery_status(record_owner(), "not-a-reference", 3)), "credential_reference_invalid");
  EXPECT_EQ(code(make()->recovery_status(record_owner(), reference('1'), 3)), kStorage);
}

TEST_F(Journals, RecoveryStatusOfALogin) {
  auto broker = make();
  ASSERT_TRUE(roots.open(*broker));
  ASSERT_TRUE(activate(*broker));
  const std::string head_op = std::string(64, '5');
  struct Case {
    std::string name;
    std::function<void(CredentialRecord&)> record;
    std::uint64_t versions = 1;
    bool fenced = false;
    // A head recorded for the login: its action, expected version, whether
    // the record already carries its operation.
    std::optional<std::pair<Action, std::uint64_t>> head;
    bool head_in_record = false;
    std::uint64_t asked = 1;
    LifecycleReceipt expected;  // account and operation filled in below
  };
  const auto plain = [](CredentialRecord&) {};
  const std::vector<Case> cases = {
      {"ready", plain, 1, false, {}, false, 1, {{}, {}, "ready", "credential_ready", 1}},
      {"attention", [](CredentialRecord& r) { r.requires_attention = true; }, 1, false, {}, false, 1,
       {{}, {}, "needs_attention", "credential_requires_attention", 1}},
      {"disabled", [](CredentialRecord& r) { r.enabled = false; }, 1, false, {}, false, 1,
       {{}, {}, "revoked", "credential_revoked", 1}},
      {"fenced", plain, 1, true, {}, false, 1, {{}, {}, "revoked", "credential_revoked", 1}},
      {"cleanup", [](CredentialRecord& r) { r.cleanup_through = 1; }, 2, true, {}, false, 2,
       {{}, {}, "cleanup_pending", "credential_cleanup_pending", 2}},
      {"rotation", [](CredentialRecord& r) { r.rotation = testing::rotation(); }, 1, true, {}, false, 1,
       {{}, testing::kTransactionId, "needs_reconciliation", "credential_rotation_needs_reconciliation", 1}},
      {"other version", plain, 2, false, {}, false, 1, {}},
      {"pending head", plain, 1, false, std::pair{Action::revoke, 1}, false, 1,
       {{}, {}, "revocation_pending", "credential_revocation_pending", 1}},
      {"head already written", [](CredentialRecord& r) { r.enabled = false; }, 2, false,
       std::pair{Action::revoke, 1}, true, 2, {{}, {}, "revocation_pending", "credential_revocation_pending", 2}},
      {"head of another version", plain, 2, false, std::pair{Action::remove, 1}, false, 2,
       {{}, {}, "needs_review", "credential_version_conflict", 2}},
      {"deletion meets a rotation", [](CredentialRecord& r) { r.rotation = testing::rotation(); }, 1, false,
       std::pair{Action::remove, 1}, false, 1,
       {{}, {}, "needs_confirmation", "credential_rotation_forget_confirmation_required", 1}},
  };
  unsigned next = 0x10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string account = reference(next++);
    std::optional<RevocationIntent> head;
    if (c.head) {
      head = RevocationIntent::create(record_owner(), account, c.head->second, c.head->first, false).value();
    }
    save(account, c.versions, [&](CredentialRecord& r) {
      c.record(r);
      if (c.head_in_record) r.operation_id = head->operation_id;
    });
    {
      auto state = broker->state().lock("x").value();
      if (c.fenced) state->revoked_paths.insert(path_of(account));
      if (head) {
        ASSERT_TRUE(state->journals->persist(*head));
      }
    }
    auto status = broker->recovery_status(record_owner(), account, c.asked);
    if (c.expected.status.empty()) {
      EXPECT_EQ(code(status), "credential_version_conflict");
      continue;
    }
    ASSERT_TRUE(status) << status.error();
    auto expected = c.expected;
    expected.account_ref = account;
    if (expected.operation_id.empty()) expected.operation_id = head ? head->operation_id : testing::kOperationId;
    EXPECT_EQ(*status, expected);
  }
}

// Recorded work is re-applied with the session being activated, before it
// becomes the active one; one item failing stops neither the activation
// nor the items after it.
TEST_F(Journals, ActivationReappliesRecordedWork) {
  save(reference('1'), 1);
  save(reference('2'), 1);
  save(reference('3'), 1, [](CredentialRecord& r) { r.rotation = testing::rotation(); });
  const auto revoke = journal(reference('1'), 1, Action::revoke);
  const auto phone_delete = journal(reference('2'), 1, Action::remove, true);
  const auto needs_confirmation = journal(reference('3'), 1, Action::remove);

  auto broker = make();
  ASSERT_TRUE(roots.open(*broker));
  auto purged_owner = record_owner();
  purged_owner.profile_id = "another-profile";
  const auto digest = lifecycle::profile_hash(purged_owner).value();
  {
    // Another profile's purge that cannot be applied: it stays recorded.
    auto state = broker->state().lock("x").value();
    state->journals->profile_purges().intents().emplace(
        digest, lifecycle::ProfilePurgeIntent{.profile_hash = digest, .operation_id = "not-an-operation"});
  }
  ASSERT_TRUE(activate(*broker));

  auto revoked = records::read(writer, record_owner(), reference('1'));
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->version, 2u);
  EXPECT_FALSE(revoked->data.enabled);
  EXPECT_EQ(revoked->data.operation_id, revoke.operation_id);
  EXPECT_EQ(code(records::read(writer, record_owner(), reference('2'))), "credential_not_found");

  // The deletion waiting for its confirmation is listed as pending.
  auto listed = broker->list_accounts(record_owner());
  ASSERT_TRUE(listed) << listed.error();
  const auto waiting = std::find_if(listed->begin(), listed->end(),
                                    [&](const AccountSummary& s) { return s.account_ref == reference('3'); });
  ASSERT_NE(waiting, listed->end());
  EXPECT_EQ(waiting->status, "deletion_pending");

  auto state = broker->state().lock("x").value();
  EXPECT_EQ(lifecycle::pending_receipts(*state, record_owner()),
            (std::vector<LifecycleReceipt>{{reference('3'), needs_confirmation.operation_id, "deletion_pending",
                                            "credential_revocation_pending", std::nullopt}}));
  EXPECT_TRUE(state->journals->profile_purges().intents().contains(digest));
  EXPECT_TRUE(state->journals->receipts(lifecycle::ReceiptFamily::password).completed(*phone_delete.mobile_request_digest));
  auto heads = state->journals->heads();
  ASSERT_TRUE(heads);
  ASSERT_EQ(heads->size(), 1u);
  EXPECT_EQ((*heads)[0].operation_id, needs_confirmation.operation_id);
  for (char c : {'1', '2', '3'}) EXPECT_TRUE(state->revoked_paths.contains(path_of(reference(c)))) << c;
}

// The activation's exposure step rebuilds the protection the recovery
// journal names from the session, or refuses without journals.
TEST_F(Journals, TheExposureStepRestoresOrRefuses) {
  BrokerState empty;
  EXPECT_EQ(code(lifecycle::restore_exposures(empty, writer)), exposure::kExposureStorageUnavailable);
  EXPECT_EQ(code(lifecycle::reconcile_pending(empty, writer)), kStorage);
  EXPECT_EQ(code(lifecycle::profile_revoked(empty, record_owner())), kStorage);
  EXPECT_EQ(code(lifecycle::pending_receipts(empty, record_owner())), kStorage);

  {
    auto earlier = exposure::ExposureRecoveryStore::open(roots.exposure(), std::make_shared<exposure::ExposureRegistry>());
    ASSERT_TRUE(earlier);
    ASSERT_TRUE(exposure::ensure_entry_exposure(**earlier, writer, record_owner(), reference('1'),
                                                Destination{WebsiteDestination{"https://example.com",
                                                                               "in_app:profile-1", "flow-1", "/login"}},
                                                std::nullopt, false));
  }
  auto broker = make();
  ASSERT_TRUE(roots.open(*broker));
  EXPECT_EQ(code(roots.registry->check_capture()), "credential_capture_protected");
  ASSERT_TRUE(activate(*broker));
  EXPECT_TRUE(roots.registry->check_capture("https://other.example"));
  EXPECT_EQ(code(roots.registry->check_capture("https://example.com")), "credential_capture_protected");
}

}  // namespace
}  // namespace kelto::credentials
