#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "kelto_core/json.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "runtime/lifetime/durable_run_store.hpp"
#include "runtime_store_schema.hpp"

namespace kelto::durable_run_store::cancellation {
namespace {

constexpr std::string_view kRunId = "run-1";

json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

std::string text_of(const testing::Row& row, const std::string& column) {
  return std::get<std::string>(row.at(column));
}

std::int64_t integer_of(const testing::Row& row, const std::string& column) {
  return std::get<std::int64_t>(row.at(column));
}

class CancellationTest : public ::testing::Test {
 protected:
  CancellationTest() {
    testing::create_durable_run_database(database_);
    context_.data_root = dir_.path();
    context_.signal = [this](const CancellationScope& scope) {
      std::lock_guard lock(signals_mutex_);
      signals_.push_back(scope);
    };
  }

  // A run row whose payload agrees with it; `extra` members are added to the
  // payload object (text of members without the braces).
  void insert_run(std::string_view status, std::int64_t version, std::int64_t sequence,
                  std::string_view extra = "", std::string_view run_id = kRunId) {
    std::string payload = "{\"run_id\":\"" + std::string(run_id) + "\",\"status\":\"" +
                          std::string(status) + "\",\"state_version\":" + std::to_string(version) +
                          ",\"next_event_seq\":" + std::to_string(sequence);
    if (!extra.empty()) payload += "," + std::string(extra);
    payload += "}";
    insert_raw(status, version, sequence, payload, run_id);
  }

  void insert_raw(std::string_view status, std::int64_t version, std::int64_t sequence,
                  const std::string& payload, std::string_view run_id = kRunId) {
    testing::insert_row(database_, "run_records", {},
                        {{"run_id", std::string(run_id)},
                         {"status", std::string(status)},
                         {"state_version", version},
                         {"next_event_seq", sequence},
                         {"payload_json", payload},
                         {"updated_at", std::string("2030-01-01T00:00:00Z")}});
  }

  CancellationRequest request(std::string target = "cancel_requested",
                              std::uint64_t expected = 3) const {
    std::string event = target == "cancelled" ? "run_cancelled" : "run_cancel_requested";
    return CancellationRequest{.database_path = database_.string(),
                               .run_id = std::string(kRunId),
                               .expected_state_version = expected,
                               .target_status = std::move(target),
                               .event_kind = std::move(event),
                               .reason_code = "user_stop",
                               .now = "2030-01-02T03:04:05Z"};
  }

  testing::Row row() const {
    return *testing::select_row(database_, "run_records", "run_id", std::string(kRunId));
  }

  json::Value stored_payload() const { return parse(text_of(row(), "payload_json")); }

  std::vector<CancellationScope> signals() {
    std::lock_guard lock(signals_mutex_);
    return signals_;
  }

  static constexpr std::string_view kOwner =
      R"("profile_id":"profile-a","account_id":"account-a","tenant_id":"tenant-a","workspace_id":"workspace-a")";

