#include <gtest/gtest.h>

#include "wake_up_fixture.hpp"

namespace kelto::wake_up_store {
namespace {

using kelto::testing::Row;
using run_outcome::Committed;
using run_outcome::DefinitionSuperseded;
using run_outcome::OutcomeRequest;
using run_outcome::persist_run_outcome_with_retry;
using testing_support::integer;
using testing_support::is_null;
using testing_support::kRunId;
using testing_support::text;
using testing_support::WakeUpStoreTest;

constexpr const char* kLater = "2030-01-01T10:00:30Z";

class RunOutcomeTest : public WakeUpStoreTest {
 protected:
  OutcomeRequest outcome(std::string status = "succeeded") const {
    return OutcomeRequest{.database_path = database_.string(),
                          .tenant_id = "tenant-a",
                          .workspace_id = "workspace-a",
                          .wake_up_id = "wu-1",
                          .wake_up_run_id = kRunId,
                          .worker_id = "worker-1",
                          .lease_token = SecretString("token-1"),
                          .now = kLater,
                          .attempt_number = 1,
                          .status = std::move(status),
                          .wake_up_status = "active"};
  }
};

TEST_F(RunOutcomeTest, InputRulesAnswerBeforeTheDatabaseIsOpened) {
  struct Case {
    const char* what;
    void (*change)(OutcomeRequest&);
    Refusal refusal;
  };
  const Case cases[] = {
      {"retry on the second attempt",
       [](OutcomeRequest& r) {
         r.status = "retry";
         r.attempt_number = 2;
         r.retry_after_at = "2030-01-01T11:00:00Z";
       },
       {"durable_wake_up_retry_exhausted", "dead_letter"}},
      {"retry without a time",
       [](OutcomeRequest& r) { r.status = "retry"; },
       {"durable_wake_up_retry_input_invalid"}},
      {"retry at now",
       [](OutcomeRequest& r) {
         r.status = "retry";
         r.retry_after_at = r.now;
       },
       {"durable_wake_up_retry_input_invalid"}},
      {"succeeded with a retry time",
       [](OutcomeRequest& r) { r.retry_after_at = "2030-01-02T00:00:00Z"; },
       {"durable_wake_up_retry_input_invalid"}},
      {"dead letter completing the definition",
       [](OutcomeRequest& r) {
         r.status = "dead_letter";
         r.wake_up_status = "completed";
       },
       {"durable_wake_up_retry_input_invalid"}},
      {"error code of 256",
       [](OutcomeRequest& r) { r.error_code = std::string(256, 'e'); },
       {"durable_wake_up_metadata_invalid"}},
      {"empty trace reference",
       [](OutcomeRequest& r) { r.trace_artifact_ref = ""; },
       {"durable_wake_up_metadata_invalid"}},
      {"third attempt",
       [](OutcomeRequest& r) { r.attempt_number = 3; },
       {"durable_wake_up_attempt_invalid"}},
      {"attempt zero",
       [](OutcomeRequest& r) { r.attempt_number = 0; },
       {"durable_wake_up_attempt_invalid"}},
      {"running is not an outcome",
       [](OutcomeRequest& r) { r.status = "running"; },
       {"durable_wake_up_status_invalid"}},
      {"unknown definition status",
       [](OutcomeRequest& r) { r.wake_up_status = "archived"; },
       {"durable_wake_up_status_invalid"}},
      {"retry time of 65 bytes",
       [](OutcomeRequest& r) { r.retry_after_at = std::string(65, '1'); },
       {"durable_wake_up_timestamp_invalid"}},
      {"empty lease token",
       [](OutcomeRequest& r) { r.lease_token.clear(); },
       {"durable_wake_up_identifier_invalid"}},
  };
  for (const auto& c : cases) {
    auto request = outcome();
    request.database_path = (dir_ / "missing.sqlite3").string();
    c.change(request);
    auto result = persist_run_outcome_with_retry(context_, request);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.refusal) << c.what;
  }
}

TEST_F(RunOutcomeTest, ASuccessClosesTheRunAndMovesTheDefinitionOn) {
  prepare({}, {{"execution_run_id", std::string("exec-old")},
               {"trace_artifact_ref", std::string("trace-old")},
               {"publication_id", std::string("pub-old")}});
  auto request = outcome();
  request.error_code = "tool_warning";
  request.publication_id = "pub-1";
  auto result = persist_run_outcome_with_retry(context_, request);
  ASSERT_TRUE(result) << result.error().reason_code;
  EXPECT_EQ(*result, run_outcome::OutcomeResult(Committed{2}));

  const auto r = run();
  EXPECT_EQ(text(r, "status"), "succeeded");
  EXPECT_EQ(text(r, "error_code"), "tool_warning");
  EXPECT_EQ(text(r, "execution_run_id"), "exec-old");  // absent keeps
  EXPECT_TRUE(is_null(r, "trace_artifact_ref"));       // absent clears
  EXPECT_EQ(text(r, "publication_id"), "pub-1");
  EXPECT_EQ(text(r, "finished_at"), kLater);
  EXPECT_TRUE(is_null(r, "retry_after_at"));
  EXPECT_TRUE(is_null(r, "dead_lettered_at"));
  for (auto column : {"lease_owner", "lease_token", "lease_expires_at", "lease_renewed_at"}) {
    EXPECT_TRUE(is_null(r, column)) << column;
  }
  const auto d = definition();
  EXPECT_EQ(text(d, "status"), "active");
  EXPECT_EQ(text(d, "next_run_at"), "2030-01-01T10:00:00Z");
  EXPECT_EQ(text(d, "last_run_at"), kLater);
  EXPECT_EQ(text(d, "last_error_reason_code"), "tool_warning");
  EXPECT_EQ(text(d, "last_error_message"), "tool_warning");
  EXPECT_EQ(integer(d, "state_version"), 2);
  EXPECT_EQ(text(d, "updated_by"), kWriterTag);

  // The lease is gone: a second report is refused.
  auto again = persist_run_outcome_with_retry(context_, outcome());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().reason_code, "durable_wake_up_lease_lost");
}

