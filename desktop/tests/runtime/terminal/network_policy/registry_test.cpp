#include "runtime/terminal/network_policy/registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <thread>

#include "policy_fixture.hpp"

namespace kelto::network_policy::testing {
namespace {

using namespace std::chrono_literals;

TEST(PolicyErrors, CodesTicketsAndScopes) {
  const std::pair<CommandPolicyError, const char*> codes[] = {
      {CommandPolicyError::request_invalid, "terminal_policy_request_invalid"},
      {CommandPolicyError::retirement_unconfirmed, "terminal_policy_retirement_unconfirmed"},
      {CommandPolicyError::transition_busy, "terminal_policy_transition_busy"},
      {CommandPolicyError::revision_changed, "terminal_policy_revision_changed"},
      {CommandPolicyError::capacity_reached, "terminal_policy_capacity_reached"},
  };
  for (const auto& [error, text] : codes) EXPECT_EQ(policy_error_code(error), text);

  auto ticket = fresh_ticket();
  ASSERT_TRUE(ticket);
  EXPECT_TRUE(ticket_text(*ticket)) << *ticket;
  EXPECT_NE(*ticket, *fresh_ticket());
  EXPECT_EQ(code_of(fresh_ticket([](std::span<std::uint8_t>) { return false; })),
            "terminal_policy_retirement_unconfirmed");

  // The scope is ordered tenant first, whatever the record's field order.
  auto built = scope(owner("t", "w"));
  ASSERT_TRUE(built);
  EXPECT_EQ(built->tenant_id, "t");
  EXPECT_EQ(built->workspace_id, "w");
  auto bad = owner();
  bad.account_id = " padded";
  EXPECT_EQ(code_of(scope(bad)), "terminal_policy_request_invalid");
}

TEST(Register, RefusesTargetsItCannotPlace) {
  CommandPolicyRegistry registry;
  auto invalid = admission(1);
  invalid.native_owner_revision = "ABC";
  auto bad_policy = admission(1);
  bad_policy.policy.destinations.push_back({.host = "UPPER.example", .port = 1, .decision = NetworkDecision::allow});
  const std::vector<std::string> twice = {hex_id(1), hex_id(1)};
  std::vector<std::string> too_many;
  for (unsigned i = 0; i < 129; ++i) too_many.push_back(hex_id(i));

  const struct {
    const char* name;
    std::optional<CommandNetworkAdmission> admission;
    std::vector<std::string> dependencies;
    const char* code;
  } rows[] = {
      {"neither scope nor admission", std::nullopt, {}, "terminal_policy_retirement_unconfirmed"},
      {"admission that does not validate", invalid, {}, "terminal_policy_request_invalid"},
      {"policy that does not validate", bad_policy, {}, "terminal_policy_request_invalid"},
      {"dependency of 63 characters", admission(1), {hex_id(1).substr(1)}, "terminal_policy_request_invalid"},
      {"dependency of 65 characters", admission(1), {hex_id(1) + "0"}, "terminal_policy_request_invalid"},
      {"upper-case dependency", admission(1), {"A" + hex_id(1).substr(1)}, "terminal_policy_request_invalid"},
      {"dependency listed twice", admission(1), twice, "terminal_policy_request_invalid"},
      {"129 dependencies", admission(1), too_many, "terminal_policy_request_invalid"},
      {"dependency that was never granted", admission(1), {hex_id(5)}, "terminal_policy_retirement_unconfirmed"},
  };
  for (const auto& row : rows) {
    auto target = std::make_shared<FakeTarget>(row.admission);
    target->dependencies_ = row.dependencies;
    EXPECT_EQ(code_of(registry.register_target(target)), row.code) << row.name;
  }
  EXPECT_EQ(registry.registration_count(), 0u);
}

TEST(Register, RevisionsPoliciesAndTheSameTargetTwice) {
  CommandPolicyRegistry registry;
  auto first = target_at(3);
  auto lease = registry.register_target(first);
  ASSERT_TRUE(lease) << code_of(lease);
  EXPECT_EQ(code_of(registry.register_target(first)), "terminal_policy_transition_busy");
  EXPECT_EQ(code_of(registry.register_target(target_at(4))), "terminal_policy_revision_changed");

  // A policy that differs from the scope's only in the order of two rules is
  // another policy.
  auto reordered = ask_policy();
  std::swap(reordered.destinations[0], reordered.destinations[1]);
  EXPECT_EQ(code_of(registry.register_target(std::make_shared<FakeTarget>(admission(3, owner(), reordered)))),
            "terminal_policy_revision_changed");
  auto second = registry.register_target(target_at(3));
  EXPECT_TRUE(second) << code_of(second);

  // A target registered by scope alone carries no policy.
  auto scoped = std::make_shared<FakeTarget>(std::nullopt);
  scoped->scope_ = std::pair{owner(), std::uint64_t{3}};
  auto third = registry.register_target(scoped);
  EXPECT_TRUE(third);
  EXPECT_EQ(registry.registration_count(), 3u);
}

TEST(Register, SixtyFourRegistrationsAndSixtyFourScopes) {
  CommandPolicyRegistry registry;
  std::vector<CommandPolicyLease> leases;
  for (int i = 0; i < 64; ++i) {
    auto lease = registry.register_target(target_at(1));
    ASSERT_TRUE(lease) << i << " " << code_of(lease);
    leases.push_back(std::move(*lease));
  }
  EXPECT_EQ(code_of(registry.register_target(target_at(1))), "terminal_policy_capacity_reached");
  leases.pop_back();
  EXPECT_TRUE(registry.register_target(target_at(1)));

  CommandPolicyRegistry scopes;
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(scopes.admit_owner_revision(owner("t" + std::to_string(i)), 1));
  EXPECT_EQ(code_of(scopes.register_target(target_at(1, owner("new")))), "terminal_policy_capacity_reached");
  EXPECT_EQ(code_of(scopes.admit_owner_revision(owner("new"), 1)), "terminal_policy_capacity_reached");
  EXPECT_TRUE(scopes.register_target(target_at(1, owner("t0"))));
}

// A lease whose retirement failed when it was dropped stays listed as
// retired; once its target can retire, the slot must come back instead of
// being lost for the registry's life.
TEST(Register, CapacityRetriesTheRetirementOfRetiredRegistrations) {
  CommandPolicyRegistry registry;
  std::vector<std::shared_ptr<FakeTarget>> stuck;
  for (int i = 0; i < 64; ++i) {
    auto target = target_at(1);
    target->fail_retire = true;
    auto lease = registry.register_target(target);
    ASSERT_TRUE(lease);
    stuck.push_back(target);
  }  // every lease dropped; every retirement failed
  EXPECT_EQ(registry.registration_count(), 64u);
  EXPECT_EQ(code_of(registry.register_target(target_at(1))), "terminal_policy_capacity_reached");

  for (int i = 0; i < 10; ++i) stuck[static_cast<std::size_t>(i)]->fail_retire = false;
  auto lease = registry.register_target(target_at(1));
  ASSERT_TRUE(lease) << code_of(lease);
  EXPECT_EQ(registry.registration_count(), 55u);  // 54 still stuck and the new one

  // Live registrations that are not retired are never touched.
  CommandPolicyRegistry full;
  std::vector<CommandPolicyLease> live;
  std::vector<std::shared_ptr<FakeTarget>> targets;
  for (int i = 0; i < 64; ++i) {
    targets.push_back(target_at(1));
    live.push_back(std::move(*full.register_target(targets.back())));
  }
  EXPECT_EQ(code_of(full.register_target(target_at(1))), "terminal_policy_capacity_reached");
  for (const auto& target : targets) EXPECT_EQ(target->retirements.load(), 0);
}

TEST(Lease, EffectWhileTheTargetLockIsHeldGivesUpAfterItsBudget) {
  CommandPolicyRegistry registry;
  auto lease = registry.register_target(target_at(1));
  ASSERT_TRUE(lease);
  auto held = lease->effect();
  ASSERT_TRUE(held);

  std::string answer;
  std::chrono::steady_clock::duration took{};
  std::thread other([&] {
    const auto start = std::chrono::steady_clock::now();
    answer = code_of(lease->effect());
    took = std::chrono::steady_clock::now() - start;
  });
  other.join();
  EXPECT_EQ(answer, "terminal_policy_transition_busy");
  EXPECT_GE(took, 25ms);
  EXPECT_LT(took, 200ms);
}

TEST(Lease, RetireWhileAnEffectIsHeldPastTheDeadlineLeavesItListedAndRetired) {
  CommandPolicyRegistry registry;
  auto target = target_at(1);
  auto lease = registry.register_target(target);
  ASSERT_TRUE(lease);

  std::latch holding(1);
  std::thread connection([&] {
    auto effect = lease->effect();
    ASSERT_TRUE(effect);
    holding.count_down();
    std::this_thread::sleep_for(400ms);
  });
  holding.wait();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of(lease->retire()), "terminal_policy_transition_busy");
  const auto took = std::chrono::steady_clock::now() - start;
  connection.join();
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 390ms);
  EXPECT_EQ(target->retirements.load(), 0);
  EXPECT_EQ(registry.registration_count(), 1u);
  EXPECT_EQ(code_of(lease->effect()), "terminal_policy_retirement_unconfirmed");
  // Once the connection is gone the retirement completes.
  EXPECT_TRUE(lease->retire());
  EXPECT_EQ(registry.registration_count(), 0u);
}

