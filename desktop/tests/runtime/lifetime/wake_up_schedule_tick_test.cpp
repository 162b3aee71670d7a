#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "wake_up_fixture.hpp"

namespace kelto::wake_up_store {
namespace {

using kelto::testing::Row;
using schedule_tick::NoRun;
using schedule_tick::persist_schedule_tick_with_optional_next;
using schedule_tick::RunRecorded;
using schedule_tick::TickOutcome;
using schedule_tick::TickRequest;
using testing_support::integer;
using testing_support::is_null;
using testing_support::kRunId;
using testing_support::text;
using testing_support::WakeUpStoreTest;

constexpr const char* kTickNow = "2030-01-01T10:00:05Z";
constexpr const char* kNextRun = "2030-01-01T11:00:00Z";

class ScheduleTickTest : public WakeUpStoreTest {
 protected:
  TickRequest tick(std::uint64_t expected = 1) const {
    return TickRequest{.database_path = database_.string(),
                       .tenant_id = "tenant-a",
                       .workspace_id = "workspace-a",
                       .wake_up_id = "wu-1",
                       .expected_state_version = expected,
                       .now = kTickNow,
                       .next_run_at = kNextRun,
                       .worker_id = "scheduler-1"};
  }

  std::vector<std::string> run_ids() const {
    SQLite::Database db(database_.string());
    SQLite::Statement query(db, "SELECT wake_up_run_id FROM wake_up_runs ORDER BY rowid");
    std::vector<std::string> ids;
    while (query.executeStep()) ids.push_back(query.getColumn(0).getString());
    return ids;
  }

  RunRecorded expect_run(const StoreResult<schedule_tick::TickResult>& result) {
    EXPECT_TRUE(result) << (result ? "" : result.error().reason_code);
    if (!result || !std::holds_alternative<RunRecorded>(*result)) return {};
    return std::get<RunRecorded>(*result);
  }
};

TEST_F(ScheduleTickTest, ADueTickQueuesARunAndAdvancesTheDefinition) {
  add_definition({{"target_chat_id", std::string("chat-7")},
                  {"goal_id", std::string("goal-1")},
                  {"configuration_version", std::int64_t{3}}});
  const auto recorded = expect_run(persist_schedule_tick_with_optional_next(context_, tick()));
  EXPECT_EQ(recorded.outcome, TickOutcome::queued);
  EXPECT_EQ(recorded.state_version, 2u);
  EXPECT_TRUE(testing_support::is_run_id(recorded.run_id));

  const auto r = run(recorded.run_id);
  const std::pair<const char*, std::string> expected[] = {
      {"tenant_id", "tenant-a"},
      {"workspace_id", "workspace-a"},
      {"wake_up_id", "wu-1"},
      {"session_id", "chat-7"},  // the target chat of a thread destination
      {"trigger_type", "scheduled"},
      {"status", "queued"},
      {"instruction_path", "instructions/wu-1.md"},
      {"instruction_digest", "digest-1"},
      {"tool_policy", "standard"},
      {"created_at", kTickNow},
      {"queued_at", kTickNow},
      {"updated_at", kTickNow},
      {"attempt_number", "0"},
      {"destination", "thread"},
      {"target_chat_id", "chat-7"},
      {"goal_id", "goal-1"},
      {"binding_snapshot", "{}"},
      {"occurrence_at", "2030-01-01T10:00:00Z"},
      {"coalesced_count", "0"},
      {"unread", "1"},
      {"profile_id", "profile-a"},
      {"account_id", "account-a"},
      {"claimed_configuration_version", "3"},
  };
  for (const auto& [column, value] : expected) EXPECT_EQ(text(r, column), value) << column;
  for (auto column : {"summary", "error_code", "finished_at", "claimed_at", "lease_owner",
                      "result_chat_id", "coalesced_through", "retry_after_at"}) {
    EXPECT_TRUE(is_null(r, column)) << column;
  }
  const auto d = definition();
  EXPECT_EQ(text(d, "next_run_at"), kNextRun);
  EXPECT_EQ(integer(d, "state_version"), 2);
  EXPECT_EQ(text(d, "updated_by"), kWriterTag);
  EXPECT_EQ(text(d, "updated_at"), kTickNow);

  // The scheduler must re-read before its next tick.
  auto stale = persist_schedule_tick_with_optional_next(context_, tick(1));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), (Refusal{"durable_wake_up_state_conflict", "state_conflict"}));
}

