#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <chrono>

#include "runtime/lifetime/wake_up_store/store_boundary.hpp"
#include "wake_up_fixture.hpp"

namespace kelto::wake_up_store {
namespace {

using namespace store_boundary;
using testing_support::continuation_snapshot;
using testing_support::WakeUpStoreTest;

TEST(WakeUpTexts, IdentifierTimestampAndMetadataLimits) {
  EXPECT_TRUE(valid_identifier(std::string(256, 'a')));
  EXPECT_FALSE(valid_identifier(std::string(257, 'a')));
  EXPECT_FALSE(valid_identifier(""));
  EXPECT_FALSE(valid_identifier("a\x7f"));
  EXPECT_FALSE(valid_identifier("a\x1f"));
  EXPECT_TRUE(valid_identifier("t\xc3\xa4nk"));
  EXPECT_TRUE(valid_timestamp(std::string(64, '1')));
  EXPECT_FALSE(valid_timestamp(std::string(65, '1')));
  EXPECT_TRUE(valid_metadata_text(std::string(255, 'e')));
  EXPECT_FALSE(valid_metadata_text(std::string(256, 'e')));
}

TEST(WakeUpVocabulary, StatusesAndDestinationsAreExact) {
  for (auto s : {"retry", "failed", "succeeded", "cancelled", "dead_letter", "needs_attention",
                 "skipped_overlap", "skipped_condition"}) {
    EXPECT_TRUE(valid_status(s)) << s;
  }
  for (auto s : {"running", "queued", "Succeeded", "succeeded ", ""})
    EXPECT_FALSE(valid_status(s)) << s;
  for (auto s : {"active", "paused", "needs_attention", "completed"})
    EXPECT_TRUE(valid_wake_up_status(s));
  for (auto s : {"Active", "archived", ""}) EXPECT_FALSE(valid_wake_up_status(s)) << s;
  for (auto d : {"thread", "task_chat", "standalone", "existing_chat", "new_chat_each_run"}) {
    EXPECT_TRUE(supported_destination(d)) << d;
  }
  for (auto d : {"Thread", "new_chat", ""}) EXPECT_FALSE(supported_destination(d)) << d;
}

TEST(WakeUpDestinationShape, ByDestination) {
  const std::string run = "wur-0123456789abcdef01234567";
  struct Case {
    std::string destination;
    std::string session;
    std::optional<std::string> target;
    bool valid;
  };
  std::string off_by_one = "scheduled-" + run;
  off_by_one.back() = '8';
  const Case cases[] = {
      {"thread", "chat-1", std::nullopt, true},
      {"standalone", "chat-1", "anything", true},
      {"thread", "", std::nullopt, false},
      {"thread", std::string(257, 's'), std::nullopt, false},
      {"task_chat", "chat-1", "chat-1", true},
      {"task_chat", "chat-1", std::nullopt, false},
      {"existing_chat", "chat-1", "chat-2", false},
      {"new_chat_each_run", "scheduled-" + run, std::nullopt, true},
      {"new_chat_each_run", off_by_one, std::nullopt, false},
      {"new_chat_each_run", "scheduled-" + run.substr(4), std::nullopt, false},
      {"new_chat_each_run", "chat-9", "chat-9", true},
      {"new_chat_each_run", "chat-9", "chat-8", false},
      {"elsewhere", "chat-1", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_run_destination_shape(c.destination, run, c.session, c.target), c.valid)
        << c.destination << " " << c.session;
  }
}

TEST(WakeUpContinuationSource, SnapshotsAndSourceRules) {
  const std::string base =
      R"("source_run_id":"run-0","source_chat_id":"chat-1","registration_call_id":"call-1",)"
      R"("source_execution_epoch":3,"interaction_mode":"standard","goal_id":null,)"
      R"("plan_artifact_digest":null,"approved_plan_source_run_id":null,)"
      R"("approved_plan_source_artifact_digest":null)";
  const auto changed = [&](std::string_view from, std::string_view to) {
    return continuation_snapshot(
        testing_support::replaced("\"schema_version\":1," + base, from, to));
  };
  const auto with_schema = [&](const std::string& schema) {
    return continuation_snapshot("\"schema_version\":" + schema + "," + base);
  };
  struct Case {
    std::string snapshot;
    std::string_view refusal;  // empty: accepted
    bool has_source;
  };
  const Case cases[] = {
      {"{}", "", false},
      {R"({"creation_origin":"manual","other":1})", "", false},
      {R"({"source_continuation":{}})", kContractUnsupported, false},
      {R"({"creation_origin":"manual","source_continuation":null})", kContractUnsupported, false},
      {R"({"creation_origin":"scheduled_continuation"})", kMetadataInvalid, false},
      {"not json", kMetadataInvalid, false},
      {"[1]", kMetadataInvalid, false},
      {with_schema("1"), "", true},
      {with_schema("2"), kContractUnsupported, false},
      {with_schema("-1"), kMetadataInvalid, false},
      {with_schema("1.0"), kMetadataInvalid, false},
      {with_schema("\"1\""), kMetadataInvalid, false},
      {continuation_snapshot(base), kMetadataInvalid, false},
      {continuation_snapshot("\"schema_version\":1," + base + ",\"extra\":1"), kMetadataInvalid,
       false},
      {changed("\"standard\"", "\"goal\""), kMetadataInvalid, false},
      {changed("\"standard\",\"goal_id\":null", "\"goal\",\"goal_id\":\"goal-1\""), "", true},
      {changed("\"standard\"", "\"chat\""), kMetadataInvalid, false},
      {changed("\"approved_plan_source_run_id\":null", "\"approved_plan_source_run_id\":\"run-p\""),
       kMetadataInvalid, false},
      {changed("\"source_chat_id\":\"chat-1\"", "\"source_chat_id\":\"\""), kMetadataInvalid,
       false},
      {changed("\"source_execution_epoch\":3", "\"source_execution_epoch\":-3"), kMetadataInvalid,
       false},
  };
  for (const auto& c : cases) {
    auto result = continuation_source(c.snapshot);
    if (c.refusal.empty()) {
      ASSERT_TRUE(result) << c.snapshot << " -> " << result.error().reason_code;
      EXPECT_EQ(result->has_value(), c.has_source) << c.snapshot;
    } else {
      ASSERT_FALSE(result) << c.snapshot;
      EXPECT_EQ(result.error().reason_code, c.refusal) << c.snapshot;
    }
  }
}

TEST(WakeUpContinuationSource, BindingAndDefinitionRules) {
  auto source = continuation_source(continuation_snapshot());
  ASSERT_TRUE(source && *source);
  const auto& s = **source;
  EXPECT_TRUE(valid_continuation_binding(s, {"existing_chat", "chat-1", "chat-1", std::nullopt}));
  EXPECT_FALSE(valid_continuation_binding(s, {"task_chat", "chat-1", "chat-1", std::nullopt}));
  EXPECT_FALSE(valid_continuation_binding(s, {"existing_chat", "chat-2", "chat-2", std::nullopt}));
  EXPECT_FALSE(
      valid_continuation_binding(s, {"existing_chat", "chat-1", std::nullopt, std::nullopt}));
  EXPECT_FALSE(valid_continuation_binding(s, {"existing_chat", "chat-1", "chat-1", "goal-1"}));

  const Destination where{"existing_chat", "chat-1", "chat-1", std::nullopt};
  EXPECT_TRUE(valid_continuation_definition(s, where, "one_time", R"({"kind":"after_first_run"})"));
  EXPECT_FALSE(
      valid_continuation_definition(s, where, "interval", R"({"kind":"after_first_run"})"));
  EXPECT_FALSE(valid_continuation_definition(s, where, "one_time", R"({"kind":"never"})"));
  EXPECT_FALSE(
      valid_continuation_definition(s, where, "one_time", R"({"kind":"after_first_run","n":1})"));
  EXPECT_FALSE(valid_continuation_definition(s, where, "one_time", "after_first_run"));
}

TEST(WakeUpRunIds, FreshIdentifiersAndNoEntropy) {
  auto first = new_run_id(system_entropy());
  auto second = new_run_id(system_entropy());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 28u);
  EXPECT_TRUE(testing_support::is_run_id(*first)) << *first;
  EXPECT_NE(*first, *second);
  auto none = new_run_id([](std::span<std::uint8_t>) { return false; });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().reason_code, kRunIdUnavailable);
}