// Connections take and drop effects as fast as they can while the lease is
// retired: the target never retires while an effect is held, and no effect
// is handed out after the retirement began.
TEST(Lease, EffectAgainstRetireOnRealThreads) {
  for (int round = 0; round < 20; ++round) {
    CommandPolicyRegistry registry;
    auto target = target_at(1);
    auto lease = registry.register_target(target);
    ASSERT_TRUE(lease);
    std::atomic<bool> retire_started{false};
    std::atomic<int> granted_after_start{0};
    std::latch ready(3);
    std::vector<std::jthread> connections;
    for (int c = 0; c < 2; ++c) {
      connections.emplace_back([&](std::stop_token stop) {
        ready.arrive_and_wait();
        while (!stop.stop_requested()) {
          const bool started_before = retire_started.load();
          auto effect = lease->effect();
          if (!effect) continue;
          if (started_before) granted_after_start.fetch_add(1);
          target->effects_held.fetch_add(1);
          std::this_thread::sleep_for(50us);
          target->effects_held.fetch_sub(1);
        }
      });
    }
    ready.arrive_and_wait();
    std::this_thread::sleep_for(2ms);
    retire_started = true;
    auto retired = lease->retire();
    for (auto& connection : connections) connection.request_stop();
    connections.clear();
    EXPECT_TRUE(retired) << code_of(retired);
    EXPECT_FALSE(target->retired_under_effect.load());
    EXPECT_EQ(granted_after_start.load(), 0);
    EXPECT_EQ(code_of(lease->effect()), "terminal_policy_retirement_unconfirmed");
  }
}

