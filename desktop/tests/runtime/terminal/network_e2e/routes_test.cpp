// A command's traffic through its proxy, end to end: curl in its own session
// asks by CONNECT, SOCKS5 (curl resolving) and SOCKS5 with the proxy
// resolving, to names from the hosts file and to IPv4 and IPv6 literals; the
// policy's allow and deny decide, and a refusal reaches the command only as
// a finding, never as an answer, and never as a packet to the origin.

#include <gtest/gtest.h>

#include "proxy_fixture.hpp"

namespace kelto::network_proxy::e2e {
namespace {

using netns::OriginNetwork;

ManagedNetworkPolicy allow_and_deny() {
  return policy(NetworkDecision::deny, {rule("origin.test", 80, NetworkDecision::allow),
                                        rule("192.0.2.10", 80, NetworkDecision::allow),
                                        rule("tls.test", 443, NetworkDecision::allow),
                                        rule("2001:db8::10", 80, NetworkDecision::allow),
                                        rule("other.test", 80, NetworkDecision::deny)});
}

TEST(ProxyEndToEnd, AllowedDestinationsArriveByEveryRoute) {
  KELTO_START_PROXY_NETWORK(network);
  const std::string root = network.origins().root_certificate().string();

  const struct {
    const char* name;
    std::function<std::vector<std::string>(const std::string&)> args;
    const char* body;
    const char* log_line;
  } rows[] = {
      // A forwarded request names its port in the Host line the proxy writes.
      {"forward by name",
       [](const std::string& p) { return std::vector<std::string>{"-x", "http://" + p, "http://origin.test/f"}; },
       "origin http /f\n", "http GET /f host=origin.test:80"},
      {"forward to an IPv4 literal",
       [](const std::string& p) { return std::vector<std::string>{"-x", "http://" + p, "http://192.0.2.10/g"}; },
       "origin http /g\n", "http GET /g host=192.0.2.10:80"},
      {"CONNECT by name",
       [](const std::string& p) { return std::vector<std::string>{"-p", "-x", "http://" + p, "http://origin.test/a"}; },
       "origin http /a\n", "http GET /a host=origin.test"},
      {"CONNECT to TLS, verified end to end against the test root",
       [&](const std::string& p) {
         return std::vector<std::string>{"-x", "http://" + p, "--cacert", root, "https://tls.test/b"};
       },
       "origin https /b\n", "https GET /b host=tls.test"},
      {"CONNECT to an IPv6 literal",
       [](const std::string& p) {
         return std::vector<std::string>{"-p", "-x", "http://" + p, "http://[2001:db8::10]/c"};
       },
       "origin http /c\n", "http GET /c host=[2001:db8::10]"},
      {"SOCKS5, curl resolving the name",
       [](const std::string& p) { return std::vector<std::string>{"--socks5", p, "http://origin.test/d"}; },
       "origin http /d\n", "http GET /d host=origin.test"},
      {"SOCKS5, the proxy resolving the name",
       [](const std::string& p) { return std::vector<std::string>{"--socks5-hostname", p, "http://origin.test/e"}; },
       "origin http /e\n", "http GET /e host=origin.test"},
  };
  for (const auto& row : rows) {
    const auto ran = network.run({.policy = allow_and_deny(), .args = row.args});
    EXPECT_EQ(ran.curl.status, 0) << row.name << ": " << ran.curl.err;
    EXPECT_EQ(ran.curl.out, row.body) << row.name;
    EXPECT_TRUE(network.logged(row.log_line)) << row.name;
    EXPECT_EQ(ran.failures, std::vector<std::string>{}) << row.name;
  }
}

TEST(ProxyEndToEnd, DeniedDestinationsEndWithAFindingAndNoPacket) {
  KELTO_START_PROXY_NETWORK(network);

  const struct {
    const char* name;
    std::function<std::vector<std::string>(const std::string&)> args;
  } rows[] = {
      {"CONNECT to a denied name",
       [](const std::string& p) { return std::vector<std::string>{"-p", "-x", "http://" + p, "http://other.test/x"}; }},
      {"CONNECT to a name the default denies",
       [](const std::string& p) { return std::vector<std::string>{"-p", "-x", "http://" + p, "http://origin6.test/x"}; }},
      {"CONNECT to an allowed name on another port",
       [](const std::string& p) {
         return std::vector<std::string>{"-p", "-x", "http://" + p, "http://origin.test:443/x"};
       }},
      {"forward to a denied name",
       [](const std::string& p) { return std::vector<std::string>{"-x", "http://" + p, "http://other.test/x"}; }},
      {"SOCKS5 to the denied name's address",
       [](const std::string& p) { return std::vector<std::string>{"--socks5", p, "http://other.test/x"}; }},
      {"SOCKS5 with the proxy resolving a denied name",
       [](const std::string& p) { return std::vector<std::string>{"--socks5-hostname", p, "http://other.test/x"}; }},
  };
  for (const auto& row : rows) {
    const auto ran = network.run({.policy = allow_and_deny(), .args = row.args});
    EXPECT_NE(ran.curl.status, 0) << row.name;
    EXPECT_EQ(ran.curl.out, "") << row.name;
    EXPECT_EQ(ran.failures, std::vector<std::string>{"command_network_destination_denied"}) << row.name;
  }
  for (const auto& line : network.origins().log()) ADD_FAILURE() << "an origin was reached: " << line;
}

}  // namespace
}  // namespace kelto::network_proxy::e2e
