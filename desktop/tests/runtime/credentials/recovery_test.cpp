// Account recovery over the stand-in secret store, with the status passed in:
// what each stored rotation phase and a pending clean-up lead to, the
// statuses that leave the login alone without any lock, and the refusals,
// including a writer that changes the record between the read and the step.

#include "runtime/credentials/recovery/recovery.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "credential_record_fixture.hpp"
#include "rotation_fixture.hpp"
#include "runtime/credentials/records/records.hpp"
#include "standin.hpp"

namespace kelto::credentials::recovery {
namespace {

using lifecycle::LifecycleReceipt;
using testing::kRecordId;
using testing::login_record;
using testing::record_owner;
using testing::StandIn;
using testing::TestBroker;
using P = RotationPhase;

constexpr std::string_view kOpen = "credential_rotation_needs_reconciliation";
constexpr std::string_view kCleanup = "credential_cleanup_pending";
constexpr std::string_view kReady = "credential_ready";

std::string code_of(const auto& result) { return result ? "" : std::string(result.error().code()); }

Secret secret(std::string_view text) { return Secret::from(text).value(); }

LifecycleReceipt status(std::string_view account, std::string_view code, std::uint64_t version) {
  return LifecycleReceipt{std::string(account), "", "", std::string(code), version};
}

class AccountRecovery : public ::testing::Test {
 public:  // the cases' arrangements reach into the fixture
  // A login at version 1 with the given rotation.
  void seed(std::string_view id, std::optional<Rotation> with = std::nullopt) {
    auto record = login_record(std::string(id));
    record.rotation = std::move(with);
    record.requires_attention = record.rotation.has_value();
    ASSERT_EQ(records::save_verified(session, record, 0).value(), 1u);
  }
  // A login at version 2 whose version 1 awaits destruction.
  void seed_cleanup_pending(std::string_view id = kRecordId) {
    seed(id);
    auto record = stored(id).data;
    record.cleanup_through = 1;
    ASSERT_EQ(records::save_verified(session, record, 1).value(), 2u);
    ASSERT_TRUE(stored(id).data.cleanup_pending);
  }
  records::VersionedRecord stored(std::string_view id = kRecordId) {
    return records::read(session, record_owner(), id).value();
  }
  std::string key(std::string_view id = kRecordId) { return records::path(record_owner(), id).value(); }
  bool old_versions_left(std::string_view id, std::uint64_t current) {
    return !session.versions_destroyed_through(key(id), current, current - 1).value();
  }

  // The status as the lifecycle reports a login without recorded work:
  // answers scripted by the test first, then built from the stored record.
  Result<LifecycleReceipt> query(std::string_view id, std::uint64_t version) {
    asked.push_back(version);
    if (!scripted.empty()) {
      auto next = std::move(scripted.front());
      scripted.pop_front();
      return next;
    }
    auto read = KELTO_TRY(records::read(session, record_owner(), id));
    if (read.version != version) return fail("credential_version_conflict");
    const auto& record = read.data;
    if (record.rotation) return status(id, kOpen, version);
    if (record.cleanup_pending) return status(id, kCleanup, version);
    return status(id, record.requires_attention ? "credential_requires_attention" : kReady, version);
  }
  Result<LifecycleReceipt> recover(std::string_view id, std::uint64_t version) {
    return recover_account(
        broker, [&](std::uint64_t v) { return query(id, v); }, record_owner(), id, version);
  }

  StandIn store;
  vault::VaultSession session = store.open_session();
  TestBroker broker{session};
  std::deque<Result<LifecycleReceipt>> scripted;
  std::vector<std::uint64_t> asked;
};

TEST_F(AccountRecovery, EachStoredStateLeadsToItsOneStep) {
  struct Case {
    std::optional<P> phase;
    std::uint64_t after;          // the record's version afterwards
    std::string_view password;    // its password afterwards
    std::string_view code;        // the status answered
    int locks;
  };
  const Case cases[] = {
      // The candidate was never sent: it goes, the old password stays.
      {P::prepared, 2, "correct horse", kReady, 2},
      // Verified: promoted and cleaned up in two saves.
      {P::candidate_verified, 3, "new horse", kReady, 3},
      {P::promoted_cleanup_pending, 2, "correct horse", kReady, 2},
      // Only a verified sign-in can settle these.
      {P::release_may_have_happened, 1, "correct horse", kOpen, 1},
      {P::remote_accepted, 1, "correct horse", kOpen, 1},
      {P::needs_reconciliation, 1, "correct horse", kOpen, 1},
      // A healthy login is answered without the broker's lock.
      {std::nullopt, 1, "correct horse", kReady, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = std::string(60, 'e') + std::to_string(1000 + n++);
    SCOPED_TRACE(c.phase ? json::enum_name(*c.phase) : "no rotation");
    seed(id, c.phase ? std::optional(testing::rotation(*c.phase)) : std::nullopt);
    asked.clear();
    broker.locks = 0;

    auto answer = recover(id, 1);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->reason_code, c.code);
    EXPECT_EQ(answer->version, c.after);
    EXPECT_EQ(broker.locks, c.locks);
    // The status is asked again, at the last receipt's version, only after a
    // step.
    EXPECT_EQ(asked, (c.after == 1 ? std::vector<std::uint64_t>{1} : std::vector<std::uint64_t>{1, c.after}));

    const auto after = stored(id);
    EXPECT_EQ(after.version, c.after);
    EXPECT_EQ(after.data.password, secret(c.password));
    EXPECT_EQ(after.data.rotation.has_value(), c.code == kOpen);
    if (c.after > 1) {
      EXPECT_FALSE(after.data.cleanup_pending);
      // No earlier version, and so no candidate or old password, is left.
      EXPECT_FALSE(old_versions_left(id, after.version));
    }
  }
}

TEST_F(AccountRecovery, APendingCleanupDestroysBelowTheCallersVersion) {
  seed_cleanup_pending();
  // A stale version destroys nothing, whatever the status said.
  scripted.push_back(status(kRecordId, kCleanup, 1));
  EXPECT_EQ(code_of(recover(kRecordId, 1)), "credential_version_conflict");
  EXPECT_TRUE(old_versions_left(kRecordId, 2));

  // A running Chrome sign-in on the account is cancelled, and nothing goes.
  broker.admitted.insert(kRecordId);
  EXPECT_EQ(code_of(recover(kRecordId, 2)), "credential_use_in_progress");
  EXPECT_EQ(broker.cancelled, 1);
  EXPECT_TRUE(old_versions_left(kRecordId, 2));

  asked.clear();
  auto answer = recover(kRecordId, 2);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->reason_code, kReady);
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{2, 2}));
  EXPECT_FALSE(old_versions_left(kRecordId, 2));
  EXPECT_EQ(stored().version, 2u);
}

