// Password rotation over the stand-in secret store: every step from every
// phase as a table, the whole change and its abort, a competing writer and a
// lost reply, a clean-up that cannot destroy what it saved over, the access
// checks through the broker, and the confirmation before candidates are
// forgotten.

#include "runtime/credentials/rotation/rotation.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <vector>

#include "credential_record_fixture.hpp"
#include "rotation_fixture.hpp"
#include "kelto_core/json.hpp"
#include "runtime/credentials/enrollment/entry.hpp"
#include "runtime/credentials/records/records.hpp"
#include "runtime/credentials/vault/typed_records.hpp"
#include "standin.hpp"

namespace kelto::credentials::rotation {
namespace {

using testing::kRecordId;
using testing::kTransactionId;
using testing::login_record;
using testing::record_owner;
using testing::StandIn;
using testing::TestBroker;
using testing::TestState;

std::string code_of(const auto& result) { return result ? "" : std::string(result.error().code()); }

Secret secret(std::string_view text) { return Secret::from(text).value(); }

class RotationTest : public ::testing::Test {
 protected:
  void SetUp() override { state.session_ = &session; }

  // A stored record at version 1 with the given rotation.
  std::uint64_t seed(std::string_view id, std::optional<Rotation> with = std::nullopt) {
    auto record = login_record(std::string(id));
    record.rotation = std::move(with);
    record.requires_attention = record.rotation.has_value();
    return records::save_verified(session, record, 0).value();
  }
  records::VersionedRecord stored(std::string_view id = kRecordId) {
    return records::read(session, record_owner(), id).value();
  }
  std::string key(std::string_view id = kRecordId) { return records::path(record_owner(), id).value(); }