TEST_F(RunOutcomeTest, RetryWindowIsCheckedByTheDatabase) {
  struct Case {
    std::string retry_after_at;
    bool accepted;
  };
  const Case cases[] = {
      {"2030-01-02T10:00:30Z", true},   // exactly one day after now
      {"2030-01-02T10:00:31Z", false},  // one second more
      {"2030-01-01T10:00:31Z", true},
      {"2030-01-01T10:00:30Z+", false},  // sorts after now, but SQLite cannot read it
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto path = dir / "wake_ups.sqlite3";
    kelto::testing::create_wake_up_database(path);
    kelto::testing::insert_row(path, "wake_ups", kelto::testing::default_wake_up(), {});
    kelto::testing::insert_row(path, "wake_up_runs", kelto::testing::default_wake_up_run(), {});
    const StoreContext context{dir.path()};
    auto claim_request = lease();
    claim_request.database_path = path.string();
    ASSERT_TRUE(run_lease::persist_run_claim_fenced(context, claim_request));
    auto request = outcome("retry");
    request.database_path = path.string();
    request.retry_after_at = c.retry_after_at;
    auto result = persist_run_outcome_with_retry(context, request);
    const auto stored = *kelto::testing::select_row(path, "wake_up_runs", "wake_up_run_id", kRunId);
    if (c.accepted) {
      ASSERT_TRUE(result) << c.retry_after_at << ": " << result.error().reason_code;
      EXPECT_EQ(text(stored, "status"), "retry");
      EXPECT_EQ(text(stored, "retry_after_at"), c.retry_after_at);
      EXPECT_TRUE(is_null(stored, "finished_at"));
    } else {
      ASSERT_FALSE(result) << c.retry_after_at;
      EXPECT_EQ(result.error().reason_code, "durable_wake_up_retry_input_invalid");
      EXPECT_EQ(text(stored, "status"), "running");
    }
  }
}

TEST_F(RunOutcomeTest, TheLeaseAndTheRunMustStillBeTheReportersOwn) {
  prepare();
  struct Case {
    const char* what;
    void (*change)(OutcomeRequest&);
    std::string_view code;
  };
  const Case cases[] = {
      {"after the lease expired", [](OutcomeRequest& r) { r.now = "2030-01-01T10:01:00Z"; },
       "durable_wake_up_lease_lost"},
      {"other token", [](OutcomeRequest& r) { r.lease_token = SecretString("token-2"); },
       "durable_wake_up_lease_lost"},
      {"other wake-up", [](OutcomeRequest& r) { r.wake_up_id = "wu-2"; },
       "durable_wake_up_scope_mismatch"},
      {"other attempt", [](OutcomeRequest& r) { r.attempt_number = 2; },
       "durable_wake_up_state_conflict"},
  };
  const auto before = run();
  for (const auto& c : cases) {
    auto request = outcome();
    c.change(request);
    auto result = persist_run_outcome_with_retry(context_, request);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), Refusal{c.code}) << c.what;
  }
  EXPECT_EQ(run(), before);
  EXPECT_EQ(integer(definition(), "state_version"), 1);
}

TEST_F(RunOutcomeTest, ARetryForAReconfiguredDefinitionIsStoredAsCancelled) {
  prepare();
  set_definition({{"configuration_version", std::int64_t{2}}, {"state_version", std::int64_t{5}}});
  auto request = outcome("retry");
  request.retry_after_at = "2030-01-01T11:00:00Z";
  request.error_code = "transient";
  auto result = persist_run_outcome_with_retry(context_, request);
  ASSERT_TRUE(result) << result.error().reason_code;
  EXPECT_EQ(*result, run_outcome::OutcomeResult(DefinitionSuperseded{5, "cancelled"}));
  const auto r = run();
  EXPECT_EQ(text(r, "status"), "cancelled");
  EXPECT_EQ(text(r, "error_code"), "scheduled_definition_superseded");
  EXPECT_TRUE(is_null(r, "retry_after_at"));
  EXPECT_EQ(text(r, "finished_at"), kLater);
  EXPECT_EQ(integer(definition(), "state_version"), 5);
  EXPECT_TRUE(is_null(definition(), "last_run_at"));
}