TEST_F(AccountRecovery, RefusalsLeaveTheRecordAsItWas) {
  using Arrange = std::function<void(AccountRecovery&, const std::string&)>;
  struct Case {
    const char* name;
    bool cleanup;  // the login awaits clean-up, else it has a "prepared" rotation
    Arrange arrange;
    std::string_view code;
    std::uint64_t ahead = 0;  // how far the caller's version is past the stored one
  };
  const Arrange no_session = [](AccountRecovery& t, const std::string&) { t.broker.shared.session_ = nullptr; };
  const Arrange purged = [](AccountRecovery& t, const std::string&) { t.broker.shared.profile_is_revoked = true; };
  const Arrange shut_down = [](AccountRecovery& t, const std::string&) { t.broker.shut_down = true; };
  const Case cases[] = {
      {"status fails", false,
       [](AccountRecovery& t, const std::string&) {
         t.scripted.push_back(fail("credential_revocation_storage_unavailable"));
       },
       "credential_revocation_storage_unavailable"},
      {"stale version", false,
       [](AccountRecovery& t, const std::string& id) { t.scripted.push_back(status(id, kOpen, 2)); },
       "credential_version_conflict", 1},
      {"no session", false, no_session, "credential_vault_session_unavailable"},
      {"profile purged", false, purged, "credential_profile_revoked"},
      {"profile unknown", false,
       [](AccountRecovery& t, const std::string&) {
         t.broker.shared.profile_check = "credential_revocation_storage_invalid";
       },
       "credential_revocation_storage_invalid"},
      {"shut down", false, shut_down, "credential_owner_unavailable"},
      // The step's own access checks come after the read.
      {"journals closed", false, [](AccountRecovery& t, const std::string&) { t.broker.shared.journals = false; },
       "credential_revocation_storage_unavailable"},
      {"chrome use", false, [](AccountRecovery& t, const std::string& id) { t.broker.admitted.insert(id); },
       "credential_use_in_progress"},
      {"cleanup, no session", true, no_session, "credential_vault_session_unavailable"},
      {"cleanup, profile purged", true, purged, "credential_profile_revoked"},
      {"cleanup, shut down", true, shut_down, "credential_owner_unavailable"},
      {"cleanup, store refuses", true,
       [](AccountRecovery& t, const std::string& id) {
         t.store.fault("POST", vault::mount_path("destroy", t.key(id)), R"({"status":503})");
       },
       "credential_vault_unavailable"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string(60, 'f') + std::to_string(1000 + n++);
    broker.shared = testing::TestState{};
    broker.shared.session_ = &session;
    broker.shut_down = false;
    broker.admitted.clear();
    scripted.clear();
    if (c.cleanup) {
      seed_cleanup_pending(id);
    } else {
      seed(id, testing::rotation(P::prepared));
    }
    const auto before = stored(id);
    c.arrange(*this, id);
    EXPECT_EQ(code_of(recover(id, before.version + c.ahead)), c.code);
    const auto after = stored(id);
    EXPECT_EQ(after.version, before.version);
    EXPECT_TRUE(after.data.rotation == before.data.rotation);
    if (c.cleanup) {
      EXPECT_TRUE(old_versions_left(id, 2));
    }
  }
}

TEST_F(AccountRecovery, AChangeBetweenTheReadAndTheStepIsNotActedOn) {
  seed(kRecordId, testing::rotation(P::candidate_verified));
  vault::VaultSession other = store.open_session();
  // Another writer moves the record once recovery has read it.
  broker.before_lock = [&](int lock) {
    if (lock != 2) return;
    auto theirs = stored().data;
    theirs.account_label = "Changed elsewhere";
    ASSERT_EQ(records::save_verified(other, theirs, 1).value(), 2u);
  };
  EXPECT_EQ(code_of(recover(kRecordId, 1)), "credential_version_conflict");
  const auto after = stored();
  EXPECT_EQ(after.version, 2u);
  EXPECT_EQ(after.data.rotation->phase, P::candidate_verified);
  EXPECT_EQ(after.data.password, secret("correct horse"));

  // A rotation the lifecycle reported but the record no longer has.
  broker.before_lock = nullptr;
  auto settled = login_record();
  settled.operation_id = std::string(64, '7');
  ASSERT_EQ(records::save_verified(other, settled, 2).value(), 3u);
  scripted.push_back(status(kRecordId, kOpen, 3));
  EXPECT_EQ(code_of(recover(kRecordId, 3)), "credential_rotation_missing");
}

}  // namespace
}  // namespace kelto::credentials::recovery