  StandIn store;
  vault::VaultSession session = store.open_session();
  TestState state;
};

enum class Step { prepare, release, certain, uncertain, promote, cleanup, abort };

Result<RotationReceipt> run(Step step, LockedState& state, std::string_view id, std::uint64_t version,
                            std::string_view transaction = kTransactionId) {
  const auto owner = record_owner();
  switch (step) {
    case Step::prepare: return prepare_password_rotation_locked(state, owner, id, version, secret("brand new"));
    case Step::release: return mark_rotation_release_locked(state, owner, id, version, transaction);
    case Step::certain: return record_rotation_observation_locked(state, owner, id, version, transaction, false);
    case Step::uncertain: return record_rotation_observation_locked(state, owner, id, version, transaction, true);
    case Step::promote: return promote_password_rotation_locked(state, owner, id, version, transaction);
    case Step::cleanup: return finish_rotation_cleanup_locked(state, owner, id, version, transaction);
    case Step::abort: return abort_rotation_before_release_locked(state, owner, id, version, transaction);
  }
  return fail("unreachable");
}

TEST_F(RotationTest, EveryStepFromEveryPhase) {
  using P = RotationPhase;
  const std::string reconcile = "credential_rotation_needs_reconciliation";
  const std::string no_transaction = "credential_rotation_transaction_invalid";
  const std::string twice = "credential_rotation_release_already_possible";
  const std::string transition = "credential_rotation_transition_invalid";
  const std::string unverified = "credential_rotation_candidate_unverified";
  struct Case {
    std::optional<P> from;
    Step step;
    std::optional<P> to;     // the stored phase afterwards, when the step succeeds
    std::string code;        // else its failure
  };
  const std::vector<Case> cases = {
      {std::nullopt, Step::prepare, P::prepared, ""},
      {std::nullopt, Step::release, {}, no_transaction},
      {std::nullopt, Step::certain, {}, no_transaction},
      {std::nullopt, Step::promote, {}, no_transaction},
      {std::nullopt, Step::cleanup, {}, no_transaction},
      {std::nullopt, Step::abort, {}, no_transaction},

      {P::prepared, Step::prepare, {}, reconcile},
      {P::prepared, Step::release, P::release_may_have_happened, ""},
      {P::prepared, Step::certain, {}, transition},
      {P::prepared, Step::uncertain, {}, transition},
      {P::prepared, Step::promote, {}, unverified},
      {P::prepared, Step::cleanup, {}, unverified},
      {P::prepared, Step::abort, std::nullopt, ""},
  };
  std::vector<Case> all = cases;
  // The three phases an observation starts from behave alike.
  for (P from : {P::release_may_have_happened, P::remote_accepted, P::needs_reconciliation}) {
    all.push_back({from, Step::prepare, {}, reconcile});
    all.push_back({from, Step::release, {}, twice});
    all.push_back({from, Step::certain, P::candidate_verified, ""});
    all.push_back({from, Step::uncertain, P::needs_reconciliation, ""});
    all.push_back({from, Step::promote, {}, unverified});
    all.push_back({from, Step::cleanup, {}, unverified});
    all.push_back({from, Step::abort, {}, reconcile});
  }
  for (const Case& c : std::vector<Case>{
           {P::candidate_verified, Step::prepare, {}, reconcile},
           {P::candidate_verified, Step::release, {}, twice},
           {P::candidate_verified, Step::certain, {}, transition},
           {P::candidate_verified, Step::uncertain, {}, transition},
           {P::candidate_verified, Step::promote, P::promoted_cleanup_pending, ""},
           {P::candidate_verified, Step::cleanup, {}, unverified},
           {P::candidate_verified, Step::abort, {}, reconcile},
           {P::promoted_cleanup_pending, Step::prepare, {}, reconcile},
           {P::promoted_cleanup_pending, Step::release, {}, twice},
           {P::promoted_cleanup_pending, Step::certain, {}, transition},
           {P::promoted_cleanup_pending, Step::promote, {}, unverified},
           {P::promoted_cleanup_pending, Step::cleanup, std::nullopt, ""},
           {P::promoted_cleanup_pending, Step::abort, {}, reconcile},
       }) {
    all.push_back(c);
  }

  int n = 0;
  for (const Case& c : all) {
    // A record of its own for each case, all in one store.
    const std::string id = std::string(60, 'e') + std::to_string(1000 + n++);
    std::optional<Rotation> with;
    if (c.from) with = testing::rotation(*c.from);
    ASSERT_EQ(seed(id, std::move(with)), 1u);
    const std::string label = std::string(c.from ? json::enum_name(*c.from) : "no rotation") + " step " +
                              std::to_string(static_cast<int>(c.step));
    const auto before = stored(id);

    auto receipt = run(c.step, state, id, 1);
    const auto after = stored(id);
    if (!c.code.empty()) {
      EXPECT_EQ(code_of(receipt), c.code) << label;
      EXPECT_EQ(after.version, 1u) << label;
      EXPECT_TRUE(after.data.rotation == before.data.rotation) << label;
      continue;
    }
    ASSERT_TRUE(receipt) << label << ": " << receipt.error();
    EXPECT_EQ(receipt->version, 2u) << label;
    EXPECT_EQ(after.version, 2u) << label;
    EXPECT_EQ(receipt->account_ref, id) << label;
    EXPECT_EQ(receipt->phase, c.to) << label;
    EXPECT_EQ(after.data.rotation ? std::optional<P>(after.data.rotation->phase) : std::nullopt, c.to) << label;
    EXPECT_EQ(after.data.requires_attention, c.to.has_value()) << label;
    EXPECT_EQ(receipt->reason_code, c.to ? kInProgress : kResolved) << label;
    EXPECT_NE(after.data.operation_id, before.data.operation_id) << label;
    EXPECT_EQ(state.dropped_uses.back(), id) << label;
    EXPECT_EQ(state.dropped_enrollments.back(), id) << label;
    if (c.step != Step::prepare) {
      EXPECT_EQ(receipt->transaction_id, kTransactionId) << label;
    }
  }
}

TEST_F(RotationTest, APasswordChangeFromPreparationToCleanup) {
  seed(kRecordId);
  const auto original = stored();
  auto prepared = prepare_password_rotation_locked(state, record_owner(), kRecordId, 1, secret("brand new"));
  ASSERT_TRUE(prepared) << prepared.error();
  const std::string tx = prepared->transaction_id;
  EXPECT_EQ(tx.size(), 64u);
  EXPECT_EQ(stored().data.generation, original.data.generation + 1);

  auto released = mark_rotation_release_locked(state, record_owner(), kRecordId, prepared->version, tx);
  ASSERT_TRUE(released) << released.error();
  // Release and observations change no secret: the generation stays.
  EXPECT_EQ(stored().data.generation, original.data.generation + 1);
  auto unsure = record_rotation_observation_locked(state, record_owner(), kRecordId, released->version, tx, true);
  ASSERT_TRUE(unsure) << unsure.error();
  EXPECT_EQ(code_of(promote_password_rotation_locked(state, record_owner(), kRecordId, unsure->version, tx)),
            "credential_rotation_candidate_unverified");
  auto sure = record_rotation_observation_locked(state, record_owner(), kRecordId, unsure->version, tx, false);
  ASSERT_TRUE(sure) << sure.error();
  EXPECT_EQ(sure->phase, RotationPhase::candidate_verified);

  auto promoted = promote_password_rotation_locked(state, record_owner(), kRecordId, sure->version, tx);
  ASSERT_TRUE(promoted) << promoted.error();
  auto swapped = stored();
  EXPECT_EQ(swapped.data.password, secret("brand new"));
  ASSERT_TRUE(swapped.data.rotation);
  EXPECT_EQ(swapped.data.rotation->candidate, original.data.password);
  EXPECT_EQ(swapped.data.generation, original.data.generation + 2);

  auto cleaned = finish_rotation_cleanup_locked(state, record_owner(), kRecordId, promoted->version, tx);
  ASSERT_TRUE(cleaned) << cleaned.error();
  EXPECT_EQ(cleaned->version, promoted->version + 1);
  EXPECT_EQ(json::write(cleaned->to_value()),
            R"({"accountRef":")" + kRecordId + R"(","transactionId":")" + tx + R"(","version":)" +
                std::to_string(cleaned->version) + R"(,"phase":null,"reasonCode":"credential_rotation_resolved"})");
  auto done = stored();
  EXPECT_EQ(done.data.password, secret("brand new"));
  EXPECT_FALSE(done.data.rotation);
  EXPECT_FALSE(done.data.requires_attention);
  EXPECT_FALSE(done.data.cleanup_pending);
  EXPECT_EQ(done.data.cleanup_through, promoted->version);
  EXPECT_EQ(done.data.generation, original.data.generation + 3);
  // No earlier version of the key, so no copy of the old password, remains.
  EXPECT_TRUE(session.versions_destroyed_through(key(), done.version, done.version - 1).value());
}

TEST_F(RotationTest, AbortBeforeReleaseDiscardsTheCandidate) {
  seed(kRecordId);
  const auto original = stored();
  auto prepared = prepare_password_rotation_locked(state, record_owner(), kRecordId, 1, secret("brand new"));
  ASSERT_TRUE(prepared) << prepared.error();
  auto aborted = abort_rotation_before_release_locked(state, record_owner(), kRecordId, prepared->version,
                                                      prepared->transaction_id);
  ASSERT_TRUE(aborted) << aborted.error();
  EXPECT_EQ(aborted->phase, std::nullopt);
  EXPECT_EQ(aborted->reason_code, kResolved);
  const auto after = stored();
  EXPECT_EQ(after.version, 3u);
  EXPECT_EQ(after.data.password, original.data.password);
  EXPECT_EQ(after.data.generation, original.data.generation + 2);
  EXPECT_FALSE(after.data.requires_attention);
  EXPECT_FALSE(after.data.rotation);
  // Version 2 held the candidate.
  EXPECT_TRUE(session.versions_destroyed_through(key(), 3, 2).value());
}

TEST_F(RotationTest, RefusalsChangeNothing) {
  seed(kRecordId);
  const auto owner = record_owner();
  auto prepare = [&](std::uint64_t version, std::string_view candidate = "brand new") {
    return code_of(prepare_password_rotation_locked(state, owner, kRecordId, version, secret(candidate)));
  };
  EXPECT_EQ(prepare(1, "correct horse"), "credential_rotation_candidate_unchanged");
  for (std::uint64_t version : {std::uint64_t{0}, std::uint64_t{2}, std::numeric_limits<std::uint64_t>::max()}) {
    EXPECT_EQ(prepare(version), "credential_version_conflict") << version;
  }
  EXPECT_EQ(code_of(prepare_password_rotation_locked(state, owner, std::string(64, 'A'), 1, secret("x"))),
            "credential_reference_invalid");

  state.revoked.insert(key());
  EXPECT_EQ(prepare(1), "credential_revoked");
  state.revoked.clear();

  state.session_ = nullptr;
  EXPECT_EQ(prepare(1), "credential_vault_session_unavailable");
  state.session_ = &session;

  state.entropy_ = [](std::span<std::uint8_t>) { return false; };
  EXPECT_EQ(prepare(1), "credential_entropy_unavailable");
  state.entropy_ = system_entropy();

  EXPECT_EQ(stored().version, 1u);
  EXPECT_TRUE(state.dropped_uses.empty());

  // The transaction must be exactly the stored one, in lower-case hex.
  auto prepared = prepare_password_rotation_locked(state, owner, kRecordId, 1, secret("brand new"));
  ASSERT_TRUE(prepared);
  std::string upper = prepared->transaction_id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string other = prepared->transaction_id;
  other[0] = other[0] == '0' ? '1' : '0';
  for (const std::string& tx : {upper, other, std::string(63, 'a'), std::string()}) {
    EXPECT_EQ(code_of(mark_rotation_release_locked(state, owner, kRecordId, 2, tx)),
              "credential_rotation_transaction_invalid")
        << tx;
  }
  // A revoked account's candidate is not released.
  state.revoked.insert(key());
  EXPECT_EQ(code_of(mark_rotation_release_locked(state, owner, kRecordId, 2, prepared->transaction_id)),
            "credential_revoked");
  EXPECT_EQ(stored().version, 2u);
}

TEST_F(RotationTest, DisabledRecordsAndGenerationLimit) {
  auto disabled = login_record();
  disabled.enabled = false;
  ASSERT_EQ(records::save_verified(session, disabled, 0).value(), 1u);
  EXPECT_EQ(code_of(prepare_password_rotation_locked(state, record_owner(), kRecordId, 1, secret("brand new"))),
            "credential_revoked");

  const std::string id = std::string(63, 'd') + "0";
  auto at_limit = login_record(id);
  at_limit.generation = std::numeric_limits<std::uint64_t>::max();
  ASSERT_EQ(records::save_verified(session, at_limit, 0).value(), 1u);
  EXPECT_EQ(code_of(prepare_password_rotation_locked(state, record_owner(), id, 1, secret("brand new"))),
            "credential_record_invalid");
  EXPECT_EQ(stored(id).version, 1u);
}

TEST_F(RotationTest, AWriterOutsideTheBrokerIsCaught) {
  seed(kRecordId, testing::rotation(RotationPhase::prepared));
  // Another holder of the store writes between the step's read and its save.
  vault::VaultSession other = store.open_session();
  bool written = false;
  state.entropy_ = [&](std::span<std::uint8_t> out) {
    if (!written) {
      written = true;
      auto theirs = login_record();
      theirs.account_label = "Changed elsewhere";
      EXPECT_EQ(other.write(key(), 1, theirs).value_or(0), 2u);
    }
    return system_entropy()(out);
  };
  EXPECT_EQ(code_of(mark_rotation_release_locked(state, record_owner(), kRecordId, 1, kTransactionId)),
            "credential_vault_version_conflict");
  auto after = stored();
  EXPECT_EQ(after.version, 2u);
  EXPECT_EQ(after.data.account_label, "Changed elsewhere");
  EXPECT_TRUE(state.dropped_uses.empty());
  // A caller still holding the old version is refused before any write.
  EXPECT_EQ(code_of(abort_rotation_before_release_locked(state, record_owner(), kRecordId, 1, kTransactionId)),
            "credential_version_conflict");
}

TEST_F(RotationTest, ASaveWhoseReplyIsLostStillMovesThePhase) {
  seed(kRecordId, testing::rotation(RotationPhase::prepared));
  store.fault("POST", vault::mount_path("data", key()), R"({"action":"reply_lost"})");
  auto released = mark_rotation_release_locked(state, record_owner(), kRecordId, 1, kTransactionId);
  ASSERT_TRUE(released) << released.error();
  EXPECT_EQ(released->version, 2u);
  EXPECT_EQ(stored().data.rotation->phase, RotationPhase::release_may_have_happened);
}

TEST_F(RotationTest, CleanupThatCannotDestroyLeavesItPending) {
  // Promoted at version 1: nothing older to destroy before the save, so the
  // one destruction asked for is the one after it.
  seed(kRecordId, testing::rotation(RotationPhase::promoted_cleanup_pending, "correct horse"));
  store.fault("POST", vault::mount_path("destroy", key()), R"({"status":503})");
  EXPECT_FALSE(finish_rotation_cleanup_locked(state, record_owner(), kRecordId, 1, kTransactionId));
  auto after = stored();
  EXPECT_EQ(after.version, 2u);
  EXPECT_FALSE(after.data.rotation);
  EXPECT_EQ(after.data.cleanup_through, 1u);
  EXPECT_TRUE(after.data.cleanup_pending);
  // The secret changed, so the account's activity went anyway.
  EXPECT_EQ(state.dropped_uses.size(), 1u);
  EXPECT_EQ(code_of(prepare_password_rotation_locked(state, record_owner(), kRecordId, 2, secret("newer"))),
            "credential_cleanup_pending");
}

// ---- through the broker

TEST_F(RotationTest, AccessThroughTheBrokerChecksInOrder) {
  seed(kRecordId, testing::rotation(RotationPhase::candidate_verified));
  TestBroker broker(session);
  auto promote = [&] {
    return code_of(promote_password_rotation(broker, record_owner(), kRecordId, 1, kTransactionId));
  };

  EXPECT_EQ(code_of(promote_password_rotation(broker, {"", "a", "t", "w"}, kRecordId, 1, kTransactionId)),
            "credential_owner_invalid");
  EXPECT_EQ(code_of(abort_rotation_before_release(broker, record_owner(), "ref", 1, kTransactionId)),
            "credential_reference_invalid");
  EXPECT_EQ(broker.locks, 0);

  struct Case {
    std::function<void()> arrange;
    std::string code;
  };
  const std::vector<Case> cases = {
      {[&] { broker.shut_down = true; }, "credential_owner_unavailable"},
      {[&] { broker.shared.journals = false; }, "credential_revocation_storage_unavailable"},
      {[&] { broker.shared.profile_is_revoked = true; }, "credential_profile_purge_pending"},
      {[&] { broker.shared.profile_check = "credential_revocation_storage_invalid"; },
       "credential_revocation_storage_invalid"},
      {[&] { broker.admitted.insert(kRecordId); }, "credential_use_in_progress"},
  };
  for (const Case& c : cases) {
    broker.shut_down = false;
    broker.shared.journals = true;
    broker.shared.profile_is_revoked = false;
    broker.shared.profile_check.clear();
    c.arrange();
    EXPECT_EQ(promote(), c.code);
    // The lock is released on the way out.
    EXPECT_TRUE(broker.mutex.try_lock()) << c.code;
    broker.mutex.unlock();
  }
  EXPECT_EQ(broker.cancelled, 1);
  EXPECT_EQ(stored().version, 1u);

  broker.shared.profile_check.clear();
  auto promoted = promote_password_rotation(broker, record_owner(), kRecordId, 1, kTransactionId);
  ASSERT_TRUE(promoted) << promoted.error();
  auto cleaned = finish_rotation_cleanup(broker, record_owner(), kRecordId, promoted->version, kTransactionId);
  ASSERT_TRUE(cleaned) << cleaned.error();
  EXPECT_EQ(cleaned->reason_code, kResolved);
  EXPECT_EQ(stored().data.password, secret("new horse"));
}

// ---- the confirmation before candidates are forgotten

struct ScriptedWindows final : platform::CredentialWindows {
  Result<std::optional<shell::TypedDetails>> collect(const shell::CredentialEntry&, const shell::EntryCheck&,
                                                     const shell::CredentialCancel&) override {
    return fail(kUnavailable);
  }
  Result<bool> confirm(const shell::CredentialConfirmation& confirmation,
                       const shell::CredentialCancel& cancelled) override {
    shown.push_back(confirmation);
    if (cancel_while_open) cancelled->store(true);
    return answer;
  }
  Result<std::optional<shell::ChosenAccount>> choose_account(const shell::AccountChoice&,
                                                             const shell::CredentialCancel&) override {
    return fail(kUnavailable);
  }

