#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelto_gateway_compat/admission.hpp"

namespace kelto::gateway_compat {
namespace {

const std::vector<std::string> kNoCapabilities;

std::uint64_t admit(GatewayAdmissionState& s, const std::string& connection,
                    const std::string& session = "s1") {
  return s.admit(connection, "t", "w", session, std::nullopt, kNoCapabilities).value();
}

std::uint64_t publish(GatewayAdmissionState& s, bool replayable,
                      std::vector<std::string> sessions = {"s1"}, const std::string& tenant = "t") {
  return s.publish_cursor(replayable, tenant, "w", sessions).value();
}

ReplayAdmission replay(GatewayAdmissionState& s, const std::string& connection,
                       std::uint64_t receipt, std::uint64_t last_cursor,
                       const std::string& session = "s1") {
  return s.admit_replay(connection, receipt, "t", "w", session, last_cursor).value();
}

TEST(GatewayAdmission, ChecksAdmitArgumentsInOrder) {
  const std::string big(257, 'x');
  const std::string max(256, 'x');
  struct Case {
    std::string connection, tenant, workspace, session;
    std::optional<std::string> kind;
    std::vector<std::string> capabilities;
    std::string code;  // empty: admitted
  };
  const std::vector<Case> cases = {
      {"", "", "", "", big, {""}, "gateway_connection_id_invalid"},
      {big, "t", "w", "s", std::nullopt, {}, "gateway_connection_id_invalid"},
      {"c", "", "", "", std::nullopt, {}, "gateway_tenant_id_invalid"},
      {"c", "t", big, "", std::nullopt, {}, "gateway_workspace_id_invalid"},
      {"c", "t", "w", "", big, {}, "gateway_session_id_invalid"},
      {"c", "t", "w", "s", big, std::vector<std::string>(33, ""), "gateway_client_kind_invalid"},
      {"c", "t", "w", "s", "", std::vector<std::string>(33, "a"), "gateway_capabilities_exhausted"},
      {"c", "t", "w", "s", std::nullopt, {"a", ""}, "gateway_capability_invalid"},
      {"c", "t", "w", "s", std::nullopt, {"a", big}, "gateway_capability_invalid"},
      {max, max, max, max, max, std::vector<std::string>(32, max), ""},
  };
  for (const auto& c : cases) {
    GatewayAdmissionState state;
    std::optional<std::string_view> kind;
    if (c.kind) kind = *c.kind;
    auto r = state.admit(c.connection, c.tenant, c.workspace, c.session, kind, c.capabilities);
    if (c.code.empty()) {
      EXPECT_EQ(r.value(), 1u);
    } else {
      ASSERT_FALSE(r) << c.code;
      EXPECT_EQ(r.error(), c.code);
      EXPECT_EQ(state.binding(c.connection), nullptr);
    }
  }
}

TEST(GatewayAdmission, AConnectionIsBoundOnceUntilReleased) {
  GatewayAdmissionState s;
  auto first = admit(s, "c1");
  EXPECT_EQ(s.admit("c1", "t", "w", "s1", std::nullopt, kNoCapabilities).error(),
            "gateway_connection_already_bound");
  EXPECT_EQ(s.release("c1", first + 1).error(), "gateway_receipt_mismatch");
  EXPECT_TRUE(s.release("c1", first).value());
  auto second = admit(s, "c1");
  EXPECT_GT(second, first);
  EXPECT_FALSE(s.release("unknown", 5).value());
  EXPECT_EQ(s.release("unknown", 0).error(), "gateway_receipt_mismatch");
  EXPECT_EQ(s.release("", 1).error(), "gateway_connection_id_invalid");
}

TEST(GatewayAdmission, AnEmptyClientKindIsStoredAsAbsent) {
  GatewayAdmissionState s;
  const std::vector<std::string> caps{"voice"};
  ASSERT_TRUE(s.admit("c1", "t", "w", "s1", "", caps));
  EXPECT_FALSE(s.binding("c1")->client_kind.has_value());
  ASSERT_TRUE(s.admit("c2", "t", "w", "s2", "phone", caps));
  struct Case {
    std::string session;
    std::optional<std::string_view> kind, capability;
    bool present;
  };
  const Case cases[] = {
      {"s1", std::nullopt, std::nullopt, true}, {"s1", "", "", true},
      {"s1", "phone", std::nullopt, false},     {"s2", "phone", "voice", true},
      {"s2", "phone", "video", false},          {"s3", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.has_presence("t", "w", c.session, c.kind, c.capability).value(), c.present)
        << c.session;
  }
  EXPECT_EQ(s.has_presence("t", "w", "s1", std::string(257, 'k'), std::nullopt).error(),
            "gateway_client_kind_invalid");
  EXPECT_EQ(s.has_presence("t", "w", "s1", std::nullopt, std::string(257, 'k')).error(),
            "gateway_capability_invalid");
  EXPECT_EQ(s.has_presence("t", "", "s1", std::nullopt, std::nullopt).error(),
            "gateway_workspace_id_invalid");
}

TEST(GatewayAdmission, ReplayNeedsTheBindingsReceiptAndScope) {
  GatewayAdmissionState s;
  auto receipt = admit(s, "c1");
  EXPECT_EQ(s.admit_replay("c2", receipt, "t", "w", "s1", 0).error(), "gateway_connection_not_found");
  EXPECT_EQ(s.admit_replay("c1", receipt + 1, "t", "w", "s1", 0).error(), "gateway_receipt_mismatch");
  EXPECT_EQ(s.admit_replay("c1", receipt, "t", "w", "s2", 0).error(), "gateway_receipt_mismatch");
  EXPECT_EQ(s.admit_replay("c1", receipt, "", "w", "s1", 0).error(), "gateway_receipt_mismatch");
  EXPECT_EQ(s.admit_replay("", receipt, "t", "w", "s1", 0).error(), "gateway_connection_id_invalid");
}

TEST(GatewayAdmission, DecidesReplayFromTheScopesWindow) {
  GatewayAdmissionState s;
  auto receipt = admit(s, "c1");
  // Cursors 1, 2 replayable; 3 not; 4, 5 replayable.
  publish(s, true);
  publish(s, true);
  publish(s, false);
  publish(s, true);
  publish(s, true);
  struct Case {
    std::uint64_t last_cursor;
    ReplayDecision decision;
  };
  const Case cases[] = {
      {5, ReplayDecision::noop},      {6, ReplayDecision::reconcile},
      {4, ReplayDecision::replay},    {3, ReplayDecision::replay},
      {2, ReplayDecision::reconcile},  // before the publication that cannot be replayed
      {0, ReplayDecision::reconcile},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replay(s, "c1", receipt, c.last_cursor), (ReplayAdmission{5, c.decision}))
        << c.last_cursor;
  }
}

TEST(GatewayAdmission, KeepsTheLast256ReplayableCursors) {
  GatewayAdmissionState s;
  auto receipt = admit(s, "c1");
  for (int i = 0; i < 300; ++i) publish(s, true);
  const auto* w = s.window({"t", "w", "s1"});
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->replayable_cursors.size(), 256u);
  EXPECT_EQ(w->replayable_cursors.front(), 45u);
  EXPECT_EQ(w->retention_floor, 44u);
  EXPECT_EQ(replay(s, "c1", receipt, 43).decision, ReplayDecision::reconcile);
  EXPECT_EQ(replay(s, "c1", receipt, 44).decision, ReplayDecision::replay);
}

