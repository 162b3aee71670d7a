// The durable run control family through a real control connection: routing
// and answer shapes of every operation, the in-memory claim tables (expiry on
// an injected clock, poisoning, a new session), concurrent claims, and the
// database operations on real SQLite files inside a temporary data root.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness/control_harness.hpp"
#include "kelto_core/env.hpp"
#include "kelto_platform/process.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "runtime/channel/bridge/unavailable_session_services.hpp"
#include "runtime/channel/bridge_inner.hpp"
#include "runtime/channel/families/durable/dispatch.hpp"
#include "runtime/channel/families/durable/payloads.hpp"
#include "runtime/channel/families/gateway/payloads.hpp"
#include "runtime/lifetime/durable_publication_store.hpp"
#include "runtime/lifetime/durable_run_store.hpp"
#include "runtime_store_schema.hpp"

namespace kelto::runtime_control::testing {
namespace {

namespace fs = std::filesystem;
using durable_run_store::cancellation::CancellationScope;

constexpr std::string_view kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::vector<std::string> keys_of(const json::Value& answer) {
  std::vector<std::string> keys;
  if (!answer.is_object()) return keys;
  for (const auto& member : answer.as_object()) keys.push_back(member.key);
  return keys;
}

std::string string_member(const json::Value& answer, std::string_view key) {
  const auto* value = answer.find(key);
  return value != nullptr && value->is_string() ? value->as_string() : "<none>";
}

// A control session whose lease clock the test moves.
class DurableSession {
 public:
  explicit DurableSession(std::function<void(BridgeInner&)> configure = {})
      : session_({.configure = [this, configure](BridgeInner& bridge) {
          bridge.durable_leases.clock = [this] { return now(); };
          if (configure) configure(bridge);
        }}) {}

  json::Value call(std::string_view operation, std::string_view members = {}) {
    const std::string token(session_.gate().tokens.policy.reveal());
    return session_.call(Lane::runtime_control, session_.request(token, operation, members));
  }
  void advance(std::chrono::nanoseconds by) {
    std::scoped_lock lock(mutex_);
    now_ += by;
  }
  LeaseInstant now() {
    std::scoped_lock lock(mutex_);
    return now_;
  }
  BridgeInner& bridge() { return session_.bridge(); }