class WakeUpOpenTest : public WakeUpStoreTest {};

TEST_F(WakeUpOpenTest, PathsThatCannotBeOpenedAreUnavailable) {
  testing::TempDir outside;
  kelto::testing::create_wake_up_database(outside / "wake_ups.sqlite3");
  const std::string paths[] = {
      "/" + std::string(4096, 'a'),
      "wake_ups.sqlite3",
      (dir_ / "wake\tups.sqlite3").string(),
      (dir_ / "missing.sqlite3").string(),
      (outside / "wake_ups.sqlite3").string(),
  };
  for (const auto& path : paths) {
    auto opened = open_database(context_, path);
    ASSERT_FALSE(opened) << path;
    EXPECT_EQ(opened.error().reason_code, kDatabaseUnavailable);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.sqlite3"));
}

TEST_F(WakeUpOpenTest, TheConnectionUsesWriteAheadLogging) {
  kelto::testing::create_empty_database(dir_ / "plain.sqlite3");
  {
    SQLite::Database before((dir_ / "plain.sqlite3").string());
    EXPECT_EQ(before.execAndGet("PRAGMA journal_mode").getString(), "delete");
  }
  ASSERT_TRUE(open_database(context_, (dir_ / "plain.sqlite3").string()));
  SQLite::Database after((dir_ / "plain.sqlite3").string());
  EXPECT_EQ(after.execAndGet("PRAGMA journal_mode").getString(), "wal");
}

TEST_F(WakeUpOpenTest, AWriterHoldingTheDatabaseTooLongMakesItUnavailable) {
  add_definition();
  add_run();
  SQLite::Database holder(database_.string(), SQLite::OPEN_READWRITE);
  holder.exec("BEGIN IMMEDIATE");
  const auto started = std::chrono::steady_clock::now();
  auto claimed = run_lease::persist_run_claim_fenced(context_, lease());
  const auto waited = std::chrono::steady_clock::now() - started;
  holder.exec("ROLLBACK");
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error(), kDatabaseUnavailable);
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_EQ(testing_support::text(run(), "status"), "queued");
}

}  // namespace
}  // namespace kelto::wake_up_store