  testing::TempDir dir_;
  std::filesystem::path database_ = dir_ / "runs.sqlite3";
  StoreContext context_;
  std::mutex signals_mutex_;
  std::vector<CancellationScope> signals_;
};

TEST_F(CancellationTest, RequestRulesRefuseBeforeTheFileIsOpened) {
  struct Case {
    const char* what;
    void (*change)(CancellationRequest&);
  };
  const Case cases[] = {
      {"relative path", [](CancellationRequest& r) { r.database_path = "runs.sqlite3"; }},
      {"newline in path", [](CancellationRequest& r) { r.database_path += "\n"; }},
      {"empty run id", [](CancellationRequest& r) { r.run_id.clear(); }},
      {"run id of 257", [](CancellationRequest& r) { r.run_id = std::string(257, 'r'); }},
      {"unknown target", [](CancellationRequest& r) { r.target_status = "failed"; }},
      {"cancelled with a request event",
       [](CancellationRequest& r) { r.target_status = "cancelled"; }},
      {"request with a cancelled event",
       [](CancellationRequest& r) { r.event_kind = "run_cancelled"; }},
      {"event kind with a dot", [](CancellationRequest& r) { r.event_kind = "run.cancel"; }},
      {"reason code of 129", [](CancellationRequest& r) { r.reason_code = std::string(129, 'x'); }},
      {"reason code with a space", [](CancellationRequest& r) { r.reason_code = "user stop"; }},
      {"empty now", [](CancellationRequest& r) { r.now.clear(); }},
      {"now of 129", [](CancellationRequest& r) { r.now = std::string(129, '1'); }},
      {"now with a tab", [](CancellationRequest& r) { r.now = "2030\t01"; }},
  };
  for (const auto& c : cases) {
    auto changed = request();
    changed.database_path = (dir_ / "missing" / "runs.sqlite3").string();
    c.change(changed);
    auto result = persist_cancellation_observed(context_, changed);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), "durable_run_cancellation_input_invalid") << c.what;
  }
  auto limits = request();
  limits.reason_code = "exact_stop:" + std::string(117, 'a');
  limits.now = std::string(128, '1');
  limits.database_path = (dir_ / "missing.sqlite3").string();
  auto unavailable = persist_cancellation_observed(context_, limits);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error(), "durable_run_cancellation_database_unavailable");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.sqlite3"));
}

TEST_F(CancellationTest, APathOutsideTheDataRootIsABadRequest) {
  testing::TempDir other;
  testing::create_durable_run_database(other / "runs.sqlite3");
  auto outside = request();
  outside.database_path = (other / "runs.sqlite3").string();
  auto result = persist_cancellation_observed(context_, outside);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "durable_run_cancellation_input_invalid");
}

TEST_F(CancellationTest, OutcomesByStoredStatusAndTarget) {
  struct Case {
    std::string_view stored;
    std::string target;
    std::string_view expected;  // outcome word or failure code
  };
  const Case cases[] = {
      {"running", "cancel_requested", "cancelled"},
      {"awaiting_plan_review", "cancel_requested", "cancelled"},
      {"finalizing", "cancel_requested", "cancelled"},
      {"cancel_requested", "cancelled", "cancelled"},
      {"cancel_requested", "cancel_requested", "already_committed"},
      {"completed", "cancel_requested", "already_terminal"},
      {"completed", "cancelled", "already_terminal"},
      {"cancelled", "cancelled", "already_terminal"},
      {"denied", "cancel_requested", "already_terminal"},
      {"running", "cancelled", "durable_run_cancellation_not_claimable"},
      {"preparing", "cancelled", "durable_run_cancellation_not_claimable"},
      {"unknown_status", "cancel_requested", "durable_run_cancellation_not_claimable"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string run_id = "run-case-" + std::to_string(n++);
    insert_run(c.stored, 3, 7, kOwner, run_id);
    auto r = request(c.target);
    r.run_id = run_id;
    auto result = persist_cancellation_observed(context_, r);
    SCOPED_TRACE(std::string(c.stored) + " -> " + c.target);
    auto stored = *testing::select_row(database_, "run_records", "run_id", run_id);
    if (c.expected.starts_with("durable_")) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.expected);
      EXPECT_EQ(integer_of(stored, "state_version"), 3);
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(outcome_word(result->outcome), c.expected);
    if (result->outcome == CancellationOutcome::cancelled) {
      EXPECT_EQ(result->state_version, 4u);
      EXPECT_EQ(text_of(stored, "status"), c.target);
      EXPECT_EQ(integer_of(stored, "state_version"), 4);
      EXPECT_EQ(integer_of(stored, "next_event_seq"), 8);
      EXPECT_EQ(text_of(stored, "updated_at"), "2030-01-02T03:04:05Z");
    } else {
      // Nothing written, the stored version answered.
      EXPECT_EQ(result->state_version, 3u);
      EXPECT_EQ(text_of(stored, "status"), c.stored);
      EXPECT_EQ(integer_of(stored, "next_event_seq"), 7);
    }
  }
  EXPECT_EQ(outcome_reason_code(CancellationOutcome::cancelled),
            "durable_run_cancellation_committed");
  EXPECT_EQ(outcome_reason_code(CancellationOutcome::already_committed),
            "durable_run_cancellation_already_committed");
  EXPECT_EQ(outcome_reason_code(CancellationOutcome::already_terminal),
            "durable_run_cancellation_already_terminal");
}