 private:
  std::mutex mutex_;
  LeaseInstant now_ = LeaseInstant{} + std::chrono::hours(1);
  ControlSession session_;
};

// ---------------------------------------------------------------- routing

TEST(DurableFamily, EveryOperationAnswersItsKindWithItsMembersInOrder) {
  const std::vector<std::string> lifecycle = {"kind", "allowed", "reason_code", "diagnosis"};
  const std::vector<std::string> scheduler = {"kind", "allowed", "decision", "retry_after_s", "reason_code", "diagnosis"};
  const std::vector<std::string> outcome = {"kind", "allowed", "decision", "state_version", "reason_code", "diagnosis"};
  const std::vector<std::string> lease = {"kind", "allowed", "decision", "lease_seconds", "reason_code", "diagnosis"};
  const std::vector<std::string> transaction = {"kind",          "allowed",     "decision", "run_id",
                                                "state_version", "reason_code", "diagnosis"};
  const std::vector<std::string> capabilities = {"kind",         "contract_version",      "transaction_owner",
                                                 "schedule_kinds", "destinations",          "notification_policies",
                                                 "continuation_resume", "folder_conditions"};
  const std::string lease_members =
      R"("database_path":"/nowhere/w.db","tenant_id":"t","workspace_id":"w","wake_up_run_id":"r","now":"n",)"
      R"("worker_id":"k","lease_token":"x","lease_seconds":60)";
  const std::string publication =
      R"("database_path":"/nowhere/p.db","run_id":"run-1","expected_state_version":1,"assistant_message_id":"m",)"
      R"("content_digest":")" + std::string(kDigest) + "\"";
  struct Case {
    const char* operation;
    std::string members;
    const char* kind;
    const std::vector<std::string>& keys;
    const char* reason;
  };
  const Case cases[] = {
      {"validate_run_transition",
       R"("current_status":"running","target_status":"finalizing","expected_state_version":1,"actual_state_version":1,"publication_committed":false)",
       "lifecycle", lifecycle, "durable_control_transition_allowed"},
      {"validate_client_command_settlement",
       R"("current_status":"running","target_status":"completed","expected_state_version":1,"actual_state_version":1,)"
       R"("accepted_request_digest":")" + std::string(kDigest) + R"(","receipt_digest":")" + std::string(kDigest) + "\"",
       "lifecycle", lifecycle, "durable_control_transition_allowed"},
      {"validate_approval_resolution",
       R"("expected_state_version":1,"actual_state_version":1,"pending_request_id":"a","request_id":"a","approved":false)",
       "lifecycle", lifecycle, "durable_control_approval_resolution_allowed"},
      {"durable_approval_claim",
       R"("run_id":"run-1","expected_state_version":1,"pending_request_id":"a","request_id":"a","approved":true)",
       "lifecycle", lifecycle, "durable_control_approval_claimed"},
      {"durable_approval_release", R"("run_id":"run-1","expected_state_version":1,"pending_request_id":"a","committed":true)",
       "lifecycle", lifecycle, "durable_control_approval_committed"},
      {"durable_publication_claim", publication, "lifecycle", lifecycle,
       "durable_control_publication_database_invalid"},
      {"durable_publication_release", publication + R"(,"committed":true)", "lifecycle", lifecycle,
       "durable_control_publication_database_invalid"},
      {"durable_cancellation_claim", R"("run_id":"run-1","expected_state_version":1)", "lifecycle", lifecycle,
       "durable_control_cancellation_claimed"},
      {"durable_cancellation_release", R"("run_id":"run-1","expected_state_version":1,"committed":false)", "lifecycle",
       lifecycle, "durable_control_cancellation_rolled_back"},
      {"persist_run_cancellation",
       R"("database_path":"/nowhere/r.db","run_id":"run-1","expected_state_version":1,"target_status":"cancel_requested",)"
       R"("event_kind":"run_cancel_requested","reason_code":"user_stop","now":"2030-01-01T00:00:00Z")",
       "scheduler_outcome_transaction", outcome, "durable_run_cancellation_input_invalid"},
      {"durable_scheduler_claim", R"("run_id":"run-1","worker_id":"w")", "scheduler", scheduler,
       "durable_control_scheduler_claimed"},
      {"durable_scheduler_release", R"("run_id":"run-1","worker_id":"w","committed":true)", "scheduler", scheduler,
       "durable_control_scheduler_committed"},
      {"scheduled_contract_capabilities", "", "scheduled_contract_capabilities", capabilities, ""},
      {"persist_wake_up_run_claim", lease_members, "scheduler_lease_transaction", lease,
       "durable_wake_up_database_unavailable"},
      {"renew_wake_up_run_lease", lease_members, "scheduler_lease_transaction", lease,
       "durable_wake_up_database_unavailable"},
      {"persist_wake_up_run_outcome",
       R"("database_path":"/nowhere/w.db","tenant_id":"t","workspace_id":"w","wake_up_id":"u","wake_up_run_id":"r",)"
       R"("worker_id":"k","lease_token":"x","now":"n","attempt_number":1,"status":"succeeded","wake_up_status":"active")",
       "scheduler_outcome_transaction", outcome, "durable_wake_up_database_unavailable"},
      {"recover_wake_up_run",
       R"("database_path":"/nowhere/w.db","tenant_id":"t","workspace_id":"w","wake_up_run_id":"r","now":"n","stale_before":"n")",
       "scheduler_outcome_transaction", outcome, "durable_wake_up_database_unavailable"},
      {"persist_wake_up_schedule_tick",
       R"("database_path":"/nowhere/w.db","tenant_id":"t","workspace_id":"w","wake_up_id":"u","expected_state_version":1,)"
       R"("now":"n","next_run_at":null,"worker_id":"k")",
       "scheduler_transaction", transaction, "durable_wake_up_database_unavailable"},
  };
  DurableSession session;
  for (const Case& c : cases) {
    const json::Value answer = session.call(c.operation, c.members);
    EXPECT_EQ(kind_of(answer), c.kind) << c.operation;
    EXPECT_EQ(keys_of(answer), c.keys) << c.operation;
    if (*c.reason != '\0') {
      EXPECT_EQ(reason_of(answer), c.reason) << c.operation;
      EXPECT_NE(string_member(answer, "diagnosis"), "") << c.operation;
    }
  }
  const json::Value capabilities_answer = session.call("scheduled_contract_capabilities");
  EXPECT_EQ(capabilities_answer.find("contract_version")->as_unsigned(), 5u);
  const std::string owner = string_member(capabilities_answer, "transaction_owner");
  EXPECT_EQ(owner.size(), 4u);
  EXPECT_TRUE(std::ranges::all_of(owner, [](char c) { return c >= 'a' && c <= 'z'; })) << owner;
}

