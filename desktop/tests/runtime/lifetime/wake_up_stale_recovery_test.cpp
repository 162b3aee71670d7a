#include <gtest/gtest.h>

#include "wake_up_fixture.hpp"

namespace kelto::wake_up_store {
namespace {

using kelto::testing::Row;
using stale_recovery::DefinitionSuperseded;
using stale_recovery::recover_stale_run;
using stale_recovery::Recovered;
using stale_recovery::RecoveryLabel;
using stale_recovery::RecoveryRequest;
using testing_support::integer;
using testing_support::is_null;
using testing_support::kRunId;
using testing_support::text;
using testing_support::WakeUpStoreTest;

// The claim at kNow leases the run until 10:01:00.
constexpr const char* kAfterExpiry = "2030-01-01T10:05:00Z";

class StaleRecoveryTest : public WakeUpStoreTest {
 protected:
  RecoveryRequest recovery(std::string stale_before = "2030-01-01T10:02:00Z") const {
    return RecoveryRequest{.database_path = database_.string(),
                           .tenant_id = "tenant-a",
                           .workspace_id = "workspace-a",
                           .wake_up_run_id = kRunId,
                           .now = kAfterExpiry,
                           .stale_before = std::move(stale_before)};
  }
};

TEST_F(StaleRecoveryTest, AStaleFirstAttemptIsRetriedAtOnce) {
  prepare();
  auto result = recover_stale_run(context_, recovery());
  ASSERT_TRUE(result) << result.error().reason_code;
  EXPECT_EQ(*result, stale_recovery::RecoveryResult(Recovered{2, RecoveryLabel::recovered_retry}));
  const auto r = run();
  EXPECT_EQ(text(r, "status"), "retry");
  EXPECT_EQ(text(r, "error_code"), "wake_up_runner_interrupted");
  EXPECT_EQ(text(r, "retry_after_at"), kAfterExpiry);
  EXPECT_TRUE(is_null(r, "finished_at"));
  EXPECT_TRUE(is_null(r, "lease_owner"));
  EXPECT_TRUE(is_null(r, "lease_expires_at"));
  EXPECT_EQ(integer(r, "attempt_number"), 1);
  const auto d = definition();
  EXPECT_EQ(text(d, "status"), "active");
  EXPECT_EQ(text(d, "next_run_at"), "2030-01-01T10:00:00Z");
  EXPECT_EQ(text(d, "last_error_reason_code"), "wake_up_runner_interrupted");
  EXPECT_EQ(text(d, "last_error_message"), "wake_up_runner_interrupted");
  EXPECT_EQ(text(d, "last_run_at"), kAfterExpiry);
  EXPECT_EQ(text(d, "updated_by"), kWriterTag);

  // Claimable again at once, as its second and last attempt.
  auto again = lease(kAfterExpiry);
  ASSERT_EQ(run_lease::persist_run_claim_fenced(context_, again), 60u);
  EXPECT_EQ(integer(run(), "attempt_number"), 2);
}

TEST_F(StaleRecoveryTest, OutcomesByAttemptAndDefinition) {
  struct Case {
    const char* what;
    Row definition;
    Row run;
    stale_recovery::RecoveryResult expected;
    std::string run_status;
    std::string definition_status;
    bool next_run_kept;
  };
  const Case cases[] = {
      {"second attempt of an interval definition",
       {},
       {{"attempt_number", std::int64_t{1}}},
       Recovered{2, RecoveryLabel::recovered_dead_letter},
       "dead_letter",
       "active",
       true},
      {"second attempt of a one-time definition",
       {{"schedule_kind", std::string("one_time")}},
       {{"attempt_number", std::int64_t{1}}},
       Recovered{2, RecoveryLabel::recovered_dead_letter},
       "dead_letter",
       "needs_attention",
       false},
      {"second manual attempt of a one-time definition with a next run",
       {{"schedule_kind", std::string("one_time")}},
       {{"attempt_number", std::int64_t{1}}, {"trigger_type", std::string("manual")}},
       Recovered{2, RecoveryLabel::recovered_dead_letter},
       "dead_letter",
       "active",
       true},
      {"first attempt of a one-time definition",
       {{"schedule_kind", std::string("one_time")}},
       {},
       Recovered{2, RecoveryLabel::recovered_retry},
       "retry",
       "active",
       false},
      {"paused definition of the same configuration",
       {{"status", std::string("paused")}, {"state_version", std::int64_t{4}}},
       {{"trigger_type", std::string("manual")}},
       Recovered{4, RecoveryLabel::recovered},
       "dead_letter",
       "paused",
       true},
      {"reconfigured definition",
       {{"configuration_version", std::int64_t{2}}, {"state_version", std::int64_t{6}}},
       {},
       DefinitionSuperseded{6},
       "cancelled",
       "active",
       true},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto path = dir / "wake_ups.sqlite3";
    kelto::testing::create_wake_up_database(path);
    kelto::testing::insert_row(path, "wake_ups", kelto::testing::default_wake_up(), {});
    kelto::testing::insert_row(path, "wake_up_runs", kelto::testing::default_wake_up_run(), c.run);
    const StoreContext context{dir.path()};
    auto claim_request = lease();
    claim_request.database_path = path.string();
    ASSERT_TRUE(run_lease::persist_run_claim_fenced(context, claim_request)) << c.what;
    // The definition changes only after the claim (a reconfiguration, a pause).
    kelto::testing::update_rows(
        path, "wake_ups", "wake_up_id", "wu-1",
        c.definition.empty() ? Row{{"updated_by", std::string("runtime")}} : c.definition);
    const auto before = *kelto::testing::select_row(path, "wake_ups", "wake_up_id", "wu-1");
    auto request = recovery();
    request.database_path = path.string();
    auto result = recover_stale_run(context, request);
    ASSERT_TRUE(result) << c.what << ": " << result.error().reason_code;
    EXPECT_EQ(*result, c.expected) << c.what;
    const auto r = *kelto::testing::select_row(path, "wake_up_runs", "wake_up_run_id", kRunId);
    const auto d = *kelto::testing::select_row(path, "wake_ups", "wake_up_id", "wu-1");
    EXPECT_EQ(text(r, "status"), c.run_status) << c.what;
    EXPECT_EQ(text(d, "status"), c.definition_status) << c.what;
    EXPECT_EQ(!is_null(d, "next_run_at"), c.next_run_kept) << c.what;
    if (c.run_status == "cancelled") {
      EXPECT_EQ(text(r, "error_code"), "scheduled_definition_superseded");
      EXPECT_EQ(text(r, "finished_at"), kAfterExpiry);
    }
    if (c.run_status == "dead_letter") {
      EXPECT_EQ(text(r, "dead_lettered_at"), kAfterExpiry) << c.what;
    }
    if (!std::holds_alternative<Recovered>(c.expected) ||
        std::get<Recovered>(c.expected).label == RecoveryLabel::recovered) {
      EXPECT_EQ(d, before) << c.what;  // the definition is not touched
    }
  }
}

TEST_F(StaleRecoveryTest, OnlyExpiredLeasesOfRunningRunsAreRecovered) {
  prepare();
  struct Case {
    const char* what;
    RecoveryRequest request;
    Refusal refusal;
  };
  auto not_stale_yet = recovery("2030-01-01T10:00:59Z");
  auto unreadable = recovery("later");
  auto other_scope = recovery();
  other_scope.tenant_id = "tenant-b";
  const Case cases[] = {
      {"lease expires after the cut-off",
       not_stale_yet,
       {"durable_wake_up_run_not_stale", "not_stale"}},
      {"cut-off SQLite cannot read", unreadable, {"durable_wake_up_run_not_stale", "not_stale"}},
      {"run of another tenant", other_scope, {"durable_wake_up_scope_mismatch", "not_stale"}},
  };
  const auto before = run();
  for (const auto& c : cases) {
    auto result = recover_stale_run(context_, c.request);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.refusal) << c.what;
  }
  EXPECT_EQ(run(), before);