TEST_F(CancellationTest, RowAndPayloadMustAgreeAndCountersMustBeSound) {
  struct Case {
    const char* what;
    std::string status;
    std::int64_t version;
    std::int64_t sequence;
    std::string payload;
    std::uint64_t expected;
    std::string_view code;
  };
  const std::string good =
      R"({"run_id":"run-1","status":"running","state_version":3,"next_event_seq":7})";
  const Case cases[] = {
      {"expected one below", "running", 3, 7, good, 2, "durable_run_cancellation_state_conflict"},
      {"negative version", "running", -1, 7, good, 3, "durable_run_cancellation_state_conflict"},
      {"sequence zero", "running", 3, 0, good, 3, "durable_run_cancellation_state_conflict"},
      {"payload status differs", "running", 3, 7,
       R"({"run_id":"run-1","status":"created","state_version":3,"next_event_seq":7})", 3,
       "durable_run_cancellation_schema_invalid"},
      {"payload sequence differs", "running", 3, 7,
       R"({"run_id":"run-1","status":"running","state_version":3,"next_event_seq":6})", 3,
       "durable_run_cancellation_schema_invalid"},
      {"payload not an object", "running", 3, 7, "[1,2]", 3,
       "durable_run_cancellation_schema_invalid"},
      {"payload not JSON", "running", 3, 7, "{run_id", 3,
       "durable_run_cancellation_schema_invalid"},
      {"events not a list", "running", 3, 7,
       R"({"run_id":"run-1","status":"running","state_version":3,"next_event_seq":7,"events":{}})",
       3, "durable_run_cancellation_schema_invalid"},
      {"receipts not an object", "running", 3, 7,
       R"({"run_id":"run-1","status":"running","state_version":3,"next_event_seq":7,"control_request_invalidation_receipts":[]})",
       3, "durable_run_cancellation_schema_invalid"},
      {"version at the limit", "running", INT64_MAX, 7,
       R"({"run_id":"run-1","status":"running","state_version":9223372036854775807,"next_event_seq":7})",
       static_cast<std::uint64_t>(INT64_MAX), "durable_run_cancellation_state_conflict"},
      {"already committed at version 0", "cancel_requested", 0, 7, good, 0,
       "durable_run_cancellation_schema_invalid"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::create_durable_run_database(dir / "runs.sqlite3");
    testing::insert_row(dir / "runs.sqlite3", "run_records", {},
                        {{"run_id", std::string(kRunId)},
                         {"status", c.status},
                         {"state_version", c.version},
                         {"next_event_seq", c.sequence},
                         {"payload_json", c.payload},
                         {"updated_at", std::string("then")}});
    auto r = request("cancel_requested", c.expected);
    r.database_path = (dir / "runs.sqlite3").string();
    auto result = persist_cancellation_observed(StoreContext{dir.path(), {}}, r);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.code) << c.what;
    auto stored = *testing::select_row(dir / "runs.sqlite3", "run_records", "run_id", "run-1");
    EXPECT_EQ(text_of(stored, "payload_json"), c.payload) << c.what;
    EXPECT_EQ(text_of(stored, "updated_at"), "then") << c.what;
  }

  auto missing = request();
  missing.run_id = "run-unknown";
  auto result = persist_cancellation_observed(context_, missing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "durable_run_cancellation_scope_mismatch");
}

TEST_F(CancellationTest, AColumnOfTheWrongTypeIsASchemaFailure) {
  testing::insert_row(database_, "run_records", {},
                      {{"run_id", std::string(kRunId)},
                       {"status", std::string("running")},
                       {"state_version", std::string("three")},
                       {"next_event_seq", std::int64_t{7}},
                       {"payload_json", std::string("{}")},
                       {"updated_at", std::string("then")}});
  auto result = persist_cancellation_observed(context_, request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "durable_run_cancellation_schema_invalid");
}