  std::vector<shell::CredentialConfirmation> shown;
  bool answer = true;
  bool cancel_while_open = false;
};

class ForgetConfirmation : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_FALSE(enrollment::ENTRY_ACTIVE.load()); }

  ScriptedWindows windows;
  shell::CredentialCancel flag = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(ForgetConfirmation, ShowsItsTextsAndAnswersOnlyAConfirmation) {
  ASSERT_EQ(confirm_forget_rotation(windows, "Work mail", flag), Result<bool>(true));
  ASSERT_EQ(windows.shown.size(), 1u);
  EXPECT_EQ(windows.shown[0].title, "Forget passwords that may still be needed?");
  EXPECT_EQ(windows.shown[0].confirm_label, "Forget saved candidates");
  EXPECT_EQ(windows.shown[0].explanation,
            "Work mail\n\nSome password changes have not been reconciled. A saved candidate may already be the "
            "password in use at its destination. Continuing permanently removes those saved candidates and may "
            "leave you unable to sign in. Recover the affected accounts first unless you have another way to sign "
            "in.");

  windows.answer = false;
  EXPECT_EQ(confirm_forget_rotation(windows, "Work mail", flag), Result<bool>(false));
  windows.answer = true;
  windows.cancel_while_open = true;
  EXPECT_EQ(confirm_forget_rotation(windows, "Work mail", flag), Result<bool>(false));
  // Already cancelled: no window at all.
  EXPECT_EQ(confirm_forget_rotation(windows, "Work mail", flag), Result<bool>(false));
  EXPECT_EQ(windows.shown.size(), 3u);
}

TEST_F(ForgetConfirmation, RefusesBadLabelsAndASecondWindow) {
  for (const std::string& label :
       {std::string(), std::string(" \t "), std::string(513, 'a'), std::string("Work\nmail"),
        std::string("Work \u202Email")}) {
    EXPECT_EQ(code_of(confirm_forget_rotation(windows, label, flag)), "credential_entry_presentation_invalid")
        << label;
  }
  EXPECT_TRUE(confirm_forget_rotation(windows, std::string(512, 'a'), flag).value());
  {
    auto other = enrollment::EntryActive::claim();
    ASSERT_TRUE(other);
    EXPECT_EQ(code_of(confirm_forget_rotation(windows, "Work mail", flag)), "credential_entry_busy");
  }
  EXPECT_EQ(windows.shown.size(), 1u);
}

}  // namespace
}  // namespace kelto::credentials::rotation