// A wiring fault must not bring the desktop down: an operation of another
// family gets no answer at all.
TEST(DurableFamily, AnOperationOfAnotherFamilyGetsNoAnswer) {
  DurableLeaseTables leases;
  SessionDataRoot root;
  const durable::DurableContext context{.leases = &leases, .data_root = &root, .signal_cancellation = {}};
  WireOperation other = WireOperation::of<Operation::gateway_release>({.connection_id = "c", .receipt_id = 1});
  EXPECT_FALSE(durable::dispatch_durable_operation(context, std::move(other)).writable());
}

// ---------------------------------------------------------------- vocabulary

TEST(DurableFamily, RunStatusWordsAreTrimmedAndLowerCasedInAsciiOnly) {
  using durable_control_contract::DurableRunStatus;
  struct Case {
    std::string text;
    std::optional<DurableRunStatus> status;
  };
  const Case cases[] = {
      {" Awaiting_Approval\n", DurableRunStatus::awaiting_approval},
      {"cancelled ", DurableRunStatus::cancelled},
      {"\xC2\xA0running\xE3\x80\x80", DurableRunStatus::running},  // no-break and ideographic spaces
      {"RUNNING", DurableRunStatus::running},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"canceled", std::nullopt},
      {"awaiting-approval", std::nullopt},
      {"\xC3\x89tat", std::nullopt},         // a non-ASCII capital is left as it is
      {"run ning", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = durable::parse_run_status(c.text);
    if (c.status) {
      EXPECT_EQ(parsed.value_or(DurableRunStatus::failed), *c.status) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), "durable_control_invalid_status");
    }
  }
}

TEST(DurableFamily, IdentifierRuleCountsBytesAndRefusesControlBytes) {
  const std::pair<std::string, bool> cases[] = {
      {std::string(256, 'r'), true}, {std::string(257, 'r'), false}, {"", false},
      {"run\t1", false},             {"run\x7F", false},              {"r\xC3\xA9sum\xC3\xA9", true},
      {" run ", true},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(durable::follows_identifier_rule(text), valid) << text;
}

// ---------------------------------------------------------------- checks

TEST(DurableFamily, TransitionAndSettlementChecksAnswerTheContractsCode) {
  auto transition = [](std::string from, std::string to, int expected, int actual, bool published) {
    return R"("current_status":")" + from + R"(","target_status":")" + to + R"(","expected_state_version":)" +
           std::to_string(expected) + R"(,"actual_state_version":)" + std::to_string(actual) +
           R"(,"publication_committed":)" + (published ? "true" : "false");
  };
  auto settlement = [](std::string from, std::string to, std::string receipt) {
    return R"("current_status":")" + from + R"(","target_status":")" + to +
           R"(","expected_state_version":2,"actual_state_version":2,"accepted_request_digest":")" +
           std::string(kDigest) + R"(","receipt_digest":")" + receipt + "\"";
  };
  const std::string upper(64, 'A');
  struct Case {
    const char* operation;
    std::string members;
    const char* reason;
  };
  const Case cases[] = {
      {"validate_run_transition", transition("finalizing", "completed", 1, 1, false),
       "durable_control_publication_required"},
      {"validate_run_transition", transition("finalizing", "completed", 1, 1, true), "durable_control_transition_allowed"},
      {"validate_run_transition", transition("running", "running", 1, 1, false), "durable_control_illegal_transition"},
      {"validate_run_transition", transition("completed", "running", 1, 1, false), "durable_control_illegal_transition"},
      {"validate_run_transition", transition("completed", "running", 7, 8, false),
       "durable_control_stale_state_version"},
      {"validate_run_transition", transition("complete", "running", 7, 8, false), "durable_control_invalid_status"},
      {"validate_run_transition", transition("running", " Cancel_Requested", 3, 3, false),
       "durable_control_transition_allowed"},
      {"validate_client_command_settlement", settlement("finalizing", "completed", std::string(kDigest)),
       "durable_control_illegal_transition"},
      {"validate_client_command_settlement", settlement("cancel_requested", "cancelled", std::string(kDigest)),
       "durable_control_transition_allowed"},
      {"validate_client_command_settlement", settlement("running", "denied", upper),
       "durable_control_client_command_receipt_required"},
      {"validate_client_command_settlement", settlement("running", "denied", std::string(kDigest.substr(1))),
       "durable_control_client_command_receipt_required"},
      {"validate_approval_resolution",
       R"("expected_state_version":1,"actual_state_version":2,"pending_request_id":"","request_id":"","approved":true)",
       "durable_control_approval_request_mismatch"},
      {"validate_approval_resolution",
       R"("expected_state_version":1,"actual_state_version":2,"pending_request_id":"a","request_id":"a","approved":true)",
       "durable_control_stale_state_version"},
  };
  DurableSession session;
  for (const Case& c : cases) {
    const json::Value answer = session.call(c.operation, c.members);
    EXPECT_EQ(reason_of(answer), c.reason) << c.members;
    EXPECT_EQ(answer.find("allowed")->as_bool(), std::string_view(c.reason).ends_with("_allowed")) << c.members;
  }
}

