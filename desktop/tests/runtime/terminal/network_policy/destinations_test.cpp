#include "runtime/terminal/network_policy/destinations.hpp"

#include <gtest/gtest.h>

#include "policy_fixture.hpp"

namespace kelto::network_policy::testing {
namespace {

TEST(DestinationState, CompatibleRevisions) {
  const std::set<std::uint64_t> set = {1, 2};
  const struct {
    std::uint64_t a, b;
    bool compatible;
  } rows[] = {{7, 7, true}, {1, 2, true}, {2, 1, true}, {1, 3, false}, {3, 4, false}};
  for (const auto& row : rows) {
    EXPECT_EQ(DestinationState::compatible_revisions(set, row.a, row.b), row.compatible) << row.a << " " << row.b;
  }
  auto state = DestinationState::make(5, std::nullopt);
  EXPECT_EQ(state.compatible, std::set<std::uint64_t>{5});
  EXPECT_TRUE(state.accept_admission(ask_policy()));
  EXPECT_EQ(state.policy, ask_policy());
  state.pending.emplace();
  EXPECT_EQ(state.accept_admission(ask_policy()).error(), CommandPolicyError::transition_busy);
}

ManagedNetworkPolicy by_default(NetworkDecision decision) {
  ManagedNetworkPolicy policy;
  policy.default_decision = decision;
  return policy;
}

TEST(AmendExactDestination, Table) {
  auto with_private = ask_policy();
  with_private.destinations.push_back(
      {.host = "10.0.0.1", .port = 80, .decision = NetworkDecision::allow, .private_address = true});
  auto conjunct_denies = ask_policy();
  conjunct_denies.conjuncts.push_back(by_default(NetworkDecision::deny));

  const struct {
    const char* name;
    ManagedNetworkPolicy policy;
    std::string host;
    std::uint16_t port;
    NetworkDecision decision;
    bool accepted;
    std::optional<NetworkDestinationRule> rule;  // the rule for host and port afterwards
  } rows[] = {
      {"new destination appended", ask_policy(), "new.example", 443, NetworkDecision::allow, true,
       NetworkDestinationRule{"new.example", 443, NetworkDecision::allow, false}},
      {"existing rule changed", ask_policy(), "allowed.example", 443, NetworkDecision::deny, true,
       NetworkDestinationRule{"allowed.example", 443, NetworkDecision::deny, false}},
      {"denying clears the private flag", with_private, "10.0.0.1", 80, NetworkDecision::deny, true,
       NetworkDestinationRule{"10.0.0.1", 80, NetworkDecision::deny, false}},
      {"allowing keeps the private flag", with_private, "10.0.0.1", 80, NetworkDecision::allow, true,
       NetworkDestinationRule{"10.0.0.1", 80, NetworkDecision::allow, true}},
      {"denied destination", ask_policy(), "denied.example", 443, NetworkDecision::allow, false, std::nullopt},
      {"denied by a conjunct", conjunct_denies, "new.example", 443, NetworkDecision::allow, false, std::nullopt},
  };
  for (const auto& row : rows) {
    auto policy = row.policy;
    auto amended = amend_exact_destination(policy, row.host, row.port, row.decision);
    EXPECT_EQ(amended.has_value(), row.accepted) << row.name;
    if (!row.rule) continue;
    auto found = std::ranges::find_if(policy.destinations, [&](const auto& rule) {
      return rule.host == row.host && rule.port == row.port;
    });
    ASSERT_NE(found, policy.destinations.end()) << row.name;
    EXPECT_EQ(*found, *row.rule) << row.name;
  }

  // Every conjunct is amended the same way.
  auto nested = ask_policy();
  nested.conjuncts.push_back(by_default(NetworkDecision::ask));
  ASSERT_TRUE(amend_exact_destination(nested, "new.example", 8080, NetworkDecision::allow));
  ASSERT_EQ(nested.conjuncts[0].destinations.size(), 1u);
  EXPECT_EQ(nested.conjuncts[0].destinations[0].host, "new.example");
}

// A registry with one live command at revision 1 under the ask policy, and
// the held connection of that command that an amendment is about.
class Amendment : public ::testing::Test {
 protected:
  void SetUp() override {
    target = target_at(1);
    auto registered = registry.register_target(target);
    ASSERT_TRUE(registered);
    lease.emplace(std::move(*registered));
  }

