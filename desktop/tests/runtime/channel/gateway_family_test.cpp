// The gateway and relay operations over real control connections: the
// answers' members and order, the numbering of a fresh session, the two
// locks and their poisoning, and what a routing fault does to a connection.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge_support.hpp"
#include "harness/control_harness.hpp"
#include "kelto_test_support/loopback_client.hpp"
#include "kelto_test_support/poison.hpp"
#include "runtime/channel/bridge/family_contexts.hpp"
#include "runtime/channel/bridge_inner.hpp"
#include "runtime/channel/families/gateway/payloads.hpp"
#include "runtime/channel/families/keep_awake/payloads.hpp"
#include "runtime/channel/protocol/diagnostics.hpp"

namespace kelto::runtime_control {
namespace {

using testing::ControlSession;

std::string number_or_null(std::optional<std::uint64_t> value) {
  return value ? std::to_string(*value) : "null";
}

std::string tail(std::string_view reason_code) {
  std::string text = R"("reason_code":)";
  json::append_string(text, reason_code);
  text += R"(,"diagnosis":)";
  json::append_string(text, diagnostics::diagnosis_for(reason_code));
  return text + "}";
}

std::string gateway_answer(bool allowed, std::string_view decision, std::optional<std::uint64_t> receipt,
                           std::optional<std::uint64_t> cursor, std::uint64_t latest, std::string_view code) {
  return R"({"kind":"gateway","allowed":)" + std::string(allowed ? "true" : "false") + R"(,"decision":")" +
         std::string(decision) + R"(","receipt_id":)" + number_or_null(receipt) + R"(,"cursor":)" +
         number_or_null(cursor) + R"(,"latest_cursor":)" + std::to_string(latest) + "," + tail(code);
}

std::string gateway_refused(std::uint64_t latest, std::string_view code) {
  return gateway_answer(false, "", std::nullopt, std::nullopt, latest, code);
}

std::string relay_answer(bool allowed, std::string_view action, std::optional<std::uint64_t> receipt,
                         std::optional<std::uint64_t> epoch, std::string_view code) {
  return R"({"kind":"relay","allowed":)" + std::string(allowed ? "true" : "false") + R"(,"action":")" +
         std::string(action) + R"(","receipt_id":)" + number_or_null(receipt) + R"(,"epoch":)" +
         number_or_null(epoch) + "," + tail(code);
}

std::string relay_refused(std::string_view code) { return relay_answer(false, "rejected", std::nullopt, std::nullopt, code); }

std::string poisoned_answer() { return R"({"kind":"rejected",)" + tail("runtime_control_poisoned"); }

// Members of a gateway operation on scope (t, w, session).
std::string admit(std::string_view connection, std::string_view extra = {}) {
  return R"("connection_id":")" + std::string(connection) +
         R"(","tenant_id":"t","workspace_id":"w","gateway_session_id":"s1")" + std::string(extra);
}
std::string publish(std::string_view sessions, bool replayable = true) {
  return R"("replayable":)" + std::string(replayable ? "true" : "false") +
         R"(,"tenant_id":"t","workspace_id":"w","gateway_session_ids":[)" + std::string(sessions) + "]";
}
std::string replay(std::string_view connection, std::uint64_t receipt, std::uint64_t last_cursor,
                   std::string_view tenant = "t") {
  return R"("connection_id":")" + std::string(connection) + R"(","receipt_id":)" + std::to_string(receipt) +
         R"(,"tenant_id":")" + std::string(tenant) + R"(","workspace_id":"w","gateway_session_id":"s1","last_cursor":)" +
         std::to_string(last_cursor);
}
std::string release(std::string_view connection, std::uint64_t receipt) {
  return R"("connection_id":")" + std::string(connection) + R"(","receipt_id":)" + std::to_string(receipt);
}
std::string presence(std::string_view extra = {}) {
  return R"("tenant_id":"t","workspace_id":"w","gateway_session_id":"s1")" + std::string(extra);
}
std::string relay(std::string_view device, std::string_view key = "k1", std::string_view extra = {}) {
  return R"("account_id":"a","tenant_id":"t","workspace_id":"w","device_id":")" + std::string(device) +
         R"(","host_id":"h","recipient_key_id":")" + std::string(key) + "\"" + std::string(extra);
}

struct Step {
  std::string_view operation;
  std::string members;
  std::string answer;
};