// ---------------------------------------------------------------- claims

// One step of a claim sequence: an operation, its members, the clock moved
// before it, and the answer's reason.
struct Step {
  const char* operation;
  std::string members;
  std::chrono::nanoseconds advance;
  const char* reason;
};

void run_steps(DurableSession& session, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    session.advance(step.advance);
    EXPECT_EQ(reason_of(session.call(step.operation, step.members)), step.reason)
        << step.operation << " " << step.members;
  }
}

constexpr std::chrono::nanoseconds kNone{0};
constexpr std::chrono::nanoseconds kJustBefore = std::chrono::seconds(30) - std::chrono::nanoseconds(1);
constexpr std::chrono::nanoseconds kOne{1};

TEST(DurableFamily, ApprovalClaimsAreFencedAndExpireAtThirtySeconds) {
  auto claim = [](std::string run, std::string pending, std::string request) {
    return R"("run_id":")" + run + R"(","expected_state_version":4,"pending_request_id":")" + pending +
           R"(","request_id":")" + request + R"(","approved":true)";
  };
  auto release = [](std::string run, int version, std::string pending, bool committed) {
    return R"("run_id":")" + run + R"(","expected_state_version":)" + std::to_string(version) +
           R"(,"pending_request_id":")" + pending + R"(","committed":)" + (committed ? "true" : "false");
  };
  DurableSession session;
  run_steps(session, {
      {"durable_approval_claim", claim("run-1", "a", "b"), kNone, "durable_control_approval_request_mismatch"},
      {"durable_approval_claim", claim("run-1", "a\\t", "a\\t"), kNone, "durable_control_approval_request_invalid"},
      {"durable_approval_claim", claim("run-1", "a", "a"), kNone, "durable_control_approval_claimed"},
      {"durable_approval_claim", claim("run-1", "z", "z"), kNone, "durable_control_approval_already_claimed"},
      {"durable_approval_claim", claim("", "a", "a"), kNone, "durable_control_run_id_invalid"},
      // Approval and cancellation claims of one run do not conflict.
      {"durable_cancellation_claim", R"("run_id":"run-1","expected_state_version":4)", kNone,
       "durable_control_cancellation_claimed"},
      {"durable_approval_release", release("run-1", 5, "a", true), kNone, "durable_control_approval_lease_mismatch"},
      {"durable_approval_release", release("run-1", 4, "b", true), kNone, "durable_control_approval_lease_mismatch"},
      {"durable_approval_release", release("run-1", 4, "a", false), kNone, "durable_control_approval_rolled_back"},
      {"durable_approval_release", release("run-1", 4, "a", false), kNone, "durable_control_approval_lease_not_found"},
      // A lease is live strictly before its thirtieth second.
      {"durable_approval_claim", claim("run-2", "a", "a"), kNone, "durable_control_approval_claimed"},
      {"durable_approval_claim", claim("run-2", "a", "a"), kJustBefore, "durable_control_approval_already_claimed"},
      {"durable_approval_claim", claim("run-2", "a", "a"), kOne, "durable_control_approval_claimed"},
      {"durable_approval_release", release("run-2", 4, "a", true), std::chrono::seconds(30),
       "durable_control_approval_lease_not_found"},
  });
}

TEST(DurableFamily, CancellationClaimsAreFencedByStateVersion) {
  auto with = [](int version, std::string rest = "") {
    return R"("run_id":"run-1","expected_state_version":)" + std::to_string(version) + rest;
  };
  DurableSession session;
  run_steps(session, {
      {"durable_cancellation_claim", with(2), kNone, "durable_control_cancellation_claimed"},
      {"durable_cancellation_claim", with(3), kNone, "durable_control_cancellation_already_claimed"},
      {"durable_cancellation_release", with(3, R"(,"committed":true)"), kNone,
       "durable_control_cancellation_lease_mismatch"},
      {"durable_cancellation_release", with(2, R"(,"committed":true)"), kNone, "durable_control_cancellation_committed"},
      {"durable_cancellation_claim", with(2), kNone, "durable_control_cancellation_claimed"},
      {"durable_cancellation_release", with(2, R"(,"committed":true)"), std::chrono::seconds(30),
       "durable_control_cancellation_lease_not_found"},
  });
}

