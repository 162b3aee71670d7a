#include "runtime/terminal/network_policy/shared_policy.hpp"

#include <gtest/gtest.h>

#include "policy_fixture.hpp"

namespace kelto::network_policy::testing {
namespace {

SharedDestinationRule rule(std::string host, std::string scheme = "https", std::uint16_t port = 443,
                           std::string kind = "host_pattern") {
  return {.scheme = std::move(scheme), .host = std::move(host), .port = port, .match_kind = std::move(kind)};
}

SharedDestinationPolicy shared(std::uint64_t revision, std::vector<SharedDestinationRule> rules) {
  return {.revision = revision, .rules = std::move(rules)};
}

TEST(SharedPolicy, Validation) {
  std::vector<SharedDestinationRule> many;
  for (int i = 0; i < 501; ++i) many.push_back(rule("h" + std::to_string(i) + ".example"));
  const struct {
    const char* name;
    SharedDestinationPolicy policy;
  } refused[] = {
      {"revision 0", shared(0, {})},
      {"501 rules", shared(1, many)},
      {"match kind host", shared(1, {rule("a.example", "https", 443, "host")})},
      {"scheme ftp", shared(1, {rule("a.example", "ftp")})},
      {"port 0", shared(1, {rule("a.example", "https", 0)})},
      {"upper-case host", shared(1, {rule("A.example")})},
      {"pattern given as origin", shared(1, {rule("*.example", "https", 443, "origin")})},
      {"same rule twice", shared(1, {rule("a.example"), rule("a.example")})},
  };
  for (const auto& row : refused) {
    EXPECT_EQ(code_of(validate_shared(row.policy)), "terminal_policy_request_invalid") << row.name;
  }
  many.pop_back();
  EXPECT_TRUE(validate_shared(shared(1, many)));
  EXPECT_TRUE(validate_shared(shared(1, {rule("a.example"), rule("a.example", "http"), rule("**.b.example")})));
}

TEST(SharedPolicy, Check) {
  const auto policy = shared(1, {rule("**.blocked.example"), rule("plain.example", "http", 80, "origin")});
  const struct {
    const char* host;
    std::uint16_t port;
    std::optional<std::string_view> scheme;
    std::optional<ProxyFailure> failure;
  } rows[] = {
      {"blocked.example", 443, "https", ProxyFailure::destination_denied},
      {"a.b.blocked.example", 443, "https", ProxyFailure::destination_denied},
      {"blocked.example", 443, "http", std::nullopt},
      {"blocked.example", 443, std::nullopt, ProxyFailure::shared_protocol_unconfirmed},
      {"blocked.example", 8443, "https", std::nullopt},
      {"plain.example", 80, "http", ProxyFailure::destination_denied},
      {"sub.plain.example", 80, "http", std::nullopt},
      {"other.example", 443, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    auto checked = check_shared(policy, row.host, row.port, row.scheme);
    EXPECT_EQ(checked ? std::nullopt : std::optional(checked.error()), row.failure) << row.host << ":" << row.port;
  }
}

TEST(SharedPolicy, FreezeConfirmFinish) {
  CommandPolicyRegistry registry;
  auto target = target_at(1);
  auto lease = registry.register_target(target);
  ASSERT_TRUE(lease);
  auto workspace_target = target_at(1, owner("tenant", "other workspace"));
  auto workspace_lease = registry.register_target(workspace_target);
  ASSERT_TRUE(workspace_lease);
  auto other_tenant = registry.register_target(target_at(1, owner("other")));
  ASSERT_TRUE(other_tenant);

  const auto first = shared(5, {rule("blocked.example")});
  auto ticket = registry.freeze_shared(owner(), first, hex_id(1), false);
  ASSERT_TRUE(ticket) << code_of(ticket);
  EXPECT_EQ(ticket->prior_revision, 5u);
  // Every command of the tenant retires, whatever its workspace.
  EXPECT_EQ(target->retirements.load(), 1);
  EXPECT_EQ(workspace_target->retirements.load(), 1);
  EXPECT_TRUE(other_tenant->effect());
  EXPECT_TRUE(other_tenant->shared_destination("blocked.example", 443, "https"));

  EXPECT_EQ(code_of(registry.freeze_shared(owner(), first, hex_id(2), false)), "terminal_policy_transition_busy");
  EXPECT_EQ(code_of(registry.freeze_shared(owner(), shared(4, {}), hex_id(1), false)),
            "terminal_policy_revision_changed");
  EXPECT_EQ(code_of(registry.freeze_shared(owner(), shared(5, {}), hex_id(1), false)),
            "terminal_policy_revision_changed");
  EXPECT_EQ(code_of(registry.register_target(target_at(1))), "terminal_policy_transition_busy");
  EXPECT_EQ(code_of(registry.shared_admission(owner(), true)), "terminal_policy_transition_busy");
  EXPECT_EQ(code_of(registry.finish_shared(*ticket, first)), "terminal_policy_retirement_unconfirmed");

  ASSERT_TRUE(registry.confirm_shared_retirement(*ticket));
  EXPECT_EQ(code_of(registry.finish_shared(*ticket, shared(4, {}))), "terminal_policy_revision_changed");
  ASSERT_TRUE(registry.finish_shared(*ticket, first));
  EXPECT_EQ(code_of(registry.finish_shared(*ticket, first)), "terminal_policy_retirement_unconfirmed");

  auto renewed = registry.register_target(target_at(1));
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->shared_destination("blocked.example", 443, "https").error(), ProxyFailure::destination_denied);
  EXPECT_EQ(code_of(registry.shared_admission(owner(), false)), "terminal_policy_retirement_unconfirmed");
  EXPECT_TRUE(registry.shared_admission(owner(), true));
  EXPECT_TRUE(registry.shared_admission(owner("other"), false));

  // A freeze ends every connection of the tenant, also one whose lease is
  // still held.
  ASSERT_TRUE(registry.admit_owner_revision(owner("third"), 1));
  auto third = registry.register_target(target_at(1, owner("third")));
  ASSERT_TRUE(third);
  ASSERT_TRUE(registry.freeze_shared(owner("third"), shared(1, {}), hex_id(3), false));
  EXPECT_EQ(third->shared_destination("a.example", 443, "https").error(), ProxyFailure::cancelled);
}

TEST(SharedPolicy, CapacityAndSyncInPlace) {
  CommandPolicyRegistry registry;
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(registry.sync_shared_in_place(owner("t" + std::to_string(i)), shared(1, {}), false).value_or(false));
  }
  EXPECT_EQ(code_of(registry.freeze_shared(owner("new"), shared(1, {}), hex_id(1), false)),
            "terminal_policy_capacity_reached");
  EXPECT_EQ(code_of(registry.sync_shared_in_place(owner("new"), shared(1, {}), false)),
            "terminal_policy_capacity_reached");