TEST_F(ScheduleTickTest, RefusalsWriteNothing) {
  struct Case {
    const char* what;
    Row definition;
    void (*change)(TickRequest&);
    Refusal refusal;
  };
  const Case cases[] = {
      {"expected version one below",
       {{"state_version", std::int64_t{2}}},
       nullptr,
       {"durable_wake_up_state_conflict", "state_conflict"}},
      {"next run later than now",
       {{"next_run_at", std::string("2030-01-01T10:00:06Z")}},
       nullptr,
       {"durable_wake_up_not_due", "not_due"}},
      {"status differing in letter case",
       {{"status", std::string("Active")}},
       nullptr,
       {"durable_wake_up_not_due", "not_due"}},
      {"paused",
       {{"status", std::string("paused")}},
       nullptr,
       {"durable_wake_up_not_due", "not_due"}},
      {"archived",
       {{"archived", std::int64_t{1}}},
       nullptr,
       {"durable_wake_up_not_due", "not_due"}},
      {"no next run", {{"next_run_at", nullptr}}, nullptr, {"durable_wake_up_not_due", "not_due"}},
      {"event schedule",
       {{"schedule_kind", std::string("event")}},
       nullptr,
       {"durable_wake_up_contract_unsupported", "unsupported_contract"}},
      {"unsupported destination",
       {{"destination", std::string("inbox")}},
       nullptr,
       {"durable_wake_up_contract_unsupported", "unsupported_contract"}},
      {"foreign continuation source",
       {{"binding_snapshot", std::string(R"({"source_continuation":{}})")}},
       nullptr,
       {"durable_wake_up_contract_unsupported", "unsupported_contract"}},
      {"continuation of another schema version",
       {{"binding_snapshot",
         testing_support::replaced(testing_support::continuation_snapshot(),
                                   R"("schema_version":1)", R"("schema_version":2)")}},
       nullptr,
       {"durable_wake_up_contract_unsupported", "unsupported_contract"}},
      {"task chat without target",
       {{"destination", std::string("task_chat")}},
       nullptr,
       {"durable_wake_up_metadata_invalid"}},
      {"new chat with a target",
       {{"destination", std::string("new_chat_each_run")},
        {"target_chat_id", std::string("chat-1")}},
       nullptr,
       {"durable_wake_up_metadata_invalid"}},
      {"interval tick without next run",
       {},
       [](TickRequest& r) { r.next_run_at.reset(); },
       {"durable_wake_up_schema_invalid"}},
      {"one-time tick with next run",
       {{"schedule_kind", std::string("one_time")}},
       nullptr,
       {"durable_wake_up_schema_invalid"}},
      {"definition of another workspace",
       {{"workspace_id", std::string("workspace-b")}},
       nullptr,
       {"durable_wake_up_scope_mismatch"}},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto path = dir / "wake_ups.sqlite3";
    kelto::testing::create_wake_up_database(path);
    kelto::testing::insert_row(path, "wake_ups", kelto::testing::default_wake_up(), c.definition);
    const auto before = *kelto::testing::select_row(path, "wake_ups", "wake_up_id", "wu-1");
    auto request = tick();
    request.database_path = path.string();
    if (c.change != nullptr) c.change(request);
    auto result = persist_schedule_tick_with_optional_next(StoreContext{dir.path()}, request);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.refusal) << c.what;
    EXPECT_EQ(*kelto::testing::select_row(path, "wake_ups", "wake_up_id", "wu-1"), before)
        << c.what;
    EXPECT_EQ(kelto::testing::count_rows(path, "wake_up_runs"), 0) << c.what;
  }
}