  CommandNetworkSource source(std::string host = "asked.example", std::uint16_t port = 443) const {
    const auto a = admission(1);
    CommandNetworkSource out;
    out.owner = a.owner;
    out.runtime_session_id = a.runtime_session_id;
    out.native_owner_revision = a.native_owner_revision;
    out.terminal_session_id = a.terminal_session_id;
    out.terminal_generation = a.terminal_generation;
    out.run_id = a.run_id;
    out.call_id = "call";
    out.command_id = a.command_id;
    out.pending_id = hex_id(99);
    out.policy_revision = a.policy_revision;
    out.host = std::move(host);
    out.port = port;
    out.protocol = runtime_control::CommandNetworkProtocol::connect;
    out.addresses = {"192.0.2.1"};
    return out;
  }

  DestinationAmendment request(std::uint64_t expected, NetworkDecision decision = NetworkDecision::allow,
                               std::string host = "asked.example") const {
    DestinationAmendment out{.source = source(host), .expected_revision = expected, .transition_id = hex_id(1),
                             .request_id = "request", .after = current, .decision = decision};
    (void)amend_exact_destination(out.after, host, 443, decision);
    return out;
  }

  CommandPolicyRegistry registry;
  std::shared_ptr<FakeTarget> target;
  std::optional<CommandPolicyLease> lease;
  ManagedNetworkPolicy current = ask_policy();
};

TEST_F(Amendment, PrepareRefusals) {
  auto other_after = request(1);
  other_after.after.default_decision = NetworkDecision::deny;
  auto unknown_command = request(1);
  unknown_command.source.command_id = "another";
  auto bad_request_id = request(1);
  bad_request_id.request_id = "";

  const struct {
    const char* name;
    DestinationAmendment amendment;
    const char* code;
  } rows[] = {
      {"ask", request(1, NetworkDecision::ask), "terminal_policy_request_invalid"},
      {"denied destination", request(1, NetworkDecision::allow, "denied.example"), "terminal_policy_request_invalid"},
      {"after is not the amended policy", other_after, "terminal_policy_request_invalid"},
      {"request id", bad_request_id, "terminal_policy_request_invalid"},
      {"expected revision", request(2), "terminal_policy_revision_changed"},
      {"no live command holds the connection", unknown_command, "terminal_policy_retirement_unconfirmed"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(code_of(registry.prepare_destination_amendment(row.amendment)), row.code) << row.name;
  }
  EXPECT_TRUE(target->cut.empty());
}

TEST_F(Amendment, PendingThenFinished) {
  auto ticket = registry.prepare_destination_amendment(request(1));
  ASSERT_TRUE(ticket) << code_of(ticket);
  EXPECT_EQ(ticket->prior_revision, 1u);
  EXPECT_TRUE(target->cut.empty());  // allowing cuts nothing

  const Destination asked[] = {{"asked.example", 443}};
  const Destination denied[] = {{"allowed.example", 443}, {"denied.example", 443}};
  const Destination allowed[] = {{"allowed.example", 443}};
  EXPECT_EQ(lease->destination_effects(asked).error(), ProxyFailure::source_unavailable);
  EXPECT_EQ(lease->destination_effects(denied).error(), ProxyFailure::destination_denied);
  EXPECT_TRUE(lease->destination_effects(allowed));
  EXPECT_EQ(code_of(registry.prepare_destination_amendment(request(1))), "terminal_policy_transition_busy");
  EXPECT_EQ(code_of(registry.register_target(target_at(1))), "terminal_policy_transition_busy");

  EXPECT_EQ(code_of(registry.finish_destination_amendment(*ticket, 3)), "terminal_policy_revision_changed");
  EXPECT_EQ(code_of(registry.finish_destination_amendment(*ticket, 1)), "terminal_policy_revision_changed");
  auto forged = *ticket;
  forged.transition_id = hex_id(2);
  EXPECT_EQ(code_of(registry.finish_destination_amendment(forged, 2)), "terminal_policy_retirement_unconfirmed");
  ASSERT_TRUE(registry.finish_destination_amendment(*ticket, 2));

  // The command admitted at revision 1 keeps working under revision 2.
  EXPECT_TRUE(lease->effect());
  EXPECT_TRUE(lease->destination_effects(asked));
  EXPECT_EQ(lease->destination_policy().value(), request(1).after);
  EXPECT_TRUE(registry.register_target(std::make_shared<FakeTarget>(admission(2, owner(), request(1).after))));
}

TEST_F(Amendment, DenyingCutsTheLiveConnectionsToTheDestination) {
  auto ticket = registry.prepare_destination_amendment(request(1, NetworkDecision::deny));
  ASSERT_TRUE(ticket) << code_of(ticket);
  ASSERT_EQ(target->cut.size(), 1u);
  EXPECT_EQ(target->cut[0], (std::pair<std::string, std::uint16_t>{"asked.example", 443}));
}

TEST_F(Amendment, ABusyCutIsTriedAgainAndOneThatNeverEndsLeavesNothingPending) {
  target->busy_cuts.store(3);
  const auto first = request(1, NetworkDecision::deny);
  auto ticket = registry.prepare_destination_amendment(first);
  ASSERT_TRUE(ticket) << code_of(ticket);
  EXPECT_EQ(target->cut.size(), 1u);
  ASSERT_TRUE(registry.finish_destination_amendment(*ticket, 2));
  current = first.after;

  target->busy_cuts.store(-1);
  auto stuck = request(2, NetworkDecision::deny, "other.example");
  stuck.transition_id = hex_id(2);
  EXPECT_EQ(code_of(registry.prepare_destination_amendment(stuck)), "terminal_policy_retirement_unconfirmed");
  // Not left pending: once the target can cut, the same change goes through.
  target->busy_cuts.store(0);
  stuck.transition_id = hex_id(3);
  auto again = registry.prepare_destination_amendment(stuck);
  ASSERT_TRUE(again) << code_of(again);
}

TEST_F(Amendment, ACompatibleSetHoldsAtMost128Revisions) {
  for (std::uint64_t revision = 1; revision < 128; ++revision) {
    auto amendment = request(revision);
    auto ticket = registry.prepare_destination_amendment(amendment);
    ASSERT_TRUE(ticket) << revision << " " << code_of(ticket);
    ASSERT_TRUE(registry.finish_destination_amendment(*ticket, revision + 1));
    current = amendment.after;
  }
  EXPECT_EQ(code_of(registry.prepare_destination_amendment(request(128))), "terminal_policy_capacity_reached");
  EXPECT_TRUE(lease->effect());
}

TEST_F(Amendment, CompatibilityQuestion) {
  const auto a = admission(1);
  DestinationCompatibility question{.owner = a.owner, .runtime_session_id = a.runtime_session_id,
                                    .native_owner_revision = a.native_owner_revision, .captured_revision = 1,
                                    .current_revision = 1, .captured_policy = ask_policy(),
                                    .current_policy = ask_policy()};
  EXPECT_TRUE(registry.destination_policy_compatible(question));

  auto other_session = question;
  other_session.runtime_session_id = "elsewhere";
  auto stale_current = question;
  stale_current.current_revision = 2;
  auto invalid = question;
  invalid.current_policy.destinations.push_back({.host = "", .port = 1, .decision = NetworkDecision::allow});
  for (const auto* refused : {&other_session, &stale_current, &invalid}) {
    EXPECT_FALSE(registry.destination_policy_compatible(*refused));
  }

  auto ticket = registry.prepare_destination_amendment(request(1));
  ASSERT_TRUE(ticket);
  EXPECT_FALSE(registry.destination_policy_compatible(question));  // pending
  ASSERT_TRUE(registry.finish_destination_amendment(*ticket, 2));
  auto after = question;
  after.current_revision = 2;
  after.current_policy = request(1).after;
  EXPECT_TRUE(registry.destination_policy_compatible(after));
}

}  // namespace
}  // namespace kelto::network_policy::testing
