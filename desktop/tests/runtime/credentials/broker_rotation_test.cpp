// Rotation and recovery over the real broker and the stand-in store: the
// broker's state lock as the steps' locked state (its session, revoked
// paths, prepared uses and enrollments, entropy), and the access checks of
// the broker's own step methods.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "credential_record_fixture.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "manual_clock.hpp"
#include "recording_hooks.hpp"
#include "runtime/credentials/broker/credential_broker.hpp"
#include "runtime/credentials/records/records.hpp"
#include "runtime/credentials/rotation/broker_rotation.hpp"
#include "standin.hpp"

namespace kelto::credentials {
namespace {

using namespace std::chrono_literals;
using testing::kRecordId;
using testing::login_record;
using testing::record_owner;
using testing::RecordingHooks;
using testing::StandIn;

const std::string kOtherId = std::string(63, 'a') + "2";

std::string code_of(const auto& result) { return result ? "" : std::string(result.error().code()); }

Secret secret(std::string_view text) { return Secret::from(text).value(); }

class BrokerRotation : public ::testing::Test {
 protected:
  void SetUp() override {
    // Activation needs the journals; the tests then start without them and
    // open the state root's journals where they need them.
    ASSERT_TRUE(broker->initialize_credential_journals(state_root.path(), state_root.path() / "vault"));
    ASSERT_TRUE(broker->admit(store.endpoint(), SecretString(store.mint().wrapping_token)));
    ASSERT_TRUE(broker->activate());
    broker->state().lock("test").value()->journals.reset();
    for (const auto& id : {kRecordId, kOtherId}) {
      ASSERT_EQ(records::save_verified(writer, login_record(id), 0).value(), 1u);
    }
  }
  void open_journals() {
    auto journals = lifecycle::RevocationStore::open(state_root.path());
    ASSERT_TRUE(journals) << journals.error();
    broker->state().lock("test").value()->journals.emplace(std::move(*journals));
  }
  // A Chrome sign-in running on the login; its cancel flag.
  run_cancellation::CancelFlag admit_chrome_use() {
    auto flag = run_cancellation::new_cancel_flag();
    broker->chrome_admissions().lock().value()->emplace(records::path(record_owner(), kRecordId).value(), flag);
    return flag;
  }
  // The login moves to version 2 with a rotation in `phase`.
  void seed_rotation(RotationPhase phase) {
    auto record = stored().data;
    record.rotation = testing::rotation(phase);
    record.requires_attention = true;
    ASSERT_EQ(records::save_verified(writer, record, 1).value(), 2u);
  }
  records::VersionedRecord stored(std::string_view id = kRecordId) {
    return records::read(writer, record_owner(), id).value();
  }

  StandIn store;
  testing::ManualClock clock;
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  std::shared_ptr<std::atomic<bool>> entropy_works = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<CredentialBroker> broker = CredentialBroker::create(CredentialBrokerOptions{
      .runtime_session_id = "run-1",
      .session = clock.options(),
      .renewal_interval = 1h,
      .hooks = hooks,
      .entropy = [works = entropy_works](std::span<std::uint8_t> out) {
        return works->load() && system_entropy()(out);
      },
      .exposure_registry = std::make_shared<exposure::ExposureRegistry>()});
  vault::VaultSession writer = store.open_session();
  kelto::testing::TempDir state_root;
};

TEST_F(BrokerRotation, TheStateLockIsTheStepsState) {
  const auto owner = record_owner();
  {
    auto state = broker->state().lock("test").value();
    for (const auto& id : {kRecordId, kOtherId}) {
      uses::UseLease lease;
      lease.owner = owner;
      lease.account_ref = id;
      state->prepared_uses.emplace(std::string(64, id.back()), lease);
      enrollment::EnrollmentTicket ticket;
      ticket.owner = owner;
      ticket.account = id;
      state->enrollments.emplace(std::string(64, id.back()), ticket);
    }
    enrollment::EnrollmentTicket new_login;
    new_login.owner = owner;
    state->enrollments.emplace(std::string(64, '9'), new_login);
    state->revoked_paths.insert(records::path(owner, kOtherId).value());
  }

  auto locked = broker->lock_rotation_state();
  ASSERT_TRUE(locked) << locked.error();
  // The broker's lock is held for as long as the state lives.
  EXPECT_FALSE(broker->state().try_lock("test").value());

  entropy_works->store(false);
  EXPECT_EQ(code_of(rotation::prepare_password_rotation_locked(**locked, owner, kRecordId, 1, secret("brand new"))),
            "credential_entropy_unavailable");
  entropy_works->store(true);
  EXPECT_EQ(code_of(rotation::prepare_password_rotation_locked(**locked, owner, kOtherId, 1, secret("brand new"))),
            "credential_revoked");
  auto prepared = rotation::prepare_password_rotation_locked(**locked, owner, kRecordId, 1, secret("brand new"));
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(stored().data.rotation->phase, RotationPhase::prepared);
  locked->reset();

  // Only the rotated account's prepared uses and enrollments went.
  auto state = broker->state().try_lock("test").value();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)->prepared_uses.size(), 1u);
  EXPECT_EQ((*state)->prepared_uses.begin()->second.account_ref, kOtherId);
  EXPECT_EQ((*state)->enrollments.size(), 2u);
  EXPECT_FALSE((*state)->enrollments.contains(std::string(64, kRecordId.back())));
}

