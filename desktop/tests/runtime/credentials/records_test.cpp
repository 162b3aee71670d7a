#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "credential_record_fixture.hpp"
#include "kelto_core/record.hpp"
#include "runtime/credentials/records/records.hpp"
#include "runtime/credentials/vault/typed_records.hpp"
#include "standin.hpp"

namespace kelto::credentials::records {
namespace {

using testing::kRecordId;
using testing::login_record;
using testing::record_owner;
using testing::StandIn;

std::string data_path(std::string_view key) { return vault::mount_path("data", key); }

class RecordStorage : public ::testing::Test {
 protected:
  StandIn store;
  vault::VaultSession session = store.open_session();
  const std::string key = path(record_owner(), kRecordId).value();

  // A record at version `versions`, each version written through storage.
  void save_versions(std::uint64_t versions) {
    for (std::uint64_t v = 0; v < versions; ++v) {
      auto record = login_record();
      record.generation = v + 1;
      ASSERT_EQ(save_verified(session, record, v).value_or(0), v + 1);
    }
  }
};

TEST_F(RecordStorage, KeyIsThePrefixAndTheReference) {
  EXPECT_EQ(key, record_owner().prefix().value() + "/" + kRecordId);
  EXPECT_EQ(key.size(), 219u);
  EXPECT_EQ(path({"", "a", "t", "w"}, kRecordId).error(), "credential_owner_invalid");
}

TEST_F(RecordStorage, BadReferencesAndRecordsAreRefusedBeforeAnyStoreAccess) {
  store.clear_requests();
  for (const std::string& reference :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "F", std::string()}) {
    EXPECT_EQ(read(session, record_owner(), reference).error(), "credential_reference_invalid") << reference;
    auto record = login_record(reference);
    EXPECT_EQ(save_verified(session, record, 0).error(), "credential_record_invalid") << reference;
  }
  auto zero_cleanup = login_record();
  zero_cleanup.cleanup_through = 0;
  EXPECT_EQ(save_verified(session, zero_cleanup, 3).error(), "credential_record_invalid");
  auto late_cleanup = login_record();
  late_cleanup.cleanup_through = 4;
  EXPECT_EQ(save_verified(session, late_cleanup, 3).error(), "credential_record_invalid");
  EXPECT_EQ(save_verified(session, login_record(), std::numeric_limits<std::uint64_t>::max()).error(),
            "credential_version_conflict");
  EXPECT_TRUE(store.requests().empty());
}

TEST_F(RecordStorage, SaveThenReadGivesTheRecordAtTheNextVersion) {
  EXPECT_EQ(read(session, record_owner(), kRecordId).error(), "credential_not_found");
  auto record = login_record();
  record.rotation = testing::rotation();
  ASSERT_EQ(save_verified(session, record, 0).value_or(0), 1u);
  auto back = read(session, record_owner(), kRecordId);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->version, 1u);
  EXPECT_EQ(back->data.password, record.password);
  EXPECT_TRUE(back->data.rotation == record.rotation);
  EXPECT_FALSE(back->data.cleanup_pending);

  record.generation = 2;
  EXPECT_EQ(save_verified(session, record, 1).value_or(0), 2u);
  // A stale version is refused by the store and the read-back shows another record.
  record.generation = 3;
  EXPECT_EQ(save_verified(session, record, 1).error(), "credential_vault_version_conflict");
  // Another owner reads nothing under its own key.
  auto other = record_owner();
  other.workspace_id = "workspace-2";
  EXPECT_EQ(read(session, other, kRecordId).error(), "credential_not_found");
}