TEST(GatewayAdmission, UnknownScopesBeforeAndAfterAnEviction) {
  GatewayAdmissionState s;
  auto receipt = admit(s, "c1", "late");
  EXPECT_EQ(replay(s, "c1", receipt, 0, "late"), (ReplayAdmission{0, ReplayDecision::noop}));
  EXPECT_EQ(replay(s, "c1", receipt, 3, "late"), (ReplayAdmission{0, ReplayDecision::reconcile}));
  EXPECT_EQ(s.scope_count(), 0u);

  // 256 scopes, then a 257th: the least scope goes.
  for (int i = 0; i < 256; ++i) publish(s, true, {"s" + std::to_string(1000 + i)});
  EXPECT_EQ(s.scope_count(), 256u);
  auto cursor = publish(s, true, {"s9999"});
  EXPECT_EQ(cursor, 257u);
  EXPECT_EQ(s.scope_count(), 256u);
  EXPECT_EQ(s.window({"t", "w", "s1000"}), nullptr);
  EXPECT_NE(s.window({"t", "w", "s1001"}), nullptr);

  auto decision = replay(s, "c1", receipt, 0, "late");
  EXPECT_EQ(decision, (ReplayAdmission{257, ReplayDecision::reconcile}));
  const auto* w = s.window({"t", "w", "late"});
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->latest_cursor, 257u);
  EXPECT_EQ(w->reset_floor, 257u);
  EXPECT_EQ(s.scope_count(), 256u);
  // Now the client is up to date with its new window.
  EXPECT_EQ(replay(s, "c1", receipt, 257, "late").decision, ReplayDecision::noop);
}

TEST(GatewayAdmission, PublishesToOneOrTwoDistinctSessions) {
  GatewayAdmissionState s;
  EXPECT_EQ(s.publish_cursor(true, "t", "w", std::vector<std::string>{}).error(),
            "gateway_replay_scopes_exhausted");
  EXPECT_EQ(s.publish_cursor(true, "t", "w", std::vector<std::string>{"a", "b", "c"}).error(),
            "gateway_replay_scopes_exhausted");
  EXPECT_EQ(s.publish_cursor(true, "t", "w", std::vector<std::string>{"a", ""}).error(),
            "gateway_session_id_invalid");
  EXPECT_EQ(s.publish_cursor(true, "", "w", std::vector<std::string>{}).error(),
            "gateway_tenant_id_invalid");
  EXPECT_EQ(publish(s, true, {"a", "a"}), 1u);
  EXPECT_EQ(s.window({"t", "w", "a"})->replayable_cursors.size(), 1u);
  EXPECT_EQ(publish(s, false, {"b", "a"}), 2u);
  EXPECT_EQ(s.window({"t", "w", "a"})->reset_floor, 2u);
  EXPECT_EQ(s.window({"t", "w", "b"})->latest_cursor, 2u);
}

TEST(GatewayAdmission, CountersStopAtTheirEnd) {
  GatewayAdmissionState s(UINT64_MAX - 1, UINT64_MAX - 1);
  EXPECT_EQ(admit(s, "c1"), UINT64_MAX);
  EXPECT_EQ(s.admit("c2", "t", "w", "s1", std::nullopt, kNoCapabilities).error(),
            "gateway_cursor_exhausted");
  EXPECT_EQ(s.binding("c2"), nullptr);
  EXPECT_EQ(publish(s, true), UINT64_MAX);
  EXPECT_EQ(s.publish_cursor(true, "t", "w", std::vector<std::string>{"s2"}).error(),
            "gateway_cursor_exhausted");
  EXPECT_EQ(s.window({"t", "w", "s2"}), nullptr);
}

TEST(GatewayAdmission, DecisionNames) {
  EXPECT_EQ(decision_name(ReplayDecision::replay), "replay");
  EXPECT_EQ(decision_name(ReplayDecision::noop), "noop");
  EXPECT_EQ(decision_name(ReplayDecision::reconcile), "reconcile");
}

}  // namespace
}  // namespace kelto::gateway_compat