TEST(DurableFamily, SchedulerClaimsBelongToOneWorkerForThirtySeconds) {
  auto claim = [](std::string run, std::string worker) {
    return R"("run_id":")" + run + R"(","worker_id":")" + worker + "\"";
  };
  auto release = [&](std::string run, std::string worker, bool committed) {
    return claim(run, worker) + R"(,"committed":)" + (committed ? "true" : "false");
  };
  DurableSession session;
  run_steps(session, {
      {"durable_scheduler_claim", claim("", "\x7F"), kNone, "durable_control_run_id_invalid"},
      {"durable_scheduler_claim", claim("run-1", ""), kNone, "durable_control_scheduler_worker_invalid"},
      {"durable_scheduler_claim", claim("run-1", "w1"), kNone, "durable_control_scheduler_claimed"},
      {"durable_scheduler_claim", claim("run-2", "w1"), kNone, "durable_control_scheduler_claimed"},
      {"durable_scheduler_claim", claim("run-1", "w1"), kJustBefore, "durable_control_scheduler_already_claimed"},
      {"durable_scheduler_release", release("run-1", "w2", true), kNone, "durable_control_scheduler_lease_mismatch"},
      {"durable_scheduler_release", release("run-1", "w1", false), kNone, "durable_control_scheduler_rolled_back"},
      {"durable_scheduler_release", release("run-2", "w1", true), kOne, "durable_control_scheduler_lease_not_found"},
      {"durable_scheduler_claim", claim("run-2", "w1"), kNone, "durable_control_scheduler_claimed"},
  });
  const json::Value refused = session.call("durable_scheduler_claim", claim("run-2", "w2"));
  EXPECT_FALSE(refused.find("allowed")->as_bool());
  EXPECT_EQ(string_member(refused, "decision"), "");
  EXPECT_TRUE(refused.find("retry_after_s")->is_null());
}

TEST(DurableFamily, ANewSessionForgetsTheOldClaims) {
  const std::string claim = R"("run_id":"run-1","expected_state_version":1,"pending_request_id":"a","request_id":"a","approved":true)";
  const std::string release = R"("run_id":"run-1","expected_state_version":1,"pending_request_id":"a","committed":true)";
  {
    DurableSession first;
    EXPECT_EQ(reason_of(first.call("durable_approval_claim", claim)), "durable_control_approval_claimed");
    EXPECT_EQ(reason_of(first.call("durable_scheduler_claim", R"("run_id":"run-1","worker_id":"w")")),
              "durable_control_scheduler_claimed");
  }
  DurableSession second;
  EXPECT_EQ(reason_of(second.call("durable_approval_release", release)), "durable_control_approval_lease_not_found");
  EXPECT_EQ(reason_of(second.call("durable_scheduler_claim", R"("run_id":"run-1","worker_id":"x")")),
            "durable_control_scheduler_claimed");
}

TEST(DurableFamily, APoisonedApprovalTableRefusesOnlyApprovals) {
  DurableSession session;
  try {
    auto held = session.bridge().durable_leases.approvals.lock("x");
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  for (const char* operation : {"durable_approval_claim", "durable_approval_release"}) {
    const json::Value answer = session.call(
        operation, R"("run_id":"run-1","expected_state_version":1,"pending_request_id":"a","request_id":"a","approved":true,"committed":true)");
    EXPECT_EQ(kind_of(answer), "rejected") << operation;
    EXPECT_EQ(reason_of(answer), "runtime_control_poisoned") << operation;
  }
  EXPECT_EQ(reason_of(session.call("durable_cancellation_claim", R"("run_id":"run-1","expected_state_version":1)")),
            "durable_control_cancellation_claimed");
  EXPECT_EQ(reason_of(session.call("durable_scheduler_claim", R"("run_id":"run-1","worker_id":"w")")),
            "durable_control_scheduler_claimed");
  EXPECT_EQ(reason_of(session.call("validate_approval_resolution",
                                   R"("expected_state_version":1,"actual_state_version":1,"pending_request_id":"a","request_id":"a","approved":true)")),
            "durable_control_approval_resolution_allowed");
}

TEST(DurableFamily, OfEightConcurrentSchedulerClaimsExactlyOneWins) {
  DurableSession session;
  std::atomic<int> claimed{0};
  std::atomic<int> refused{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      const json::Value answer =
          session.call("durable_scheduler_claim", R"("run_id":"run-1","worker_id":"w)" + std::to_string(i) + "\"");
      if (reason_of(answer) == "durable_control_scheduler_claimed") ++claimed;
      if (reason_of(answer) == "durable_control_scheduler_already_claimed") ++refused;
    });
  }
  go = true;
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(claimed.load(), 1);
  EXPECT_EQ(refused.load(), 7);
}