TEST_F(ScheduleTickTest, AToolPolicyOtherThanStandardStopsTheDefinition) {
  add_definition({{"tool_policy", std::string("standard ")}});
  auto result = persist_schedule_tick_with_optional_next(context_, tick());
  ASSERT_TRUE(result) << result.error().reason_code;
  EXPECT_EQ(*result, schedule_tick::TickResult(NoRun{2}));
  const auto d = definition();
  EXPECT_EQ(text(d, "tool_policy"), "invalid");
  EXPECT_EQ(text(d, "status"), "needs_attention");
  EXPECT_TRUE(is_null(d, "next_run_at"));
  EXPECT_EQ(text(d, "last_error_reason_code"), "invalid_scheduled_tool_policy");
  EXPECT_EQ(text(d, "updated_by"), kSchedulerTag);
  EXPECT_EQ(kelto::testing::count_rows(database_, "wake_up_runs"), 0);
}

TEST_F(ScheduleTickTest, ATickFoldsIntoAConsistentRunInFlight) {
  add_definition();
  add_run({{"status", std::string("running")}});
  const auto recorded = expect_run(persist_schedule_tick_with_optional_next(context_, tick()));
  EXPECT_EQ(recorded, (RunRecorded{kRunId, TickOutcome::coalesced, 2}));
  EXPECT_EQ(integer(run(), "coalesced_count"), 1);
  EXPECT_EQ(text(run(), "coalesced_through"), kTickNow);
  EXPECT_EQ(run_ids().size(), 1u);
}

TEST_F(ScheduleTickTest, OldQueuedRunsAreCancelledEvenWhenTheTickCoalesces) {
  add_definition({{"configuration_version", std::int64_t{2}}});
  add_run({{"wake_up_run_id", std::string("wur-old")},
           {"claimed_configuration_version", std::int64_t{1}},
           {"queued_at", std::string("2030-01-01T09:00:00Z")}});
  add_run({{"wake_up_run_id", std::string("wur-unbound")},
           {"claimed_configuration_version", nullptr},
           {"status", std::string("retry")},
           {"queued_at", std::string("2030-01-01T09:10:00Z")}});
  add_run({{"status", std::string("running")}, {"claimed_configuration_version", std::int64_t{2}}});
  const auto recorded = expect_run(persist_schedule_tick_with_optional_next(context_, tick()));
  EXPECT_EQ(recorded.outcome, TickOutcome::coalesced);
  EXPECT_EQ(recorded.run_id, kRunId);
  for (auto id : {"wur-old", "wur-unbound"}) {
    EXPECT_EQ(text(run(id), "status"), "cancelled") << id;
    EXPECT_EQ(text(run(id), "error_code"), "scheduled_definition_superseded") << id;
    EXPECT_EQ(text(run(id), "finished_at"), kTickNow) << id;
  }
}

TEST_F(ScheduleTickTest, OverlapsThatCannotBeFoldedAreRecordedAsSkipped) {
  struct Case {
    const char* what;
    Row definition;
    Row in_flight;
  };
  const Case cases[] = {
      {"standalone destination",
       {{"destination", std::string("standalone")}},
       {{"status", std::string("running")}, {"destination", std::string("standalone")}}},
      {"running run of another generation",
       {{"configuration_version", std::int64_t{2}}},
       {{"status", std::string("running")}}},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto path = dir / "wake_ups.sqlite3";
    kelto::testing::create_wake_up_database(path);
    kelto::testing::insert_row(path, "wake_ups", kelto::testing::default_wake_up(), c.definition);
    kelto::testing::insert_row(path, "wake_up_runs", kelto::testing::default_wake_up_run(),
                               c.in_flight);
    auto request = tick();
    request.database_path = path.string();
    const auto recorded =
        expect_run(persist_schedule_tick_with_optional_next(StoreContext{dir.path()}, request));
    EXPECT_EQ(recorded.outcome, TickOutcome::skipped_overlap) << c.what;
    ASSERT_NE(recorded.run_id, kRunId) << c.what;
    const auto skipped =
        *kelto::testing::select_row(path, "wake_up_runs", "wake_up_run_id", recorded.run_id);
    EXPECT_EQ(text(skipped, "status"), "skipped_overlap") << c.what;
    EXPECT_EQ(text(skipped, "error_code"), "overlap_inflight") << c.what;
    EXPECT_EQ(text(skipped, "finished_at"), kTickNow) << c.what;
    const auto in_flight =
        *kelto::testing::select_row(path, "wake_up_runs", "wake_up_run_id", kRunId);
    EXPECT_EQ(integer(in_flight, "coalesced_count"), 0) << c.what;
  }
}