TEST(Lease, NeverKeepsTheRegistryAlive) {
  auto target = target_at(1);
  std::optional<CommandPolicyLease> lease;
  {
    CommandPolicyRegistry registry;
    lease.emplace(std::move(*registry.register_target(target)));
    EXPECT_TRUE(lease->effect());
  }
  EXPECT_EQ(code_of(lease->effect()), "terminal_policy_retirement_unconfirmed");
  EXPECT_EQ(lease->destination_policy().error(), ProxyFailure::source_unavailable);
  EXPECT_EQ(code_of(lease->retire()), "terminal_policy_retirement_unconfirmed");
  lease.reset();  // dropping still retires the target, quietly
  EXPECT_EQ(target->retirements.load(), 2);
}

TEST(Transitions, FreezeRetiresTheScopeAndFinishMovesItOn) {
  CommandPolicyRegistry registry;
  auto target = target_at(1);
  auto lease = registry.register_target(target);
  ASSERT_TRUE(lease);
  auto other_scope = registry.register_target(target_at(1, owner("other")));
  ASSERT_TRUE(other_scope);

  EXPECT_EQ(code_of(registry.freeze_command_policy(owner(), 1, "A" + hex_id(1).substr(1))),
            "terminal_policy_request_invalid");
  EXPECT_EQ(code_of(registry.freeze_command_policy(owner(), 2, hex_id(1))), "terminal_policy_revision_changed");
  auto ticket = registry.freeze_command_policy(owner(), 1, hex_id(1));
  ASSERT_TRUE(ticket) << code_of(ticket);
  EXPECT_EQ(target->retirements.load(), 1);
  EXPECT_EQ(code_of(lease->effect()), "terminal_policy_retirement_unconfirmed");
  EXPECT_TRUE(other_scope->effect());
  EXPECT_EQ(registry.registration_count(), 1u);

  EXPECT_EQ(code_of(registry.freeze_command_policy(owner(), 1, hex_id(2))), "terminal_policy_transition_busy");
  auto again = registry.freeze_command_policy(owner(), 1, hex_id(1));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->ticket == ticket->ticket);
  EXPECT_EQ(code_of(registry.register_target(target_at(1))), "terminal_policy_transition_busy");

  EXPECT_EQ(code_of(registry.finish_command_policy(*ticket, 0)), "terminal_policy_revision_changed");
  auto forged = *ticket;
  forged.ticket = SecretString(hex_id(9));
  EXPECT_EQ(code_of(registry.finish_command_policy(forged, 2)), "terminal_policy_retirement_unconfirmed");
  EXPECT_TRUE(registry.finish_command_policy(*ticket, 2));
  EXPECT_EQ(code_of(registry.register_target(target_at(1))), "terminal_policy_revision_changed");
  // The new revision sets the policy again: any valid one is taken.
  auto other_policy = ask_policy();
  other_policy.default_decision = NetworkDecision::deny;
  EXPECT_TRUE(registry.register_target(std::make_shared<FakeTarget>(admission(2, owner(), other_policy))));
}