// ---------------------------------------------------------------- databases

// A broker that records the cancellations it is told about.
class RecordingBroker final : public Unavailable<SessionCredentialBroker> {
 public:
  Status signal_run_cancellation(const CancellationScope& scope) override {
    std::scoped_lock lock(mutex_);
    scopes_.push_back(scope);
    return fail("credential_owner_unavailable");  // never changes the answer
  }
  std::vector<CancellationScope> scopes() {
    std::scoped_lock lock(mutex_);
    return scopes_;
  }

 private:
  std::mutex mutex_;
  std::vector<CancellationScope> scopes_;
};

class DurableDatabases : public ::testing::Test {
 protected:
  DurableDatabases()
      : session_([this](BridgeInner& bridge) {
          bridge.session.credentials = broker_;
          bridge.runtime_data_root.set(root_.path());
        }) {}

  std::string path_members(const fs::path& path) { return R"("database_path":")" + path.string() + "\""; }

  kelto::testing::TempDir root_;
  kelto::testing::TempDir outside_;
  std::shared_ptr<RecordingBroker> broker_ = std::make_shared<RecordingBroker>();
  DurableSession session_;
};

std::string publication_members(const fs::path& path, std::string_view message = "m-1") {
  return R"("database_path":")" + path.string() + R"(","run_id":"run-1","expected_state_version":3,)"
         R"("assistant_message_id":")" + std::string(message) + R"(","content_digest":")" + std::string(kDigest) + "\"";
}

constexpr const char* kRivalDatabase = "KELTO_TEST_RIVAL_DATABASE";
constexpr const char* kRivalRoot = "KELTO_TEST_RIVAL_ROOT";

TEST_F(DurableDatabases, PublicationClaimsAreExclusiveAcrossProcesses) {
  if (const char* rival_database = std::getenv(kRivalDatabase)) {
    // The rival: this test program started anew (a process forked from one
    // with threads may find the allocator's lock held forever). It says it
    // is ready on descriptor 4, claims when told on descriptor 3 and answers
    // on descriptor 4.
    const char ready = 'r';
    (void)!::write(4, &ready, 1);
    char byte = 0;
    (void)!::read(3, &byte, 1);
    const char* rival_root = std::getenv(kRivalRoot);
    durable_publication_store::PublicationRequest request{.database_path = rival_database,
                                                          .run_id = "run-1",
                                                          .expected_state_version = 3,
                                                          .assistant_message_id = "m-2",
                                                          .content_digest = std::string(kDigest)};
    auto claimed = durable_publication_store::claim_publication(
        {.data_root = rival_root != nullptr ? fs::path(rival_root) : fs::path()}, request);
    const char answer = claimed ? 'c' : (claimed.error() == "durable_control_publication_already_claimed" ? 'a' : 'x');
    (void)!::write(4, &answer, 1);
    return;
  }
  const fs::path database = root_ / "runs.sqlite3";
  kelto::testing::create_empty_database(database);
  // The rival process is started and ready before it is told to claim, so
  // both claims race for the same file's write lock.
  int go[2];
  int verdict[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(verdict, O_CLOEXEC), 0);
  platform::SpawnOptions options;
  options.program = fs::read_symlink("/proc/self/exe");
  options.args = {"--gtest_filter=DurableDatabases.PublicationClaimsAreExclusiveAcrossProcesses"};
  options.environment = Environment::from_entries({std::string(kRivalDatabase) + "=" + database.string(),
                                                   std::string(kRivalRoot) + "=" + root_.path().string()});
  options.stdout_mode = platform::Stdio::null;
  options.inherited_fds = {{3, go[0]}, {4, verdict[1]}};
  auto rival = platform::spawn(options);
  ::close(go[0]);
  ::close(verdict[1]);
  ASSERT_TRUE(rival) << rival.error();
  char ready = 0;
  ASSERT_EQ(::read(verdict[0], &ready, 1), 1);
  ASSERT_EQ(ready, 'r');
  (void)!::write(go[1], "g", 1);
  const std::string ours = reason_of(session_.call("durable_publication_claim", publication_members(database)));
  char theirs = 0;
  ASSERT_EQ(::read(verdict[0], &theirs, 1), 1);
  int status = 0;
  ::waitpid(rival->pid, &status, 0);
  for (int fd : {go[1], verdict[0]}) ::close(fd);
  const int winners = (ours == "durable_control_publication_claimed" ? 1 : 0) + (theirs == 'c' ? 1 : 0);
  EXPECT_EQ(winners, 1) << ours << " / " << theirs;
  EXPECT_TRUE(ours == "durable_control_publication_already_claimed" || theirs == 'a') << ours << " / " << theirs;

  // Upper-case digests are accepted; the release must name the claim's values.
  const bool ours_won = ours == "durable_control_publication_claimed";
  const std::string holder = ours_won ? "m-1" : "m-2";
  const std::string other = ours_won ? "m-2" : "m-1";
  EXPECT_EQ(reason_of(session_.call("durable_publication_release",
                                    publication_members(database, other) + R"(,"committed":true)")),
            "durable_control_publication_lease_mismatch");
  EXPECT_EQ(reason_of(session_.call("durable_publication_release",
                                    publication_members(database, holder) + R"(,"committed":false)")),
            "durable_control_publication_rolled_back");
}

