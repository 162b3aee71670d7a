// A command's connections leaving through an upstream proxy of the origins'
// namespace: the proxy is chosen by the routing, vetted and pinned like a
// destination, and asked only for the destination's pinned address.

#include <gtest/gtest.h>

#include "proxy_fixture.hpp"

namespace kelto::network_proxy::e2e {
namespace {

Routing manual(std::string proxy_url, std::string no_proxy = "") {
  return Routing{.mode = "manual", .proxy_url = std::move(proxy_url), .no_proxy = std::move(no_proxy),
                 .environment = {}, .reason_code = std::nullopt};
}

TEST(UpstreamProxies, ConnectionsGoThroughTheRoutingsProxyByPinnedAddress) {
  KELTO_START_PROXY_NETWORK(network);
  const auto allowed = policy(NetworkDecision::deny, {rule("origin.test", 80, NetworkDecision::allow),
                                                      rule("proxy.test", 3128, NetworkDecision::allow),
                                                      rule("proxy.test", 1080, NetworkDecision::allow)});
  const auto tunnel = [](const std::string& p) {
    return std::vector<std::string>{"-p", "-x", "http://" + p, "http://origin.test/u"};
  };
  const auto forwarded = [](const std::string& p) {
    return std::vector<std::string>{"-x", "http://" + p, "http://origin.test/u"};
  };

  const struct {
    const char* name;
    Routing routing;
    std::function<std::vector<std::string>(const std::string&)> args;
    const char* proxy_line;  // what the upstream proxy logged; none when it was bypassed
    const char* origin_line;
  } rows[] = {
      {"CONNECT through an HTTP proxy", manual("http://proxy.test:3128"), tunnel, "proxy CONNECT 192.0.2.10:80",
       "http GET /u host=origin.test"},
      {"forward through an HTTP proxy", manual("http://proxy.test:3128"), forwarded, "proxy CONNECT 192.0.2.10:80",
       "http GET /u host=origin.test:80"},
      {"CONNECT through a SOCKS5 proxy", manual("socks5://proxy.test:1080"), tunnel, "socks5 192.0.2.10 80",
       "http GET /u host=origin.test"},
      {"an exception goes direct", manual("http://proxy.test:3128", "origin.test"), tunnel, nullptr,
       "http GET /u host=origin.test"},
  };
  int n = 0;
  for (const auto& row : rows) {
    const auto seen = network.origins().log().size();
    const auto ran = network.run(
        {.policy = allowed, .args = row.args, .command_id = "command-" + std::to_string(++n), .routing = row.routing});
    EXPECT_EQ(ran.curl.status, 0) << row.name << ": " << ran.curl.err;
    EXPECT_EQ(ran.curl.out, "origin http /u\n") << row.name;
    EXPECT_EQ(ran.failures, std::vector<std::string>{}) << row.name;
    const auto log = network.origins().log();
    std::vector<std::string> lines(log.begin() + static_cast<std::ptrdiff_t>(seen), log.end());
    std::vector<std::string> expected;
    if (row.proxy_line) expected.emplace_back(row.proxy_line);
    expected.emplace_back(row.origin_line);
    EXPECT_EQ(lines, expected) << row.name;
  }
}

TEST(UpstreamProxies, AProxyThePolicyDeniesCarriesNothing) {
  KELTO_START_PROXY_NETWORK(network);
  const auto ran = network.run(
      {.policy = policy(NetworkDecision::deny, {rule("origin.test", 80, NetworkDecision::allow)}),
       .args = [](const std::string& p) {
         return std::vector<std::string>{"-p", "-x", "http://" + p, "http://origin.test/u"};
       },
       .routing = manual("http://proxy.test:3128")});
  EXPECT_NE(ran.curl.status, 0);
  EXPECT_EQ(ran.failures, std::vector<std::string>{"command_network_destination_denied"});
  EXPECT_EQ(network.origins().log(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelto::network_proxy::e2e