TEST_F(RunOutcomeTest, AMissingDefinitionIsSupersededAtVersionOne) {
  prepare();
  kelto::testing::update_rows(database_, "wake_ups", "wake_up_id", "wu-1",
                              {{"wake_up_id", std::string("wu-gone")}});
  auto result = persist_run_outcome_with_retry(context_, outcome("failed"));
  ASSERT_TRUE(result) << result.error().reason_code;
  EXPECT_EQ(*result, run_outcome::OutcomeResult(DefinitionSuperseded{1, "failed"}));
  EXPECT_EQ(text(run(), "status"), "failed");
}

TEST_F(RunOutcomeTest, DefinitionStatusFollowsTriggerAndScheduleKind) {
  struct Case {
    const char* what;
    Row definition;
    std::string trigger;
    std::string status;
    std::string wake_up_status;
    std::string expected_status;
    bool next_run_kept;
  };
  const Case cases[] = {
      {"manual success of a one-time definition that needs attention",
       {{"status", std::string("needs_attention")}, {"schedule_kind", std::string("one_time")}},
       "manual",
       "succeeded",
       "active",
       "completed",
       false},
      {"manual failure of a one-time definition that needs attention",
       {{"status", std::string("needs_attention")}, {"schedule_kind", std::string("one_time")}},
       "manual",
       "failed",
       "active",
       "needs_attention",
       false},
      {"manual run of a paused definition",
       {{"status", std::string("paused")}},
       "manual",
       "succeeded",
       "active",
       "paused",
       false},
      {"scheduled run asking for a pause", {}, "scheduled", "failed", "paused", "paused", false},
      {"scheduled dead letter of an interval definition",
       {},
       "scheduled",
       "dead_letter",
       "active",
       "active",
       true},
      {"dead letter of a one-time definition",
       {{"schedule_kind", std::string("one_time")}},
       "scheduled",
       "dead_letter",
       "needs_attention",
       "needs_attention",
       false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto path = dir / "wake_ups.sqlite3";
    kelto::testing::create_wake_up_database(path);
    kelto::testing::insert_row(path, "wake_ups", kelto::testing::default_wake_up(), c.definition);
    kelto::testing::insert_row(path, "wake_up_runs", kelto::testing::default_wake_up_run(),
                               {{"trigger_type", c.trigger}});
    const StoreContext context{dir.path()};
    auto claim_request = lease();
    claim_request.database_path = path.string();
    ASSERT_TRUE(run_lease::persist_run_claim_fenced(context, claim_request)) << c.what;
    auto request = outcome(c.status);
    request.database_path = path.string();
    request.wake_up_status = c.wake_up_status;
    auto result = persist_run_outcome_with_retry(context, request);
    ASSERT_TRUE(result) << c.what << ": " << result.error().reason_code;
    EXPECT_TRUE(std::holds_alternative<Committed>(*result)) << c.what;
    const auto d = *kelto::testing::select_row(path, "wake_ups", "wake_up_id", "wu-1");
    EXPECT_EQ(text(d, "status"), c.expected_status) << c.what;
    EXPECT_EQ(!is_null(d, "next_run_at"), c.next_run_kept) << c.what;
    if (c.status == "dead_letter") {
      const auto r = *kelto::testing::select_row(path, "wake_up_runs", "wake_up_run_id", kRunId);
      EXPECT_EQ(text(r, "dead_lettered_at"), kLater) << c.what;
    }
  }
}

TEST_F(RunOutcomeTest, ADeadLetterMustKeepARecurringDefinitionRunning) {
  prepare();
  auto pause = outcome("dead_letter");
  pause.wake_up_status = "paused";
  auto refused = persist_run_outcome_with_retry(context_, pause);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason_code, "durable_wake_up_retry_input_invalid");

  set_definition({{"next_run_at", nullptr}});
  auto no_next = persist_run_outcome_with_retry(context_, outcome("dead_letter"));
  ASSERT_FALSE(no_next);
  EXPECT_EQ(no_next.error().reason_code, "durable_wake_up_retry_input_invalid");
  EXPECT_EQ(text(run(), "status"), "running");
}

TEST_F(RunOutcomeTest, ASuccessOfANewChatRunNeedsItsResultChat) {
  const std::string session = std::string("scheduled-") + kRunId;
  prepare({{"destination", std::string("new_chat_each_run")}},
          {{"destination", std::string("new_chat_each_run")}, {"session_id", session}});
  auto refused = persist_run_outcome_with_retry(context_, outcome());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason_code, "durable_wake_up_metadata_invalid");
  // A failure needs no result chat.
  EXPECT_TRUE(persist_run_outcome_with_retry(context_, outcome("failed")));
}

TEST_F(RunOutcomeTest, AnUnsupportedDestinationCarriesItsCompanion) {
  prepare();
  set_run({{"destination", std::string("inbox")}});
  auto refused = persist_run_outcome_with_retry(context_, outcome());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            (Refusal{"durable_wake_up_contract_unsupported", "unsupported_contract"}));
}

}  // namespace
}  // namespace kelto::wake_up_store