TEST(Transitions, AFreezeWhoseRetirementFailsStaysFrozenUntilResumed) {
  CommandPolicyRegistry registry;
  auto target = target_at(1);
  auto lease = registry.register_target(target);
  ASSERT_TRUE(lease);
  target->fail_retire = true;
  EXPECT_EQ(code_of(registry.freeze_command_policy(owner(), 1, hex_id(1))),
            "terminal_policy_retirement_unconfirmed");
  EXPECT_EQ(code_of(lease->effect()), "terminal_policy_retirement_unconfirmed");
  // Before the retirement is confirmed no ticket finishes the transition.
  PolicyFreezeTicket guess{.owner = owner(), .prior_revision = 1, .transition_id = hex_id(1),
                           .ticket = SecretString(hex_id(3))};
  EXPECT_EQ(code_of(registry.finish_command_policy(guess, 2)), "terminal_policy_retirement_unconfirmed");
  target->fail_retire = false;
  auto ticket = registry.freeze_command_policy(owner(), 1, hex_id(1));
  ASSERT_TRUE(ticket);
  EXPECT_TRUE(registry.finish_command_policy(*ticket, 2));
}

TEST(Transitions, RetiringEveryPolicyClosesTheRegistry) {
  CommandPolicyRegistry registry;
  auto target = target_at(1);
  auto lease = registry.register_target(target);
  ASSERT_TRUE(lease);
  EXPECT_TRUE(registry.retire_command_policy());
  EXPECT_EQ(target->retirements.load(), 1);
  EXPECT_EQ(registry.registration_count(), 0u);
  const std::string closed = "terminal_policy_retirement_unconfirmed";
  EXPECT_EQ(code_of(registry.register_target(target_at(1))), closed);
  EXPECT_EQ(code_of(registry.admit_owner_revision(owner(), 1)), closed);
  EXPECT_EQ(code_of(registry.freeze_command_policy(owner(), 1, hex_id(1))), closed);
  EXPECT_EQ(code_of(lease->effect()), closed);
}

}  // namespace
}  // namespace kelto::network_policy::testing