TEST_F(ScheduleTickTest, AnInconsistentRunInFlightPutsTheDefinitionAside) {
  add_definition({{"destination", std::string("existing_chat")},
                  {"session_id", std::string("chat-2")},
                  {"target_chat_id", std::string("chat-2")}});
  add_run({{"status", std::string("running")},
           {"destination", std::string("existing_chat")},
           {"target_chat_id", std::string("chat-1")}});
  auto result = persist_schedule_tick_with_optional_next(context_, tick());
  ASSERT_TRUE(result) << result.error().reason_code;
  EXPECT_EQ(*result, schedule_tick::TickResult(NoRun{2}));
  const auto d = definition();
  EXPECT_EQ(text(d, "status"), "needs_attention");
  EXPECT_EQ(text(d, "last_error_reason_code"), "scheduled_coalesce_target_inconsistent");
  EXPECT_EQ(text(d, "updated_by"), kSchedulerTag);
  EXPECT_EQ(run_ids().size(), 1u);
}

TEST_F(ScheduleTickTest, SessionsOfCreatedRunsFollowTheDestination) {
  struct Case {
    Row definition;
    bool one_time;
    bool own_session;
  };
  const Case cases[] = {
      {{{"destination", std::string("new_chat_each_run")}}, false, true},
      {{{"destination", std::string("standalone")}}, false, true},
      {{{"destination", std::string("task_chat")}, {"target_chat_id", std::string("chat-1")}},
       false,
       false},
      {{{"schedule_kind", std::string("one_time")}}, true, false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto path = dir / "wake_ups.sqlite3";
    kelto::testing::create_wake_up_database(path);
    kelto::testing::insert_row(path, "wake_ups", kelto::testing::default_wake_up(), c.definition);
    auto request = tick();
    request.database_path = path.string();
    if (c.one_time) {
      // A run in flight does not stop a one-time tick from queuing.
      kelto::testing::insert_row(path, "wake_up_runs", kelto::testing::default_wake_up_run(),
                                 {{"status", std::string("running")}});
      request.next_run_at.reset();
    }
    auto result = persist_schedule_tick_with_optional_next(StoreContext{dir.path()}, request);
    ASSERT_TRUE(result) << result.error().reason_code;
    ASSERT_TRUE(std::holds_alternative<RunRecorded>(*result));
    const auto& recorded = std::get<RunRecorded>(*result);
    EXPECT_EQ(recorded.outcome, TickOutcome::queued);
    const auto created =
        *kelto::testing::select_row(path, "wake_up_runs", "wake_up_run_id", recorded.run_id);
    EXPECT_EQ(text(created, "session_id"),
              c.own_session ? "scheduled-" + recorded.run_id : std::string("chat-1"));
    if (c.one_time) {
      EXPECT_TRUE(is_null(*kelto::testing::select_row(path, "wake_ups", "wake_up_id", "wu-1"),
                          "next_run_at"));
    }
  }
}

TEST_F(ScheduleTickTest, NoEntropyNoRun) {
  add_definition();
  context_.entropy = [](std::span<std::uint8_t>) { return false; };
  auto result = persist_schedule_tick_with_optional_next(context_, tick());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().reason_code, "durable_wake_up_run_id_unavailable");
  EXPECT_EQ(integer(definition(), "state_version"), 1);
  EXPECT_EQ(kelto::testing::count_rows(database_, "wake_up_runs"), 0);
}

TEST_F(ScheduleTickTest, TwoTicksOfOneReadCannotBothSucceed) {
  add_definition();
  std::atomic<int> recorded{0};
  std::atomic<int> conflicts{0};
  {
    std::vector<std::jthread> schedulers;
    for (int i = 0; i < 4; ++i) {
      schedulers.emplace_back([&] {
        auto result = persist_schedule_tick_with_optional_next(context_, tick());
        if (result) ++recorded;
        if (!result && result.error().reason_code == "durable_wake_up_state_conflict") ++conflicts;
      });
    }
  }
  EXPECT_EQ(recorded.load(), 1);
  EXPECT_EQ(conflicts.load(), 3);
  EXPECT_EQ(kelto::testing::count_rows(database_, "wake_up_runs"), 1);
}

}  // namespace
}  // namespace kelto::wake_up_store