TEST_F(CancellationTest, PendingRequestsAreInvalidatedWithReceiptsAndOneEvent) {
  insert_run(
      "awaiting_approval", 3, 7,
      R"("pending_approval_request_id":null,"pending_approval_snapshot":{"request_id":"appr-1","tool":"x"},)"
      R"("pending_user_input_request_id":"input-1","pending_plan_review":{"request_id":"plan-1"},)"
      R"("reason_code":"kept_until_cancelled","custom":{"b":1,"a":[true,null,"é"]},"events":[{"seq":6,"kind":"run_started"}])");
  auto result = persist_cancellation_observed(context_, request());
  ASSERT_TRUE(result) << result.error();

  const auto payload = stored_payload();
  const auto expected = parse(R"({
    "run_id":"run-1","status":"cancel_requested","state_version":4,"next_event_seq":8,
    "finalization_phase":"none","continuation_kind":"none",
    "pending_approval_request_id":null,"pending_approval_snapshot":null,
    "pending_user_input_request_id":null,"pending_user_input_snapshot":null,
    "pending_plan_review":null,
    "reason_code":"kept_until_cancelled",
    "custom":{"b":1,"a":[true,null,"é"]},
    "control_request_invalidation_receipts":{
      "appr-1":{"request_id":"appr-1","request_kind":"approval","reason":"run_stopped","state_version":4,"invalidated_at":"2030-01-02T03:04:05Z"},
      "input-1":{"request_id":"input-1","request_kind":"user_input","reason":"run_stopped","state_version":4,"invalidated_at":"2030-01-02T03:04:05Z"},
      "plan-1":{"request_id":"plan-1","request_kind":"plan_review","reason":"run_stopped","state_version":4,"invalidated_at":"2030-01-02T03:04:05Z"}},
    "events":[
      {"seq":6,"kind":"run_started"},
      {"seq":7,"kind":"run_cancel_requested","payload":{
        "reason":"user_stop",
        "invalidated_approval_request_id":"appr-1",
        "invalidated_user_input_request_id":"input-1",
        "invalidated_plan_review_request_id":"plan-1",
        "invalidated_requests":[
          {"kind":"approval","request_id":"appr-1","reason":"run_stopped"},
          {"kind":"user_input","request_id":"input-1","reason":"run_stopped"},
          {"kind":"plan_review","request_id":"plan-1","reason":"run_stopped"}]}}],
    "event_replay_floor_seq":6})");
  auto normalized = payload;
  normalized.normalize();
  auto expected_normalized = expected;
  expected_normalized.normalize();
  EXPECT_EQ(json::write(normalized), json::write(expected_normalized));

  // Stored compactly with every object's keys in byte order, non-ASCII kept.
  const auto text = text_of(row(), "payload_json");
  EXPECT_EQ(text, *json::write_sorted(payload, {.escape_from = 0x110000}));
  EXPECT_NE(text.find("\"custom\":{\"a\":[true,null,\"é\"],\"b\":1}"), std::string::npos);
}

TEST_F(CancellationTest, CancelledClearsTheRunsExecutionFields) {
  insert_run(
      "cancel_requested", 3, 7,
      R"("reason_code":"x","diagnosis":"d","execution_owner":"w","consistency_phase":"p","coverage_phase":"c","continuation_state":"continuable")");
  auto r = request("cancelled");
  r.event_kind = "run_cancelled_by_user";
  auto result = persist_cancellation_observed(context_, r);
  ASSERT_TRUE(result) << result.error();
  const auto payload = stored_payload();
  for (std::string_view field :
       {"reason_code", "diagnosis", "execution_owner", "consistency_phase", "coverage_phase"}) {
    ASSERT_NE(payload.find(field), nullptr) << field;
    EXPECT_TRUE(payload.find(field)->is_null()) << field;
  }
  EXPECT_EQ(payload.find("continuation_state")->as_string(), "not_continuable");
  EXPECT_EQ(payload.find("last_consistency_reason_code")->as_string(), "user_stop");
  // No pending request: the event has only its reason.
  const auto& event = payload.find("events")->as_array().back();
  EXPECT_EQ(json::write(*event.find("payload")), R"({"reason":"user_stop"})");
  EXPECT_EQ(payload.find("event_replay_floor_seq")->as_unsigned(), 7u);
}

