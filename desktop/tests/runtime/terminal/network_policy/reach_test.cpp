#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "policy_fixture.hpp"

namespace kelto::network_policy::testing {
namespace {

namespace fs = std::filesystem;

TemporaryReachPrepare grant(unsigned id, std::vector<runtime_control::NetworkDestinationRule> destinations,
                            std::vector<runtime_control::FileAccessRule> paths = {}) {
  return {.owner = owner(), .policy_revision = 1, .runtime_session_id = "runtime",
          .native_owner_revision = hex_id(7), .grant_id = hex_id(id), .request_digest = hex_id(1000 + id),
          .paths = std::move(paths), .destinations = std::move(destinations)};
}

runtime_control::NetworkDestinationRule reach_to(std::string host, std::uint16_t port = 443) {
  return {.host = std::move(host), .port = port, .decision = NetworkDecision::allow, .private_address = false};
}

TEST(Reach, PreparationRefusals) {
  auto upper_id = grant(1, {reach_to("a.example")});
  upper_id.grant_id = "ABCDEF" + upper_id.grant_id.substr(6);
  auto asked = reach_to("a.example");
  asked.decision = NetworkDecision::ask;
  auto denied = reach_to("a.example");
  denied.decision = NetworkDecision::deny;
  auto private_address = reach_to("10.0.0.1");
  private_address.private_address = true;
  std::vector<runtime_control::NetworkDestinationRule> thirty_three;
  for (int i = 0; i < 33; ++i) thirty_three.push_back(reach_to("h" + std::to_string(i) + ".example"));
  auto at_other_revision = grant(1, {reach_to("a.example")});
  at_other_revision.policy_revision = 2;

  const struct {
    const char* name;
    TemporaryReachPrepare request;
    const char* code;
  } rows[] = {
      {"upper-case grant id", upper_id, "terminal_policy_request_invalid"},
      {"nothing granted", grant(1, {}), "terminal_policy_request_invalid"},
      {"wildcard host", grant(1, {reach_to("*.example")}), "terminal_policy_request_invalid"},
      {"port 0", grant(1, {reach_to("a.example", 0)}), "terminal_policy_request_invalid"},
      {"ask", grant(1, {asked}), "terminal_policy_request_invalid"},
      {"deny", grant(1, {denied}), "terminal_policy_request_invalid"},
      {"private address", grant(1, {private_address}), "terminal_policy_request_invalid"},
      {"upper-case host", grant(1, {reach_to("A.example")}), "terminal_policy_request_invalid"},
      {"33 destinations", grant(1, thirty_three), "terminal_policy_request_invalid"},
      {"path access none", grant(1, {}, {{"/", PathAccess::none}}), "terminal_policy_request_invalid"},
      {"path that is not there", grant(1, {}, {{"/no/such/path/here", PathAccess::read}}),
       "terminal_policy_retirement_unconfirmed"},
      {"revision other than the scope's", at_other_revision, "terminal_policy_revision_changed"},
  };
  CommandPolicyRegistry registry;
  ASSERT_TRUE(registry.admit_owner_revision(owner(), 1));
  for (const auto& row : rows) EXPECT_EQ(code_of(registry.prepare_reach(row.request)), row.code) << row.name;

  thirty_three.pop_back();
  EXPECT_TRUE(registry.prepare_reach(grant(1, thirty_three)));
}

TEST(Reach, RepeatsCapacityAndWritePaths) {
  CommandPolicyRegistry registry;
  EXPECT_TRUE(registry.prepare_reach(grant(1, {reach_to("a.example")})));
  EXPECT_TRUE(registry.prepare_reach(grant(1, {reach_to("a.example")})));
  auto other_digest = grant(1, {reach_to("a.example")});
  other_digest.request_digest = hex_id(5);
  EXPECT_EQ(code_of(registry.prepare_reach(other_digest)), "terminal_policy_retirement_unconfirmed");
  EXPECT_EQ(code_of(registry.prepare_reach(grant(1, {reach_to("b.example")}))),
            "terminal_policy_retirement_unconfirmed");

  for (unsigned id = 2; id <= 128; ++id) ASSERT_TRUE(registry.prepare_reach(grant(id, {reach_to("a.example")})));
  EXPECT_EQ(code_of(registry.prepare_reach(grant(129, {reach_to("a.example")}))),
            "terminal_policy_capacity_reached");

  // A target may depend on all 128.
  auto target = target_at(1);
  for (unsigned id = 1; id <= 128; ++id) target->dependencies_.push_back(hex_id(id));
  EXPECT_TRUE(registry.register_target(target));

  const auto dir = fs::temp_directory_path() / ("reach_paths_" + std::to_string(::getpid()));
  fs::create_directories(dir / "shared");
  std::ofstream(dir / "read_only.txt") << "x";
  CommandPolicyRegistry paths;
  ASSERT_TRUE(paths.prepare_reach(grant(1, {}, {{(dir / "shared").string(), PathAccess::write},
                                                {(dir / "read_only.txt").string(), PathAccess::read}})));
  ASSERT_TRUE(paths.prepare_reach(grant(2, {}, {{(dir / "shared").string(), PathAccess::write}})));
  auto written = paths.reach_write_paths(owner(), 1, {hex_id(2), hex_id(1)});
  ASSERT_TRUE(written) << code_of(written);
  EXPECT_EQ(*written, std::vector<std::string>{(dir / "shared").string()});
  auto controls = paths.reach_controls(owner(), 1, {hex_id(1)});
  ASSERT_TRUE(controls);
  EXPECT_EQ(controls->read_paths.size(), 2u);

  // A path that now names another file no longer carries the grant.
  std::ofstream(dir / "replacement.txt") << "y";
  fs::rename(dir / "replacement.txt", dir / "read_only.txt");
  EXPECT_EQ(code_of(paths.reach_write_paths(owner(), 1, {hex_id(1)})), "terminal_policy_retirement_unconfirmed");
  EXPECT_TRUE(paths.reach_write_paths(owner(), 1, {hex_id(2)}));
  fs::remove_all(dir);
}

TEST(Reach, LeasesFollowTheirGrants) {
  CommandPolicyRegistry registry;
  ASSERT_TRUE(registry.prepare_reach(grant(1, {reach_to("granted.example", 8443)})));
  ASSERT_TRUE(registry.prepare_reach(grant(2, {reach_to("other.example")})));
  auto dependent = target_at(1);
  dependent->dependencies_ = {hex_id(1)};
  auto lease = registry.register_target(dependent);
  ASSERT_TRUE(lease) << code_of(lease);
  auto independent = target_at(1);
  auto bystander = registry.register_target(independent);
  ASSERT_TRUE(bystander);

  EXPECT_EQ(lease->temporary_destination_allowed("granted.example", 8443), true);
  EXPECT_EQ(lease->temporary_destination_allowed("granted.example", 443), false);
  EXPECT_EQ(lease->temporary_destination_allowed("other.example", 443), false);  // not a dependency
  EXPECT_EQ(bystander->temporary_destination_allowed("granted.example", 8443), false);

  EXPECT_EQ(code_of(registry.revoke_reach(owner(), 2, {hex_id(1)})), "terminal_policy_revision_changed");
  EXPECT_EQ(code_of(registry.revoke_reach(owner(), 1, {})), "terminal_policy_request_invalid");
  // Revoking an id never granted records it, so it cannot be granted later.
  ASSERT_TRUE(registry.revoke_reach(owner(), 1, {hex_id(1), hex_id(77)}));
  EXPECT_EQ(dependent->retirements.load(), 1);
  EXPECT_EQ(independent->retirements.load(), 0);
  EXPECT_EQ(code_of(lease->effect()), "terminal_policy_retirement_unconfirmed");
  EXPECT_EQ(lease->temporary_destination_allowed("granted.example", 8443).error(), ProxyFailure::source_unavailable);
  EXPECT_TRUE(bystander->effect());
  EXPECT_EQ(code_of(registry.prepare_reach(grant(77, {reach_to("a.example")}))),
            "terminal_policy_retirement_unconfirmed");

  // A freeze deactivates every grant of the scope.
  auto ticket = registry.freeze_command_policy(owner(), 1, hex_id(3));
  ASSERT_TRUE(ticket);
  ASSERT_TRUE(registry.finish_command_policy(*ticket, 2));
  auto late = target_at(2);
  late->dependencies_ = {hex_id(2)};
  EXPECT_EQ(code_of(registry.register_target(late)), "terminal_policy_retirement_unconfirmed");
}

}  // namespace
}  // namespace kelto::network_policy::testing