TEST_F(DurableDatabases, ADatabaseOutsideTheDataRootIsNeverOpened) {
  const fs::path escaped = outside_ / "runs.sqlite3";
  kelto::testing::create_durable_run_database(escaped);
  const fs::path link = root_ / "link.sqlite3";
  fs::create_symlink(escaped, link);
  const std::string cancellation_rest =
      R"(,"run_id":"run-1","expected_state_version":1,"target_status":"cancel_requested",)"
      R"("event_kind":"run_cancel_requested","reason_code":"user_stop","now":"2030-01-01T00:00:00Z")";
  const std::string lease_rest =
      R"(,"tenant_id":"t","workspace_id":"w","wake_up_run_id":"r","now":"2030-01-01T00:00:00Z",)"
      R"("worker_id":"k","lease_token":"x","lease_seconds":60)";
  for (const fs::path& path : {escaped, link, fs::path("runs.sqlite3")}) {
    EXPECT_EQ(reason_of(session_.call("durable_publication_claim", publication_members(path))),
              "durable_control_publication_database_invalid")
        << path;
    EXPECT_EQ(reason_of(session_.call("persist_run_cancellation", path_members(path) + cancellation_rest)),
              "durable_run_cancellation_input_invalid")
        << path;
    EXPECT_EQ(reason_of(session_.call("persist_wake_up_run_claim", path_members(path) + lease_rest)),
              "durable_wake_up_database_unavailable")
        << path;
  }
  EXPECT_EQ(kelto::testing::count_rows(escaped, "run_records"), 0);
}

TEST_F(DurableDatabases, AStoredCancellationSignalsTheBrokerOnceAfterCommit) {
  const fs::path database = root_ / "runs.sqlite3";
  kelto::testing::create_durable_run_database(database);
  const std::string payload =
      R"({"run_id":"run-1","status":"running","state_version":3,"next_event_seq":4,)"
      R"("profile_id":"profile-a","account_id":"account-a","tenant_id":"tenant-a","workspace_id":"workspace-a"})";
  kelto::testing::insert_row(database, "run_records", {},
                             {{"run_id", std::string("run-1")},
                              {"status", std::string("running")},
                              {"state_version", std::int64_t{3}},
                              {"next_event_seq", std::int64_t{4}},
                              {"payload_json", payload},
                              {"updated_at", std::string("2030-01-01T00:00:00Z")}});
  auto cancel = [&](int version, std::string_view event = "run_cancel_requested") {
    return session_.call("persist_run_cancellation",
                         path_members(database) + R"(,"run_id":"run-1","expected_state_version":)" +
                             std::to_string(version) + R"(,"target_status":"cancel_requested","event_kind":")" +
                             std::string(event) + R"(","reason_code":"user_stop","now":"2030-01-02T00:00:00Z")");
  };
  // Refusals: a wrong event kind, a stale version. Nothing is signalled.
  EXPECT_EQ(reason_of(cancel(3, "run_cancelled")), "durable_run_cancellation_input_invalid");
  const json::Value stale = cancel(2);
  EXPECT_EQ(reason_of(stale), "durable_run_cancellation_state_conflict");
  EXPECT_EQ(string_member(stale, "decision"), "");
  EXPECT_TRUE(stale.find("state_version")->is_null());
  EXPECT_TRUE(broker_->scopes().empty());

  const json::Value stored = cancel(3);
  EXPECT_EQ(reason_of(stored), "durable_run_cancellation_committed");
  EXPECT_EQ(string_member(stored, "decision"), "cancelled");
  EXPECT_EQ(stored.find("state_version")->as_unsigned(), 4u);
  const auto scopes = broker_->scopes();
  ASSERT_EQ(scopes.size(), 1u);
  EXPECT_EQ(scopes[0], (CancellationScope{.profile_id = "profile-a",
                                          .account_id = "account-a",
                                          .tenant_id = "tenant-a",
                                          .workspace_id = "workspace-a",
                                          .run_id = "run-1"}));
}