TEST_F(CancellationTest, ReceiptsAndEventsAreTrimmedOldestFirst) {
  std::string receipts = "\"control_request_invalidation_receipts\":{";
  for (int i = 0; i < 64; ++i) {
    if (i > 0) receipts += ",";
    // "r-05" is the oldest by state version; ties at version 10 go by time.
    const int version = i == 5 ? 1 : 10;
    receipts += "\"r-" + std::to_string(100 + i) +
                "\":{\"state_version\":" + std::to_string(version) +
                ",\"invalidated_at\":\"2030-01-01T00:00:" + std::to_string(10 + i) + "\"}";
  }
  receipts += "}";
  std::string events = "\"events\":[";
  for (int i = 0; i < 512; ++i) {
    if (i > 0) events += ",";
    events += "{\"seq\":" + std::to_string(1000 + i) + ",\"kind\":\"step\"}";
  }
  events += "]";
  insert_run("running", 3, 1512,
             receipts + "," + events + R"(,"pending_approval_request_id":"appr-new")");
  auto result = persist_cancellation_observed(context_, request());
  ASSERT_TRUE(result) << result.error();

  const auto payload = stored_payload();
  const auto& kept = payload.find("control_request_invalidation_receipts")->as_object();
  EXPECT_EQ(kept.size(), 64u);
  EXPECT_EQ(payload.find("control_request_invalidation_receipts")->find("r-105"), nullptr);
  EXPECT_NE(payload.find("control_request_invalidation_receipts")->find("appr-new"), nullptr);

  const auto& log = payload.find("events")->as_array();
  ASSERT_EQ(log.size(), 512u);
  EXPECT_EQ(log.front().find("seq")->as_unsigned(), 1001u);
  EXPECT_EQ(log.back().find("seq")->as_unsigned(), 1512u);
  EXPECT_EQ(payload.find("event_replay_floor_seq")->as_unsigned(), 1001u);
}

TEST_F(CancellationTest, ExactStopDigestIsKeptInLowerCase) {
  struct Case {
    std::string reason;
    std::optional<std::string> digest;
  };
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  std::string lower = upper;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"exact_stop:" + upper, lower},
      {"exact_stop:" + upper.substr(1), std::nullopt},
      {"exact_stop:" + upper.substr(1) + "g", std::nullopt},
      {"exact_stop" + upper, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string run_id = "run-digest-" + std::to_string(n++);
    insert_run("running", 3, 7, "", run_id);
    auto r = request();
    r.run_id = run_id;
    r.reason_code = c.reason;
    ASSERT_TRUE(persist_cancellation_observed(context_, r)) << c.reason;
    auto stored = *testing::select_row(database_, "run_records", "run_id", run_id);
    auto payload = parse(text_of(stored, "payload_json"));
    const auto* digest = payload.find("exact_cancel_request_digest");
    if (c.digest) {
      ASSERT_NE(digest, nullptr) << c.reason;
      EXPECT_EQ(digest->as_string(), *c.digest);
    } else {
      EXPECT_EQ(digest, nullptr) << c.reason;
    }
  }
}