// Sends each step on the runtime lane of `port` and compares the whole
// answer line.
void run_steps(std::uint16_t port, std::string_view token, std::string_view session_id,
               const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    EXPECT_EQ(kelto::testing::round_trip(port, testing::request_text(token, session_id, step.operation, step.members)),
              step.answer)
        << "step " << i << ": " << step.operation << " " << step.members;
  }
}

void run_steps(ControlSession& session, const std::vector<Step>& steps) {
  run_steps(session.port(Lane::runtime_control), session.bridge().tokens.control.reveal(),
            session.bridge().session_id, steps);
}

// Leaves `slot` poisoned: its holder ends by an uncaught failure.
template <class Slot>
void poison(Slot& slot) {
  kelto::testing::poison(slot);
  ASSERT_TRUE(slot.poisoned());
}

TEST(GatewayFamily, AdmissionAnswersOverTheChannel) {
  ControlSession session;
  run_steps(session, {
      // A fresh session numbers cursors and receipts from 1; an admission
      // reports the session's latest cursor.
      {"gateway_publish_cursor", publish(R"("s1")"), gateway_answer(true, "published", {}, 1, 1, "gateway_cursor_allowed")},
      {"gateway_admit", admit("c1", R"(,"client_kind":"phone","client_capabilities":["push"])"),
       gateway_answer(true, "bound", 1, {}, 1, "gateway_binding_allowed")},
      // A refusal keeps the answer's shape, consumes no receipt and still
      // reports the latest cursor.
      {"gateway_admit", admit("c1"), gateway_refused(1, "gateway_connection_already_bound")},
      {"gateway_admit", admit("c2", R"(,"client_kind":"")"), gateway_answer(true, "bound", 2, {}, 1, "gateway_binding_allowed")},
      // Presence: an absent client is an answer with decision "presence";
      // the connection admitted with an empty kind counts for no kind.
      {"gateway_presence", presence(R"(,"client_kind":"phone","required_capability":"push")"),
       gateway_answer(true, "presence", {}, {}, 1, "gateway_presence_online")},
      {"gateway_presence", presence(R"(,"client_kind":"desktop")"),
       gateway_answer(false, "presence", {}, {}, 1, "gateway_presence_offline")},
      {"gateway_presence", presence(R"(,"client_kind":null,"required_capability":"")"),
       gateway_answer(true, "presence", {}, {}, 1, "gateway_presence_online")},
      {"gateway_presence", R"("tenant_id":"","workspace_id":"w","gateway_session_id":"s1")",
       gateway_refused(1, "gateway_tenant_id_invalid")},
      // Publications to one or two sessions only, with a sentence of their
      // own for the count.
      {"gateway_publish_cursor", publish(""), gateway_refused(1, "gateway_replay_scopes_exhausted")},
      {"gateway_publish_cursor", publish(R"("a","b","c")"), gateway_refused(1, "gateway_replay_scopes_exhausted")},
      {"gateway_publish_cursor", publish(R"("s1","s1")"), gateway_answer(true, "published", {}, 2, 2, "gateway_cursor_allowed")},
      // Replays: up to date, behind within the window, behind a barrier.
      {"gateway_replay", replay("c1", 1, 2), gateway_answer(true, "noop", {}, {}, 2, "gateway_replay_allowed")},
      {"gateway_replay", replay("c1", 1, 1), gateway_answer(true, "replay", {}, {}, 2, "gateway_replay_allowed")},
      {"gateway_publish_cursor", publish(R"("s1")", false), gateway_answer(true, "published", {}, 3, 3, "gateway_cursor_allowed")},
      {"gateway_replay", replay("c1", 1, 1), gateway_answer(false, "reconcile", {}, {}, 3, "gateway_reconcile_required")},
      // A replay reports its scope's latest cursor, not the session's.
      {"gateway_publish_cursor", publish(R"("s2")"), gateway_answer(true, "published", {}, 4, 4, "gateway_cursor_allowed")},
      {"gateway_replay", replay("c1", 1, 3), gateway_answer(true, "noop", {}, {}, 3, "gateway_replay_allowed")},
      {"gateway_replay", replay("c1", 1, 3, "other"), gateway_refused(4, "gateway_receipt_mismatch")},
      {"gateway_replay", replay("c9", 1, 0), gateway_refused(4, "gateway_connection_not_found")},
      // Releases: unknown connection, receipt 0, wrong receipt, the right one.
      {"gateway_release", release("c9", 5), gateway_answer(true, "already_closed", {}, {}, 4, "gateway_binding_released")},
      {"gateway_release", release("c9", 0), gateway_refused(4, "gateway_receipt_mismatch")},
      {"gateway_release", release("c1", 2), gateway_refused(4, "gateway_receipt_mismatch")},
      {"gateway_release", release("c1", 1), gateway_answer(true, "released", {}, {}, 4, "gateway_binding_released")},
      {"gateway_presence", presence(R"(,"client_kind":"phone")"),
       gateway_answer(false, "presence", {}, {}, 4, "gateway_presence_offline")},
  });
}

