#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "wake_up_fixture.hpp"

namespace kelto::wake_up_store {
namespace {

using kelto::testing::Row;
using run_lease::persist_run_claim_fenced;
using run_lease::renew_run_lease;
using testing_support::continuation_snapshot;
using testing_support::integer;
using testing_support::is_null;
using testing_support::kRunId;
using testing_support::text;
using testing_support::WakeUpStoreTest;

class RunLeaseTest : public WakeUpStoreTest {
 protected:
  RunLeaseTest() {
    add_definition();
    add_run();
  }

  void expect_claim_refused(std::string_view code) {
    auto claimed = persist_run_claim_fenced(context_, lease());
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error(), code);
  }
};

TEST_F(RunLeaseTest, InputIsCheckedInOrderBeforeTheDatabase) {
  struct Case {
    const char* what;
    void (*change)(run_lease::LeaseRequest&);
    std::string_view code;  // empty: accepted
  };
  const Case cases[] = {
      {"lease 14 s", [](run_lease::LeaseRequest& r) { r.lease_seconds = 14; },
       "durable_wake_up_lease_invalid"},
      {"lease 86401 s", [](run_lease::LeaseRequest& r) { r.lease_seconds = 86'401; },
       "durable_wake_up_lease_invalid"},
      {"now of 65 bytes", [](run_lease::LeaseRequest& r) { r.now = std::string(65, '2'); },
       "durable_wake_up_timestamp_invalid"},
      {"empty token", [](run_lease::LeaseRequest& r) { r.lease_token.clear(); },
       "durable_wake_up_identifier_invalid"},
      {"identifier before timestamp",
       [](run_lease::LeaseRequest& r) {
         r.tenant_id = std::string(257, 't');
         r.now.clear();
         r.lease_seconds = 1;
       },
       "durable_wake_up_identifier_invalid"},
      {"timestamp before lease",
       [](run_lease::LeaseRequest& r) {
         r.now = "2030\x7f";
         r.lease_seconds = 1;
       },
       "durable_wake_up_timestamp_invalid"},
  };
  for (const auto& c : cases) {
    auto changed = lease();
    changed.database_path = (dir_ / "missing.sqlite3").string();
    c.change(changed);
    for (auto* op : {&persist_run_claim_fenced, &renew_run_lease}) {
      auto result = (*op)(context_, changed);
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), c.code) << c.what;
    }
  }
  EXPECT_EQ(persist_run_claim_fenced(context_, lease(testing_support::kNow, 15)), 15u);
  EXPECT_EQ(renew_run_lease(context_, lease(testing_support::kNow, 86'400)), 86'400u);
}

TEST_F(RunLeaseTest, AClaimLeasesTheRunToTheWorker) {
  set_run({{"claimed_configuration_version", nullptr},
           {"status", std::string("retry")},
           {"retry_after_at", std::string("2030-01-01T09:59:59Z")},
           {"attempt_number", std::int64_t{1}}});
  set_definition({{"configuration_version", std::int64_t{3}}});
  ASSERT_EQ(persist_run_claim_fenced(context_, lease()), 60u);
  const auto r = run();
  EXPECT_EQ(text(r, "status"), "running");
  EXPECT_EQ(integer(r, "attempt_number"), 2);
  EXPECT_TRUE(is_null(r, "retry_after_at"));
  EXPECT_EQ(text(r, "claimed_at"), testing_support::kNow);
  EXPECT_EQ(text(r, "started_at"), testing_support::kNow);
  EXPECT_EQ(text(r, "lease_renewed_at"), testing_support::kNow);
  EXPECT_EQ(text(r, "lease_owner"), "worker-1");
  EXPECT_EQ(text(r, "lease_token"), "token-1");
  EXPECT_EQ(text(r, "lease_expires_at"), "2030-01-01 10:01:00");
  EXPECT_EQ(integer(r, "claimed_configuration_version"), 3);

  // Running now: a second claim finds nothing to claim.
  expect_claim_refused("durable_wake_up_run_not_claimable");
}

TEST_F(RunLeaseTest, RunsThatAreNotDueOrOutOfAttemptsStayAsTheyAre) {
  struct Case {
    const char* what;
    Row run;
  };
  const Case cases[] = {
      {"retry time in the future",
       {{"status", std::string("retry")}, {"retry_after_at", std::string("2030-01-01T10:00:01Z")}}},
      {"retry time SQLite cannot read",
       {{"status", std::string("retry")}, {"retry_after_at", std::string("soon")}}},
      {"second attempt used", {{"attempt_number", std::int64_t{2}}}},
      {"already finished", {{"status", std::string("succeeded")}}},
  };
  for (const auto& c : cases) {
    set_run(c.run);
    auto before = run();
    auto claimed = persist_run_claim_fenced(context_, lease());
    ASSERT_FALSE(claimed) << c.what;
    EXPECT_EQ(claimed.error(), "durable_wake_up_run_not_claimable") << c.what;
    EXPECT_EQ(run(), before) << c.what;
    set_run({{"status", std::string("queued")},
             {"retry_after_at", nullptr},
             {"attempt_number", std::int64_t{0}}});
  }
}

TEST_F(RunLeaseTest, ARunOfAnotherScopeIsAScopeMismatch) {
  auto other = lease();
  other.workspace_id = "workspace-b";
  auto claimed = persist_run_claim_fenced(context_, other);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error(), "durable_wake_up_scope_mismatch");
  EXPECT_EQ(text(run(), "status"), "queued");

  auto unknown = lease();
  unknown.wake_up_run_id = "wur-ffffffffffffffffffffffff";
  EXPECT_EQ(persist_run_claim_fenced(context_, unknown).error(), "durable_wake_up_scope_mismatch");
}

TEST_F(RunLeaseTest, DefinitionsDecideWhichTriggersTheyStillAccept) {
  struct Case {
    const char* what;
    Row definition;
    Row run;
    bool claimed;  // otherwise cancelled as superseded
  };
  const Case cases[] = {
      {"scheduled run of a reconfigured definition",
       {{"configuration_version", std::int64_t{2}}},
       {},
       false},
      {"scheduled run of a paused definition", {{"status", std::string("paused")}}, {}, false},
      {"manual run of a paused definition",
       {{"status", std::string("paused")}},
       {{"trigger_type", std::string("manual")}},
       true},
      {"manual run of a one-time definition that needs attention",
       {{"status", std::string("needs_attention")}, {"schedule_kind", std::string("one_time")}},
       {{"trigger_type", std::string("manual")}},
       true},
      {"manual run of an interval definition that needs attention",
       {{"status", std::string("needs_attention")}},
       {{"trigger_type", std::string("manual")}},
       false},
      {"archived definition", {{"archived", std::int64_t{1}}}, {}, false},
      {"status that differs only in case", {{"status", std::string("Active")}}, {}, false},
      {"manual run without bound configuration",
       {{"configuration_version", std::int64_t{4}}},
       {{"trigger_type", std::string("manual")}, {"claimed_configuration_version", nullptr}},
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto path = dir / "wake_ups.sqlite3";
    kelto::testing::create_wake_up_database(path);
    kelto::testing::insert_row(path, "wake_ups", kelto::testing::default_wake_up(), c.definition);
    kelto::testing::insert_row(path, "wake_up_runs", kelto::testing::default_wake_up_run(), c.run);
    auto request = lease();
    request.database_path = path.string();
    auto claimed = persist_run_claim_fenced(StoreContext{dir.path()}, request);
    const auto stored = *kelto::testing::select_row(path, "wake_up_runs", "wake_up_run_id", kRunId);
    SCOPED_TRACE(c.what);
    if (c.claimed) {
      EXPECT_TRUE(claimed);
      EXPECT_EQ(text(stored, "status"), "running");
    } else {
      ASSERT_FALSE(claimed);
      EXPECT_EQ(claimed.error(), "durable_wake_up_run_not_claimable");
      // The cancellation is committed although the claim is refused.
      EXPECT_EQ(text(stored, "status"), "cancelled");
      EXPECT_EQ(text(stored, "error_code"), "scheduled_definition_superseded");
      EXPECT_EQ(text(stored, "finished_at"), testing_support::kNow);
    }
    ++n;
  }
  EXPECT_EQ(n, 8);
}

TEST_F(RunLeaseTest, RunMetadataIsCheckedBeforeClaiming) {
  struct Case {
    const char* what;
    Row definition;
    Row run;
    std::string_view code;
  };
  const std::string event_run_id = kRunId;
  const Row event_definition{{"schedule_kind", std::string("event")},
                             {"trigger_kind", std::string("webhook")},
                             {"home_chat_id", std::string("chat-1")},
                             {"destination", std::string("task_chat")},
                             {"target_chat_id", std::string("chat-1")}};
  const Row event_run{
      {"trigger_type", std::string("webhook")},  {"destination", std::string("task_chat")},
      {"target_chat_id", std::string("chat-1")}, {"event_source", std::string("hooks")},
      {"event_id", std::string("evt-1")},        {"event_digest", std::string("d-1")}};
  auto with = [](Row row, const Row& more) {
    for (const auto& [k, v] : more) row[k] = v;
    return row;
  };
  const Case cases[] = {
      {"unsupported destination",
       {},
       {{"destination", std::string("inbox")}},
       "durable_wake_up_contract_unsupported"},
      {"task chat without target",
       {},
       {{"destination", std::string("task_chat")}},
       "durable_wake_up_metadata_invalid"},
      {"snapshot that is not JSON",
       {},
       {{"binding_snapshot", std::string("{")}},
       "durable_wake_up_metadata_invalid"},
      {"definition snapshot with a foreign source",
       {{"binding_snapshot", std::string(R"({"source_continuation":1})")}},
       {},
       "durable_wake_up_contract_unsupported"},
      {"webhook run of a hook definition",
       with(event_definition, {{"trigger_kind", std::string("hook")}}), event_run,
       "durable_wake_up_metadata_invalid"},
      {"event run without digest", event_definition, with(event_run, {{"event_digest", nullptr}}),
       "durable_wake_up_metadata_invalid"},
      {"event run of an older generation than its definition",
       with(event_definition, {{"configuration_version", std::int64_t{1}}}),
       with(event_run, {{"claimed_configuration_version", std::int64_t{2}}}),
       "durable_wake_up_metadata_invalid"},
      {"event run with another owner", event_definition,
       with(event_run, {{"account_id", std::string("account-b")}}),
       "durable_wake_up_metadata_invalid"},
      {"event run of a missing definition",
       {{"wake_up_id", std::string("wu-other")}},
       event_run,
       "durable_wake_up_contract_unsupported"},
      {"event run that is fine", event_definition, event_run, ""},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto path = dir / "wake_ups.sqlite3";
    kelto::testing::create_wake_up_database(path);
    kelto::testing::insert_row(path, "wake_ups", kelto::testing::default_wake_up(), c.definition);
    kelto::testing::insert_row(path, "wake_up_runs", kelto::testing::default_wake_up_run(), c.run);
    auto request = lease();
    request.database_path = path.string();
    auto claimed = persist_run_claim_fenced(StoreContext{dir.path()}, request);
    const auto stored = *kelto::testing::select_row(path, "wake_up_runs", "wake_up_run_id", kRunId);
    if (c.code.empty()) {
      EXPECT_TRUE(claimed) << c.what << ": " << claimed.error();
      continue;
    }
    ASSERT_FALSE(claimed) << c.what;
    EXPECT_EQ(claimed.error(), c.code) << c.what;
    EXPECT_EQ(text(stored, "status"), "queued") << c.what;
  }
}

TEST_F(RunLeaseTest, AContinuationRunMustMatchItsDefinition) {
  const Row continuation_definition{
      {"schedule_kind", std::string("one_time")},
      {"destination", std::string("existing_chat")},
      {"target_chat_id", std::string("chat-1")},
      {"binding_snapshot", continuation_snapshot()},
      {"stop_condition", std::string(R"({"kind":"after_first_run"})")}};
  const Row continuation_run{{"destination", std::string("existing_chat")},
                             {"target_chat_id", std::string("chat-1")},
                             {"binding_snapshot", continuation_snapshot()}};
  struct Case {
    const char* what;
    Row definition_changes;
    Row run_changes;
    bool ok;
  };
  const Case cases[] = {
      {"matching", {}, {}, true},
      {"run without profile", {}, {{"profile_id", nullptr}}, false},
      {"manual trigger", {}, {{"trigger_type", std::string("manual")}}, false},
      {"definition without source", {{"binding_snapshot", std::string("{}")}}, {}, false},
      {"recurring definition", {{"schedule_kind", std::string("interval")}}, {}, false},
      {"definition that stops otherwise",
       {{"stop_condition", std::string(R"({"kind":"never"})")}},
       {},
       false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto path = dir / "wake_ups.sqlite3";
    kelto::testing::create_wake_up_database(path);
    Row def = continuation_definition;
    for (const auto& [k, v] : c.definition_changes) def[k] = v;
    Row r = continuation_run;
    for (const auto& [k, v] : c.run_changes) r[k] = v;
    kelto::testing::insert_row(path, "wake_ups", kelto::testing::default_wake_up(), def);
    kelto::testing::insert_row(path, "wake_up_runs", kelto::testing::default_wake_up_run(), r);
    auto request = lease();
    request.database_path = path.string();
    auto claimed = persist_run_claim_fenced(StoreContext{dir.path()}, request);
    if (c.ok) {
      EXPECT_TRUE(claimed) << c.what << ": " << claimed.error();
    } else {
      ASSERT_FALSE(claimed) << c.what;
      EXPECT_EQ(claimed.error(), "durable_wake_up_metadata_invalid") << c.what;
    }
  }
}

TEST_F(RunLeaseTest, ANowSQLiteCannotReadClaimsNothing) {
  auto unreadable = lease("tomorrow morning");
  auto claimed = persist_run_claim_fenced(context_, unreadable);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error(), "durable_wake_up_timestamp_invalid");
  EXPECT_EQ(text(run(), "status"), "queued");
}

TEST_F(RunLeaseTest, RenewalExtendsOnlyAnUnexpiredLeaseOfItsHolder) {
  claim();
  EXPECT_EQ(renew_run_lease(context_, lease("2030-01-01T10:00:30Z", 120)), 120u);
  // Counted from the renewal's now, not from the old expiry.
  EXPECT_EQ(text(run(), "lease_expires_at"), "2030-01-01 10:02:30");
  EXPECT_EQ(text(run(), "lease_renewed_at"), "2030-01-01T10:00:30Z");

  struct Case {
    const char* what;
    void (*change)(run_lease::LeaseRequest&);
  };
  const Case lost[] = {
      {"other token", [](run_lease::LeaseRequest& r) { r.lease_token = SecretString("token-2"); }},
      {"other worker", [](run_lease::LeaseRequest& r) { r.worker_id = "worker-2"; }},
      {"after expiry", [](run_lease::LeaseRequest& r) { r.now = "2030-01-01T10:02:30Z"; }},
      {"unknown run", [](run_lease::LeaseRequest& r) { r.wake_up_run_id = "wur-1"; }},
  };
  for (const auto& c : lost) {
    auto request = lease("2030-01-01T10:01:00Z");
    c.change(request);
    auto renewed = renew_run_lease(context_, request);
    ASSERT_FALSE(renewed) << c.what;
    EXPECT_EQ(renewed.error(), "durable_wake_up_lease_lost") << c.what;
  }
  EXPECT_EQ(text(run(), "lease_expires_at"), "2030-01-01 10:02:30");
}

TEST_F(RunLeaseTest, RacingClaimsOnSeparateConnectionsLeaseTheRunOnce) {
  constexpr int kWorkers = 6;
  std::atomic<int> granted{0};
  std::atomic<int> refused{0};
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < kWorkers; ++i) {
      workers.emplace_back([&, i] {
        auto request = lease();
        request.worker_id = "worker-" + std::to_string(i);
        auto claimed = persist_run_claim_fenced(context_, request);
        if (claimed) ++granted;
        if (!claimed && claimed.error() == "durable_wake_up_run_not_claimable") ++refused;
      });
    }
  }
  EXPECT_EQ(granted.load(), 1);
  EXPECT_EQ(refused.load(), kWorkers - 1);
  EXPECT_EQ(integer(run(), "attempt_number"), 1);
}

}  // namespace
}  // namespace kelto::wake_up_store