  set_run({{"started_at", nullptr}});
  auto unstarted = recover_stale_run(context_, recovery());
  ASSERT_FALSE(unstarted);
  EXPECT_EQ(unstarted.error(), (Refusal{"durable_wake_up_run_not_stale", "not_stale"}));

  // A cut-off after the lease end is not enough while the lease is still
  // live at the recovery's own now.
  set_run({{"started_at", std::string(testing_support::kNow)}});
  auto early = recovery("2030-01-01T10:02:00Z");
  early.now = "2030-01-01T10:00:30Z";
  auto live = recover_stale_run(context_, early);
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().reason_code, "durable_wake_up_run_not_owned");
  EXPECT_EQ(text(run(), "status"), "running");
}

TEST_F(StaleRecoveryTest, ARunAlreadyWaitingForRetryIsNotClaimable) {
  prepare();
  ASSERT_TRUE(recover_stale_run(context_, recovery()));
  auto again = recover_stale_run(context_, recovery());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), (Refusal{"durable_wake_up_run_not_claimable", "not_stale"}));
}

TEST_F(StaleRecoveryTest, ALateOutcomeAndARecoveryCannotBothWin) {
  prepare();
  ASSERT_TRUE(recover_stale_run(context_, recovery()));
  run_outcome::OutcomeRequest late{.database_path = database_.string(),
                                   .tenant_id = "tenant-a",
                                   .workspace_id = "workspace-a",
                                   .wake_up_id = "wu-1",
                                   .wake_up_run_id = kRunId,
                                   .worker_id = "worker-1",
                                   .lease_token = SecretString("token-1"),
                                   .now = "2030-01-01T10:00:40Z",
                                   .attempt_number = 1,
                                   .status = "succeeded",
                                   .wake_up_status = "active"};
  auto result = run_outcome::persist_run_outcome_with_retry(context_, late);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().reason_code, "durable_wake_up_lease_lost");
  EXPECT_EQ(text(run(), "status"), "retry");
}

}  // namespace
}  // namespace kelto::wake_up_store