TEST(GatewayFamily, RelayAnswersOverTheChannel) {
  ControlSession session;
  run_steps(session, {
      {"relay_check", relay("d1"), relay_refused("relay_binding_not_found")},
      {"relay_revoke", relay("d1"), relay_answer(true, "already_revoked", {}, {}, "relay_binding_revoked")},
      {"relay_bind", relay("d1"), relay_answer(true, "bound", 1, 1, "relay_binding_allowed")},
      // The same binding again: its receipt and epoch, nothing consumed.
      {"relay_bind", relay("d1", "k1", R"(,"binding_generation":null)"), relay_answer(true, "bound", 1, 1, "relay_binding_allowed")},
      {"relay_bind", relay("d2", "k2", R"(,"binding_generation":5)"), relay_answer(true, "bound", 2, 2, "relay_binding_allowed")},
      {"relay_bind", relay("d2", "k2", R"(,"binding_generation":3)"), relay_refused("relay_binding_mismatch")},
      {"relay_bind", relay("d3", "k3", R"(,"binding_generation":0)"), relay_refused("relay_binding_mismatch")},
      {"relay_bind", relay("d 3"), relay_refused("relay_binding_device_invalid")},
      {"relay_check", relay("d1"), relay_answer(true, "authorized", 1, 1, "relay_binding_authorized")},
      {"relay_check", relay("d1", "k2"), relay_refused("relay_binding_mismatch")},
      {"relay_check", relay("d2", "k2", R"(,"binding_generation":4)"), relay_refused("relay_binding_mismatch")},
      {"relay_check", relay("d2", "k2", R"(,"binding_generation":5)"), relay_answer(true, "authorized", 2, 2, "relay_binding_authorized")},
      {"relay_revoke", relay("d1", "k2"), relay_refused("relay_binding_mismatch")},
      {"relay_revoke", relay("d1"), relay_answer(true, "revoked", {}, {}, "relay_binding_revoked")},
      {"relay_check", relay("d1"), relay_refused("relay_binding_not_found")},
  });

  // The credential-management entry's check sees what the channel bound: the
  // session holds one relay state, not a copy per user.
  auto held = session.bridge().relay_bindings->lock("x");
  ASSERT_TRUE(held);
  gateway_compat::RelayMetadata phone{"a", "t", "w", "d2", "h", "k2"};
  auto checked = (*held)->check(phone);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(*checked, (gateway_compat::RelayReceipt{2, 2}));
  EXPECT_EQ(gateway_context(session.bridge()).relay_bindings, session.bridge().relay_bindings);
}