TEST_F(CancellationTest, TheBrokerIsSignalledOnlyForARunWithAnOwner) {
  insert_run("running", 3, 7, kOwner);
  ASSERT_TRUE(persist_cancellation_observed(context_, request()));
  const CancellationScope expected{"profile-a", "account-a", "tenant-a", "workspace-a", "run-1"};
  ASSERT_EQ(signals().size(), 1u);
  EXPECT_EQ(signals()[0], expected);

  // A repeated request is idempotent and signals again.
  auto repeated = persist_cancellation_observed(context_, request("cancel_requested", 4));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->outcome, CancellationOutcome::already_committed);
  EXPECT_EQ(signals().size(), 2u);

  // Without owner fields the write still commits; only the signal is skipped.
  insert_run("running", 3, 7, R"("profile_id":"profile-a","account_id":"")", "run-2");
  auto r = request();
  r.run_id = "run-2";
  auto result = persist_cancellation_observed(context_, r);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, CancellationOutcome::cancelled);
  EXPECT_EQ(signals().size(), 2u);
}

TEST_F(CancellationTest, AnAlreadyTerminalRunIsSignalledOnlyWhenItsPayloadNamesTheRow) {
  struct Case {
    const char* run_id;
    std::string payload_members;  // besides the owner
    bool signalled;
  };
  const Case cases[] = {
      {"run-a", R"("run_id":"run-a","status":"completed","state_version":3)", true},
      {"run-b", R"("run_id":"run-b","status":"running","state_version":3)", false},
      {"run-c", R"("run_id":"run-c","status":"completed","state_version":2)", false},
      {"run-d", R"("run_id":"run-x","status":"completed","state_version":3)", false},
  };
  for (const auto& c : cases) {
    insert_raw("completed", 3, 7, "{" + c.payload_members + "," + std::string(kOwner) + "}",
               c.run_id);
    auto r = request();
    r.run_id = c.run_id;
    const auto before = signals().size();
    auto result = persist_cancellation_observed(context_, r);
    ASSERT_TRUE(result) << c.run_id;
    EXPECT_EQ(result->outcome, CancellationOutcome::already_terminal) << c.run_id;
    EXPECT_EQ(signals().size() - before, c.signalled ? 1u : 0u) << c.run_id;
  }
}

TEST_F(CancellationTest, RacingCancellationsOnSeparateConnectionsApplyOnce) {
  insert_run("running", 3, 7, kOwner);
  constexpr int kWorkers = 6;
  std::atomic<int> cancelled{0};
  std::atomic<int> conflicts{0};
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < kWorkers; ++i) {
      workers.emplace_back([&] {
        auto result = persist_cancellation_observed(context_, request());
        if (result && result->outcome == CancellationOutcome::cancelled) ++cancelled;
        if (!result && result.error() == "durable_run_cancellation_state_conflict") ++conflicts;
      });
    }
  }
  EXPECT_EQ(cancelled.load(), 1);
  EXPECT_EQ(conflicts.load(), kWorkers - 1);
  EXPECT_EQ(integer_of(row(), "state_version"), 4);
  EXPECT_EQ(stored_payload().find("events")->as_array().size(), 1u);
}

TEST(CancellationRules, TransitionsAgreeWithTheRunStateMachine) {
  for (std::string_view status :
       {"preparing", "created", "running", "awaiting_approval", "awaiting_plan_review",
        "awaiting_user_input", "awaiting_delegation", "awaiting_schedule", "execution_incomplete",
        "finalizing"}) {
    EXPECT_TRUE(transition_allowed(status, "cancel_requested")) << status;
    EXPECT_FALSE(transition_allowed(status, "cancelled")) << status;
    EXPECT_FALSE(is_terminal(status)) << status;
  }
  EXPECT_TRUE(transition_allowed("cancel_requested", "cancelled"));
  EXPECT_FALSE(transition_allowed("cancel_requested", "cancel_requested"));
  for (std::string_view status : {"completed", "failed", "denied", "cancelled"}) {
    EXPECT_TRUE(is_terminal(status));
    EXPECT_FALSE(transition_allowed(status, "cancel_requested"));
    EXPECT_FALSE(transition_allowed(status, "cancelled"));
  }
  EXPECT_FALSE(transition_allowed("running", "failed"));
  EXPECT_FALSE(is_terminal("Completed"));
}

}  // namespace
}  // namespace kelto::durable_run_store::cancellation