TEST_F(BrokerRotation, AStoppedOrPoisonedBrokerRefusesEveryStep) {
  ASSERT_TRUE(broker->shutdown());
  EXPECT_EQ(code_of(broker->lock_rotation_state()), "credential_owner_unavailable");

  auto poisoned = CredentialBroker::create(
      CredentialBrokerOptions{.runtime_session_id = "run-2", .session = clock.options(), .hooks = hooks});
  try {
    auto held = poisoned->state().lock("test");
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(code_of(poisoned->lock_rotation_state()), "credential_owner_unavailable");
  EXPECT_EQ(code_of(poisoned->recover_account(record_owner(), kRecordId, 1)),
            "credential_revocation_storage_unavailable");
}

TEST_F(BrokerRotation, WithoutJournalsNoStepRunsAndNoChromeUseIsStopped) {
  seed_rotation(RotationPhase::candidate_verified);
  const auto tx = testing::kTransactionId;

  EXPECT_EQ(code_of(broker->promote_password_rotation(record_owner(), "ref", 2, tx)),
            "credential_reference_invalid");
  // Without the journals no account is changed, and a Chrome sign-in on it
  // is left running.
  const auto flag = admit_chrome_use();
  EXPECT_EQ(code_of(broker->promote_password_rotation(record_owner(), kRecordId, 2, tx)),
            "credential_revocation_storage_unavailable");
  EXPECT_FALSE(run_cancellation::is_set(flag));
  EXPECT_EQ(stored().version, 2u);
}

// The two tests below need the journals' answer to whether the owner's
// profile is being purged, the second also the lifecycle's recovery status;
// enable them once those answer.

TEST_F(BrokerRotation, TheBrokersStepsStopAChromeUseThenPromoteAndCleanUp) {
  open_journals();
  seed_rotation(RotationPhase::candidate_verified);
  const auto tx = testing::kTransactionId;

  const auto flag = admit_chrome_use();
  EXPECT_EQ(code_of(broker->promote_password_rotation(record_owner(), kRecordId, 2, tx)),
            "credential_use_in_progress");
  EXPECT_TRUE(run_cancellation::is_set(flag));
  EXPECT_EQ(stored().version, 2u);
  broker->chrome_admissions().lock().value()->clear();

  auto promoted = broker->promote_password_rotation(record_owner(), kRecordId, 2, tx);
  ASSERT_TRUE(promoted) << promoted.error();
  auto cleaned = broker->finish_rotation_cleanup(record_owner(), kRecordId, promoted->version, tx);
  ASSERT_TRUE(cleaned) << cleaned.error();
  EXPECT_EQ(cleaned->reason_code, rotation::kResolved);
  const auto after = stored();
  EXPECT_EQ(after.version, 4u);
  EXPECT_EQ(after.data.password, secret("new horse"));
  EXPECT_TRUE(writer.versions_destroyed_through(records::path(record_owner(), kRecordId).value(), 4, 3).value());
}

TEST_F(BrokerRotation, RecoveryAbortsAPreparedRotationThroughTheBroker) {
  open_journals();
  seed_rotation(RotationPhase::prepared);

  auto recovered = broker->recover_account(record_owner(), kRecordId, 2);
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ(recovered->reason_code, "credential_ready");
  EXPECT_EQ(recovered->version, 3u);
  const auto after = stored();
  EXPECT_EQ(after.version, 3u);
  EXPECT_EQ(after.data.password, secret("correct horse"));
  EXPECT_FALSE(after.data.rotation);
}

}  // namespace
}  // namespace kelto::credentials