TEST_F(RecordStorage, AnotherWritersVersionIsNotTakenForOurs) {
  save_versions(7);
  // Between the caller's read and its save, someone else writes version 8.
  auto theirs = login_record();
  theirs.account_label = "Changed elsewhere";
  ASSERT_EQ(session.write(key, 7, theirs).value_or(0), 8u);
  auto ours = login_record();
  ours.generation = 8;
  EXPECT_EQ(save_verified(session, ours, 7).error(), "credential_vault_version_conflict");

  // The store answers as if it had written but did not: the read-back decides.
  store.fault("POST", data_path(key), R"({"status":200,"body":"{\"data\":{\"version\":9}}"})");
  ours.generation = 9;
  EXPECT_EQ(save_verified(session, ours, 8).error(), "credential_vault_outcome_unknown");
  EXPECT_EQ(read(session, record_owner(), kRecordId)->version, 8u);
}

TEST_F(RecordStorage, AppliedWriteWhoseReplyIsLostCountsAsSaved) {
  save_versions(1);
  store.fault("POST", data_path(key), R"({"action":"reply_lost"})");
  auto record = login_record();
  record.generation = 2;
  EXPECT_EQ(save_verified(session, record, 1).value_or(0), 2u);
  EXPECT_EQ(read(session, record_owner(), kRecordId)->data.generation, 2u);
}

TEST_F(RecordStorage, CleanupThroughBoundsAndPendingState) {
  save_versions(3);
  auto record = login_record();
  record.cleanup_through = 3;
  ASSERT_EQ(save_verified(session, record, 3).value_or(0), 4u);
  auto pending = read(session, record_owner(), kRecordId);
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_TRUE(pending->data.cleanup_pending);
  EXPECT_EQ(pending->data.summary(pending->version).status, "cleanup_pending");

  ASSERT_TRUE(session.destroy_versions(key, 4));
  auto cleaned = read(session, record_owner(), kRecordId);
  ASSERT_TRUE(cleaned) << cleaned.error();
  EXPECT_FALSE(cleaned->data.cleanup_pending);

  // Written around storage: a record naming its own current version.
  record.cleanup_through = 5;
  ASSERT_EQ(session.write(key, 4, record).value_or(0), 5u);
  EXPECT_EQ(read(session, record_owner(), kRecordId).error(), "credential_record_invalid");
}

TEST_F(RecordStorage, StoredRecordsThatBreakTheRulesAreNotUsed) {
  auto wrong_id = login_record(std::string(63, 'a') + "9");
  ASSERT_TRUE(session.write(key, 0, wrong_id));
  EXPECT_EQ(read(session, record_owner(), kRecordId).error(), "credential_record_invalid");

  // A stored body that does not read as a record.
  store.fault("GET", data_path(key),
              R"({"status":200,"body":"{\"data\":{\"data\":{\"password\":\"\"},\"metadata\":{\"version\":1}}}"})");
  EXPECT_EQ(read(session, record_owner(), kRecordId).error(), "credential_vault_response_invalid");
}

TEST(RecordStorageBuffer, LargestLoginRecordFitsTheWriteReserve) {
  // Every byte of each secret is written as a six-character escape.
  const std::string escaped(4096, '\x01');
  auto record = login_record();
  record.username = Secret::from(std::string_view(escaped)).value();
  record.password = Secret::from(std::string_view(escaped)).value();
  record.rotation = testing::rotation(RotationPhase::prepared, escaped);
  record.account_label = std::string(80, '"');
  record.consent_version = std::string(512, '\\');
  record.owner = {std::string(256, '"'), std::string(256, '"'), std::string(256, '"'), std::string(256, '"')};
  record.destination = Destination{
      WebsiteDestination{"https://" + std::string(250, 'a') + ".example", std::string(512, '"'),
                         std::string(512, '"'), "/" + std::string(4095, '"')}};
  record.cleanup_through = std::numeric_limits<std::uint64_t>::max();
  const std::size_t envelope = 64;  // {"options":{"cas":N},"data":...}
  EXPECT_LE(json::write(record).size() + envelope, vault::kWriteBodyReserve);
}

}  // namespace
}  // namespace kelto::credentials::records