// Each family has its lock: a poisoned one refuses its own operations for the
// rest of the session and leaves the other's answering.
TEST(GatewayFamily, APoisonedLockRefusesOnlyItsOwnOperations) {
  struct Case {
    std::string_view name;
    bool poison_gateway;
  } cases[] = {{"gateway lock", true}, {"relay lock", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControlSession session;
    run_steps(session, {
        {"gateway_publish_cursor", publish(R"("s1")"), gateway_answer(true, "published", {}, 1, 1, "gateway_cursor_allowed")},
        {"relay_bind", relay("d1"), relay_answer(true, "bound", 1, 1, "relay_binding_allowed")},
    });
    if (c.poison_gateway) {
      poison(session.bridge().gateway_admission);
    } else {
      poison(*session.bridge().relay_bindings);
    }
    const std::string relay_ok = relay_answer(true, "authorized", 1, 1, "relay_binding_authorized");
    std::vector<Step> after;
    for (std::uint64_t cursor : {2, 3}) {
      after.push_back({"gateway_publish_cursor", publish(R"("s1")"),
                       c.poison_gateway ? poisoned_answer()
                                        : gateway_answer(true, "published", {}, cursor, cursor, "gateway_cursor_allowed")});
      after.push_back({"gateway_presence", presence(),
                       c.poison_gateway ? poisoned_answer()
                                        : gateway_answer(false, "presence", {}, {}, cursor, "gateway_presence_offline")});
      after.push_back({"relay_check", relay("d1"), c.poison_gateway ? relay_ok : poisoned_answer()});
    }
    run_steps(session, after);
  }
}

// Every runtime session the desktop's bridge starts serves the family over a
// state of its own: a new session forgets the old one's receipts, cursors and
// bindings.
TEST(GatewayFamily, ANewSessionStartsEmpty) {
  testing::BridgeFixture fixture;
  for (std::string_view session_id : {"session-1", "session-2"}) {
    SCOPED_TRACE(session_id);
    auto bridge = fixture.start(session_id);
    ASSERT_TRUE(bridge) << bridge.error();
    const BridgeInner& inner = *bridge->inner();
    run_steps(testing::port_of(inner.control_endpoint), inner.tokens.control.reveal(), session_id, {
        {"gateway_presence", presence(), gateway_answer(false, "presence", {}, {}, 0, "gateway_presence_offline")},
        {"gateway_admit", admit("c1"), gateway_answer(true, "bound", 1, {}, 0, "gateway_binding_allowed")},
        {"gateway_publish_cursor", publish(R"("s1")"), gateway_answer(true, "published", {}, 1, 1, "gateway_cursor_allowed")},
        {"relay_check", relay("d1"), relay_refused("relay_binding_not_found")},
        {"relay_bind", relay("d1"), relay_answer(true, "bound", 1, 1, "relay_binding_allowed")},
        {"relay_bind", relay("d1", "k2"), relay_answer(true, "bound", 2, 2, "relay_binding_allowed")},
    });
    EXPECT_TRUE(bridge->stop());
  }
}

// The states are locked by the family, not by the runtime lane's dispatch:
// callers beside the channel (the credential-management entry) contend on
// the same locks. Each publication and each binding gets a number of its own.
TEST(GatewayFamily, ConcurrentCallersEachGetTheirOwnNumber) {
  ControlSession session({.start_listeners = false});
  const GatewayContext context = gateway_context(session.bridge());
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::vector<std::vector<std::string>> answers(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          payload::GatewayPublishCursor publication{true, "t", "w", {"s" + std::to_string(t)}};
          answers[t].push_back(
              dispatch_gateway_operation(context, WireOperation::of<Operation::gateway_publish_cursor>(publication))
                  .json());
          gateway_compat::RelayMetadata phone{"a", "t", "w", "d" + std::to_string(t), "h",
                                              "k" + std::to_string(i)};
          answers[t].push_back(
              dispatch_gateway_operation(context, WireOperation::of<Operation::relay_bind>(phone)).json());
        }
      });
    }
  }
  std::set<std::uint64_t> cursors;
  std::set<std::uint64_t> epochs;
  for (const auto& mine : answers) {
    for (const auto& line : mine) {
      auto answer = json::parse(line);
      ASSERT_TRUE(answer) << line;
      if (const auto* cursor = answer->find("cursor")) {
        ASSERT_TRUE(cursor->is_number()) << line;
        EXPECT_EQ(answer->find("latest_cursor")->as_unsigned(), cursor->as_unsigned()) << line;
        cursors.insert(cursor->as_unsigned());
      } else {
        ASSERT_TRUE(answer->find("epoch")->is_number()) << line;
        epochs.insert(answer->find("epoch")->as_unsigned());
      }
    }
  }
  EXPECT_EQ(cursors.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(*cursors.rbegin(), std::uint64_t{kThreads * kEach});
  EXPECT_EQ(epochs.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(*epochs.rbegin(), std::uint64_t{kThreads * kEach});
}

// An operation of another family routed here by mistake: no answer, the
// connection closed, and the session goes on serving.
TEST(GatewayFamily, AForeignOperationGetsNoAnswer) {
  ControlSession misrouted({.handlers = [](FamilyHandlers& handlers) {
    handlers.keep_awake = handlers.gateway;
  }});
  EXPECT_FALSE(dispatch_gateway_operation(gateway_context(misrouted.bridge()),
                                          WireOperation::of<Operation::power_keep_awake_status>(NoFields{}))
                   .writable());
  const std::string token(misrouted.bridge().tokens.policy.reveal());
  kelto::testing::LoopbackConnection connection(misrouted.port(Lane::runtime_control));
  ASSERT_TRUE(connection.connected());
  connection.send(misrouted.request(token, "power_keep_awake_status"));
  connection.shutdown_write();
  EXPECT_EQ(connection.read_all(), "");
  EXPECT_TRUE(connection.peer_closed(std::chrono::seconds(5)));
  run_steps(misrouted, {{"gateway_presence", presence(), gateway_answer(false, "presence", {}, {}, 0, "gateway_presence_offline")}});
}

}  // namespace
}  // namespace kelto::runtime_control