  CommandPolicyRegistry sync;
  // A new tenant with rules needs the full transition.
  EXPECT_EQ(sync.sync_shared_in_place(owner(), shared(2, {rule("a.example")}), false), false);
  ASSERT_EQ(sync.sync_shared_in_place(owner(), shared(2, {}), false), true);
  EXPECT_EQ(sync.sync_shared_in_place(owner(), shared(7, {}), false), true);  // revision raised
  EXPECT_EQ(code_of(sync.sync_shared_in_place(owner(), shared(6, {}), false)), "terminal_policy_revision_changed");
  EXPECT_EQ(code_of(sync.freeze_shared(owner(), shared(6, {}), hex_id(1), false)), "terminal_policy_revision_changed");
  EXPECT_EQ(sync.sync_shared_in_place(owner(), shared(8, {rule("a.example")}), false), false);

  auto frozen = sync.freeze_shared(owner(), shared(8, {rule("a.example")}), hex_id(1), false);
  ASSERT_TRUE(frozen);
  EXPECT_EQ(code_of(sync.sync_shared_in_place(owner(), shared(8, {rule("a.example")}), false)),
            "terminal_policy_transition_busy");
  EXPECT_EQ(sync.sync_shared_in_place(owner(), shared(8, {rule("a.example")}), true), false);
  // The reconciling sync adopts the pending transition, whoever began it.
  auto adopted = sync.freeze_shared(owner("tenant", "another"), shared(8, {rule("a.example")}), hex_id(2), true);
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->transition_id, hex_id(1));
  ASSERT_TRUE(sync.confirm_shared_retirement(*adopted));
  EXPECT_TRUE(sync.finish_shared(*adopted, shared(8, {rule("a.example")})));
}

}  // namespace
}  // namespace kelto::network_policy::testing
