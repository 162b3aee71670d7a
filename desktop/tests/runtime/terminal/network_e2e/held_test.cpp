// "Ask" destinations end to end: curl's connection waits in the command's
// network state until the runtime claims it for a tool call and a person's
// decision comes back through the state's operations; a temporary reach
// grant lets the same destination through without anyone being asked.

#include <gtest/gtest.h>

#include "proxy_fixture.hpp"

namespace kelto::network_proxy::e2e {
namespace {

using runtime_control::ConnectionDecision;
using namespace std::chrono_literals;

ManagedNetworkPolicy ask_everything() { return policy(NetworkDecision::ask, {}); }

std::vector<std::string> connect_to(const std::string& proxy, const std::string& url) {
  return {"-p", "-x", "http://" + proxy, url};
}

TEST(HeldConnections, ClaimedObservedAndResolvedByAPerson) {
  KELTO_START_PROXY_NETWORK(network);

  const struct {
    const char* name;
    std::function<std::vector<std::string>(const std::string&)> args;
    std::optional<ConnectionDecision> decision;  // none: the runtime retires it instead
    CommandNetworkProtocol protocol;
  } rows[] = {
      {"CONNECT allowed", [](const std::string& p) { return connect_to(p, "http://origin.test/held"); },
       ConnectionDecision::allow, CommandNetworkProtocol::connect},
      {"forward allowed",
       [](const std::string& p) { return std::vector<std::string>{"-x", "http://" + p, "http://origin.test/held"}; },
       ConnectionDecision::allow, CommandNetworkProtocol::http_forward},
      {"SOCKS5 with the proxy resolving, allowed",
       [](const std::string& p) {
         return std::vector<std::string>{"--socks5-hostname", p, "http://origin.test/held"};
       },
       ConnectionDecision::allow, CommandNetworkProtocol::socks5},
      {"CONNECT denied", [](const std::string& p) { return connect_to(p, "http://origin.test/refused"); },
       ConnectionDecision::deny, CommandNetworkProtocol::connect},
      {"CONNECT retired by the runtime", [](const std::string& p) { return connect_to(p, "http://origin.test/gone"); },
       std::nullopt, CommandNetworkProtocol::connect},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto seen = network.origins().log().size();
    auto command = network.start_command({.policy = ask_everything(), .args = row.args});
    ASSERT_TRUE(command);
    auto source = command->claim_held("call-1");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->host, "origin.test");
    EXPECT_EQ(source->port, 80);
    EXPECT_EQ(source->protocol, row.protocol);
    EXPECT_EQ(source->addresses, std::vector<std::string>{"192.0.2.10"});
    EXPECT_EQ(source->call_id, "call-1");
    // Claimed once only; the origin has seen nothing while it waits.
    auto again = command->state().claim("terminal", "command", 1, "run", "call-2");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
    EXPECT_TRUE(command->state().observe(*source));
    EXPECT_EQ(network.origins().log().size(), seen);

    if (row.decision) {
      EXPECT_TRUE(command->state().resolve(*source, *row.decision, "request-1"));
    } else {
      EXPECT_TRUE(command->state().retire_source(*source));
    }
    const auto ran = command->finish();
    if (row.decision == ConnectionDecision::allow) {
      EXPECT_EQ(ran.status, 0) << ran.err;
      EXPECT_EQ(ran.out, "origin http /held\n");
      EXPECT_EQ(command->failures(), std::vector<std::string>{});
    } else {
      EXPECT_NE(ran.status, 0);
      EXPECT_EQ(ran.out, "");
    }
    // Decided and gone: neither observed nor decided again.
    EXPECT_FALSE(command->state().observe(*source));
    EXPECT_FALSE(command->state().resolve(*source, ConnectionDecision::allow, "request-2"));
  }
  // Only the allowed ones reached the origin (a forwarded request's Host
  // line names the port).
  EXPECT_EQ(network.origins().log(), (std::vector<std::string>{"http GET /held host=origin.test",
                                                               "http GET /held host=origin.test:80",
                                                               "http GET /held host=origin.test"}));
}

TEST(HeldConnections, ANameTheCommandMayReachForAWhileIsNotHeld) {
  KELTO_START_PROXY_NETWORK(network);
  const std::string grant = hex_id(41);
  ASSERT_TRUE(network.registry().admit_owner_revision(owner(), 1));
  const network_policy::TemporaryReachPrepare reach{
      .owner = owner(), .policy_revision = 1, .runtime_session_id = "runtime", .native_owner_revision = kOwnerRevision,
      .grant_id = grant, .request_digest = hex_id(42), .paths = {},
      .destinations = {rule("origin.test", 80, NetworkDecision::allow)}};
  ASSERT_TRUE(network.registry().prepare_reach(reach));

  // With the grant: straight through. Another name of the same address is
  // still asked about.
  const auto granted = network.run({.policy = ask_everything(),
                                    .args = [](const std::string& p) { return connect_to(p, "http://origin.test/r"); },
                                    .reach = {grant}});
  EXPECT_EQ(granted.curl.status, 0) << granted.curl.err;
  EXPECT_EQ(granted.curl.out, "origin http /r\n");
  auto other = network.start_command({.policy = ask_everything(),
                                      .args = [](const std::string& p) { return connect_to(p, "http://tls.test:80/"); },
                                      .reach = {grant}});
  ASSERT_TRUE(other);
  auto held = other->claim_held("call-1");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->host, "tls.test");
  EXPECT_TRUE(other->state().resolve(*held, ConnectionDecision::deny, "request-1"));
  other->finish();

  // Revoked: the same command asks a person again.
  ASSERT_TRUE(network.registry().revoke_reach(owner(), 1, {grant}));
  auto revoked = network.start_command({.policy = ask_everything(),
                                        .args = [](const std::string& p) { return connect_to(p, "http://origin.test/"); }});
  ASSERT_TRUE(revoked);
  EXPECT_TRUE(revoked->claim_held("call-1"));
}

}  // namespace
}  // namespace kelto::network_proxy::e2e