TEST_F(DurableDatabases, EachWakeUpOperationReachesTheStore) {
  const fs::path database = root_ / "wake_ups.sqlite3";
  kelto::testing::create_wake_up_database(database);
  kelto::testing::insert_row(database, "wake_ups", kelto::testing::default_wake_up(), {});
  kelto::testing::insert_row(database, "wake_up_runs", kelto::testing::default_wake_up_run(), {});
  const auto run = kelto::testing::default_wake_up_run();
  const std::string run_id = std::get<std::string>(run.at("wake_up_run_id"));
  const std::string scope = path_members(database) + R"(,"tenant_id":"tenant-a","workspace_id":"workspace-a")";
  const std::string lease = scope + R"(,"wake_up_run_id":")" + run_id +
                            R"(","now":"2030-01-01T10:00:00Z","worker_id":"worker-1","lease_token":"token-1","lease_seconds":60)";

  const json::Value claimed = session_.call("persist_wake_up_run_claim", lease);
  EXPECT_EQ(reason_of(claimed), "durable_wake_up_run_claimed");
  EXPECT_EQ(string_member(claimed, "decision"), "claimed");
  EXPECT_EQ(claimed.find("lease_seconds")->as_unsigned(), 60u);
  const json::Value renewed = session_.call("renew_wake_up_run_lease", lease);
  EXPECT_EQ(reason_of(renewed), "durable_wake_up_lease_renewed");
  EXPECT_EQ(string_member(renewed, "decision"), "renewed");

  // A live lease is not stale: refused with the store's decision word.
  const json::Value not_stale = session_.call(
      "recover_wake_up_run", scope + R"(,"wake_up_run_id":")" + run_id +
                                 R"(","now":"2030-01-01T10:00:30Z","stale_before":"2030-01-01T10:00:30Z")");
  EXPECT_FALSE(not_stale.find("allowed")->as_bool());
  EXPECT_EQ(string_member(not_stale, "decision"), "not_stale");
  EXPECT_TRUE(not_stale.find("state_version")->is_null());

  const std::string outcome = scope + R"(,"wake_up_id":"wu-1","wake_up_run_id":")" + run_id +
                              R"(","worker_id":"worker-1","lease_token":"token-1","now":"2030-01-01T10:00:40Z",)"
                              R"("attempt_number":1,"wake_up_status":"active","status":)";
  const json::Value exhausted = session_.call(
      "persist_wake_up_run_outcome",
      outcome.substr(0, outcome.find(R"("attempt_number":1)")) +
          R"("attempt_number":2,"wake_up_status":"active","status":"retry","retry_after_at":"2030-01-01T10:05:00Z")");
  EXPECT_FALSE(exhausted.find("allowed")->as_bool());
  EXPECT_EQ(string_member(exhausted, "decision"), "dead_letter");
  EXPECT_EQ(reason_of(exhausted), "durable_wake_up_retry_exhausted");

  const json::Value done = session_.call("persist_wake_up_run_outcome", outcome + R"("succeeded")");
  EXPECT_EQ(reason_of(done), "durable_wake_up_outcome_committed");
  EXPECT_EQ(string_member(done, "decision"), "succeeded");
  EXPECT_TRUE(done.find("state_version")->is_integer());

  const std::uint64_t version = done.find("state_version")->as_unsigned();
  kelto::testing::update_rows(database, "wake_ups", "wake_up_id", "wu-1",
                              {{"next_run_at", std::string("2030-01-01T09:00:00Z")}});
  const json::Value ticked = session_.call(
      "persist_wake_up_schedule_tick",
      scope + R"(,"wake_up_id":"wu-1","expected_state_version":)" + std::to_string(version) +
          R"(,"now":"2030-01-01T11:00:00Z","next_run_at":"2030-01-01T12:00:00Z","worker_id":"worker-1")");
  EXPECT_EQ(reason_of(ticked), "durable_wake_up_transaction_committed") << ticked.find("reason_code")->as_string();
  EXPECT_EQ(string_member(ticked, "decision"), "queued");
  EXPECT_NE(string_member(ticked, "run_id"), "<none>");
  EXPECT_EQ(ticked.find("state_version")->as_unsigned(), version + 1);
}

}  // namespace
}  // namespace kelto::runtime_control::testing
