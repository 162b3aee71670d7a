// Policy changes that reach connections already carrying bytes: a person's
// amendment of one destination cuts the live connections to it, a shared
// rule of the tenant retires its commands and then refuses its destinations,
// and dropping a command's proxy ends everything within the retirement
// window.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "kelto_test_support/child.hpp"
#include "proxy_fixture.hpp"
#include "runtime/terminal/network_policy/destinations.hpp"

namespace kelto::network_proxy::e2e {
namespace {

using runtime_control::ConnectionDecision;
using namespace std::chrono_literals;

std::vector<std::string> connect_to(const std::string& proxy, const std::string& url) {
  return {"-p", "-x", "http://" + proxy, "-o", "/dev/null", url};
}

// Until the origin has begun the long answer: the connection is live.
bool dripping(ProxyNetwork& network, std::size_t count = 1) {
  return kelto::testing::eventually(
      [&] {
        std::size_t seen = 0;
        for (const auto& line : network.origins().log()) seen += line.starts_with("http GET /drip") ? 1 : 0;
        return seen >= count;
      },
      10s);
}

TEST(PolicyChanges, AnAmendmentCutsTheLiveConnectionsToItsDestination) {
  KELTO_START_PROXY_NETWORK(network);
  const auto asking = policy(NetworkDecision::ask, {rule("other.test", 80, NetworkDecision::allow)});

  // Two live connections, one to the destination a person then denies.
  auto amended = network.start_command(
      {.policy = asking, .args = [](const std::string& p) { return connect_to(p, "http://origin.test/drip"); }});
  ASSERT_TRUE(amended);
  auto source = amended->claim_held("call-1");
  ASSERT_TRUE(source);
  ASSERT_TRUE(amended->state().resolve(*source, ConnectionDecision::allow, "request-1"));
  auto untouched = network.start_command(
      {.policy = asking, .args = [](const std::string& p) { return connect_to(p, "http://other.test/drip"); }});
  ASSERT_TRUE(untouched);
  ASSERT_TRUE(dripping(network, 2));

  network_policy::DestinationAmendment amendment{.source = *source, .expected_revision = 1,
                                                 .transition_id = hex_id(1), .request_id = "request-2",
                                                 .after = asking, .decision = NetworkDecision::deny};
  ASSERT_TRUE(network_policy::amend_exact_destination(amendment.after, "origin.test", 80, NetworkDecision::deny));
  auto ticket = network.registry().prepare_destination_amendment(amendment);
  ASSERT_TRUE(ticket) << network_policy::policy_error_code(ticket.error());

  // Cut by the time the amendment is prepared: curl sees its answer end early.
  const auto cut = amended->finish(5s);
  EXPECT_NE(cut.status, 0);
  EXPECT_NE(cut.status, -1) << "the amended destination's connection was not cut";
  EXPECT_TRUE(untouched->wait_for_connections(1));
  ASSERT_TRUE(network.registry().finish_destination_amendment(*ticket, 2));

  // A command under the amended policy is refused that destination outright.
  const auto after = network.run({.policy = amendment.after,
                                  .args = [](const std::string& p) { return connect_to(p, "http://origin.test/"); },
                                  .revision = 2,
                                  .command_id = "after"});
  EXPECT_NE(after.curl.status, 0);
  EXPECT_EQ(after.failures, std::vector<std::string>{"command_network_destination_denied"});
}

TEST(PolicyChanges, ASharedRuleRetiresTheTenantsCommandsAndRefusesItsDestination) {
  KELTO_START_PROXY_NETWORK(network);
  const auto allowing = policy(NetworkDecision::allow, {});
  auto live = network.start_command(
      {.policy = allowing, .args = [](const std::string& p) { return connect_to(p, "http://other.test/drip"); }});
  ASSERT_TRUE(live);
  ASSERT_TRUE(dripping(network));

  const runtime_control::SharedDestinationPolicy shared{
      .revision = 1, .rules = {{.scheme = "http", .host = "origin.test", .port = 80, .match_kind = "origin"}}};
  auto ticket = network.registry().freeze_shared(owner(), shared, hex_id(5), false);
  ASSERT_TRUE(ticket) << network_policy::policy_error_code(ticket.error());
  // The freeze retired the tenant's running command.
  const auto retired = live->finish(5s);
  EXPECT_NE(retired.status, 0);
  EXPECT_NE(retired.status, -1) << "the tenant's live connection outlived the freeze";
  ASSERT_TRUE(network.registry().confirm_shared_retirement(*ticket));
  ASSERT_TRUE(network.registry().finish_shared(*ticket, shared));

  const struct {
    const char* name;
    std::function<std::vector<std::string>(const std::string&)> args;
    std::vector<std::string> failures;
  } rows[] = {
      {"plain HTTP to the shared rule's origin",
       [](const std::string& p) { return std::vector<std::string>{"-x", "http://" + p, "http://origin.test/"}; },
       {"command_network_destination_denied"}},
      {"a tunnel whose protocol the proxy cannot confirm",
       [](const std::string& p) { return connect_to(p, "http://origin.test/"); },
       {"shared_destination_protocol_unconfirmed"}},
      {"another destination", [](const std::string& p) { return connect_to(p, "http://other.test/"); }, {}},
  };
  int n = 0;
  for (const auto& row : rows) {
    const auto ran =
        network.run({.policy = allowing, .args = row.args, .command_id = "after-" + std::to_string(++n)});
    EXPECT_EQ(ran.failures, row.failures) << row.name;
    EXPECT_EQ(ran.curl.status == 0, row.failures.empty()) << row.name << ": " << ran.curl.err;
  }
}

TEST(PolicyChanges, DroppingTheProxyEndsEverythingWithinTheRetirementWindow) {
  KELTO_START_PROXY_NETWORK(network);
  auto command = network.start_command({.policy = policy(NetworkDecision::allow, {}), .args = [](const std::string& p) {
                                          auto args = connect_to(p, "http://origin.test/drip");
                                          for (const char* more : {"-o", "/dev/null", "http://other.test/drip"}) {
                                            args.emplace_back(more);
                                          }
                                          args.emplace_back("--parallel");
                                          args.emplace_back("--parallel-immediate");
                                          return args;
                                        }});
  ASSERT_TRUE(command);
  ASSERT_TRUE(dripping(network, 2));
  ASSERT_TRUE(command->wait_for_connections(2));
  const std::uint16_t port = ntohs(command->proxy().address().sin_port);

  const auto began = std::chrono::steady_clock::now();
  command->release();
  const auto took = std::chrono::steady_clock::now() - began;
  // The owner's retirement is bounded by 250 ms; the rest is slack for a
  // loaded machine, not part of the promise.
  EXPECT_LT(took, 250ms + 100ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_FALSE(netns::accepts("127.0.0.1", port, 0ms));
  const auto ended = command->finish(2s);
  EXPECT_NE(ended.status, 0);
  EXPECT_NE(ended.status, -1) << "curl's connections outlived the proxy";
}

}  // namespace
}  // namespace kelto::network_proxy::e2e
