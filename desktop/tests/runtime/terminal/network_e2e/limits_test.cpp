// What the proxy refuses and how the command learns of it: request rules on
// plain HTTP, the 33rd connection of a command, IPv6 spellings of loopback
// and private IPv4 hosts (refused before any packet leaves), and findings
// handed out once each, in the order they first happened.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kelto_core/unique_fd.hpp"
#include "kelto_test_support/child.hpp"
#include "proxy_fixture.hpp"

namespace kelto::network_proxy::e2e {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> forward(const std::string& proxy, std::vector<std::string> more) {
  std::vector<std::string> args{"-x", "http://" + proxy};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(ProxyLimits, RequestRulesAndFindingsOncePerCode) {
  KELTO_START_PROXY_NETWORK(network);
  auto rules = policy(NetworkDecision::deny, {rule("origin.test", 80, NetworkDecision::allow)});
  rules.request_rules = {{.host = "origin.test", .port = 80, .methods = {"GET"}, .path_prefixes = {"/allowed"}, .query = {}, .headers = {}}};

  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* body;
    std::vector<std::string> failures;
  } rows[] = {
      {"a request the rules let through", {"http://origin.test/allowed/x"}, "origin http /allowed/x\n", {}},
      {"another path", {"http://origin.test/other"}, "", {"command_network_request_denied"}},
      {"another method", {"-X", "DELETE", "http://origin.test/allowed/x"}, "", {"command_network_request_denied"}},
  };
  int n = 0;
  for (const auto& row : rows) {
    const auto ran = network.run({.policy = rules,
                                  .args = [&](const std::string& p) { return forward(p, row.args); },
                                  .command_id = "command-" + std::to_string(++n)});
    EXPECT_EQ(ran.curl.out, row.body) << row.name;
    EXPECT_EQ(ran.failures, row.failures) << row.name;
  }
  // A tunnel to a destination with rules must be looked into, which needs
  // the session's authority; there is none here.
  const auto tunnel = network.run({.policy = rules,
                                   .args = [](const std::string& p) {
                                     return std::vector<std::string>{"-p", "-x", "http://" + p,
                                                                     "http://origin.test/allowed/x"};
                                   },
                                   .command_id = "tunnel"});
  EXPECT_EQ(tunnel.failures, std::vector<std::string>{"command_network_vault_unavailable"});

  // One command, several refusals: each code once, in the order of first
  // occurrence, and a code taken once is not handed out again.
  auto command = network.start_command(
      {.policy = rules, .args = [](const std::string& p) {
         return forward(p, {"http://other.test/", "http://origin.test/other", "http://other.test/",
                            "http://origin.test/allowed/ok"});
       },
       .command_id = "several"});
  ASSERT_TRUE(command);
  const auto ran = command->finish();
  EXPECT_EQ(ran.out, "origin http /allowed/ok\n");
  EXPECT_EQ(command->failures(),
            (std::vector<std::string>{"command_network_destination_denied", "command_network_request_denied"}));
  EXPECT_EQ(command->failures(), std::vector<std::string>{});
  CommandFindings findings;
  findings.add(ProxyFailure::destination_denied);
  findings.add(ProxyFailure::destination_denied);
  ASSERT_EQ(findings.findings().size(), 1u);
  EXPECT_EQ(findings.findings()[0].code, "command_network_destination_denied");
}

TEST(ProxyLimits, TheThirtyThirdConnectionIsRefused) {
  KELTO_START_PROXY_NETWORK(network);
  auto command = network.start_command(
      {.policy = policy(NetworkDecision::allow, {}), .args = [](const std::string& p) {
         std::vector<std::string> args{"-p", "-x", "http://" + p, "--parallel", "--parallel-immediate",
                                       "--parallel-max", "40"};
         for (int i = 0; i < 33; ++i) {
           for (const char* more : {"-o", "/dev/null", "http://origin.test/drip"}) args.emplace_back(more);
         }
         return args;
       }});
  ASSERT_TRUE(command);
  // 32 connections stay live; the 33rd is closed at once and recorded.
  // The table may stay busy for a whole burst of accepts, and taking the
  // failures is then refused for the moment; nothing is lost by asking again.
  std::vector<std::string> failures;
  EXPECT_TRUE(kelto::testing::eventually(
      [&] {
        auto taken = command->proxy().take_failures();
        if (taken) failures = codes(*taken);
        return !failures.empty();
      },
      10s));
  EXPECT_EQ(failures, std::vector<std::string>{"command_network_capacity_unavailable"});
  EXPECT_TRUE(command->wait_for_connections(32));
  command->release();
}

// A loopback listener of this namespace that must never be reached.
class Watched {
 public:
  explicit Watched(std::uint16_t port) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    int yes = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(fd_.get(), 16) == 0;
  }
  [[nodiscard]] bool bound() const { return bound_; }
  [[nodiscard]] bool reached() const {
    UniqueFd accepted(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return accepted.get() >= 0;
  }

 private:
  UniqueFd fd_;
  bool bound_ = false;
};

TEST(ProxyLimits, IPv6SpellingsOfLoopbackAndPrivateHostsAreRefusedBeforeAnyConnect) {
  // The origins also listen at 10.0.0.1, so a refusal that failed would be
  // logged there; the loopback listener below would see the other.
  const netns::NetworkOptions options{
      .extra_hosts = {"::ffff:127.0.0.1 mapped-loopback.test", "::ffff:10.0.0.1 mapped-private.test"},
      .private_subnet = true};
  KELTO_START_PROXY_NETWORK(network, options);
  Watched loopback(80);
  ASSERT_TRUE(loopback.bound());
  // Everything allowed, even the private literal itself: the refusal must
  // come from the addresses, not from a rule.
  auto everything = policy(NetworkDecision::allow, {});
  everything.destinations.push_back(
      {.host = "10.0.0.1", .port = 80, .decision = NetworkDecision::allow, .private_address = true});

  const struct {
    const char* name;
    std::vector<std::string> args;  // after the proxy option
  } rows[] = {
      {"CONNECT to ::ffff:127.0.0.1", {"-p", "http://[::ffff:127.0.0.1]/"}},
      {"CONNECT to ::ffff:10.0.0.1", {"-p", "http://[::ffff:10.0.0.1]/"}},
      {"forward to ::ffff:10.0.0.1", {"http://[::ffff:10.0.0.1]/"}},
      {"SOCKS5 to ::ffff:127.0.0.1", {"--socks5", "", "http://[::ffff:127.0.0.1]/"}},
      {"SOCKS5 to ::ffff:10.0.0.1", {"--socks5", "", "http://[::ffff:10.0.0.1]/"}},
      {"a name resolving to ::ffff:127.0.0.1", {"--socks5-hostname", "", "http://mapped-loopback.test/"}},
      {"a name resolving to ::ffff:10.0.0.1", {"--socks5-hostname", "", "http://mapped-private.test/"}},
  };
  int n = 0;
  for (const auto& row : rows) {
    const auto ran = network.run({.policy = everything,
                                  .args =
                                      [&](const std::string& p) {
                                        // SOCKS rows name the proxy in their own option.
                                        std::vector<std::string> args = row.args;
                                        if (args.size() > 1 && args[1].empty()) {
                                          args[1] = p;
                                        } else {
                                          args.insert(args.begin(), {"-x", "http://" + p});
                                        }
                                        return args;
                                      },
                                  .command_id = "command-" + std::to_string(++n)});
    EXPECT_NE(ran.curl.status, 0) << row.name;
    EXPECT_EQ(ran.failures, std::vector<std::string>{"command_network_destination_denied"}) << row.name;
  }
  EXPECT_FALSE(loopback.reached());
  for (const auto& line : network.origins().log()) ADD_FAILURE() << "an origin was reached: " << line;

  // The private literal itself, which the policy allows, does arrive: the
  // refusals above were not for want of a route.
  const auto literal = network.run({.policy = everything,
                                    .args = [](const std::string& p) {
                                      return std::vector<std::string>{"-p", "-x", "http://" + p, "http://10.0.0.1/"};
                                    },
                                    .command_id = "literal"});
  EXPECT_EQ(literal.curl.out, "origin http /\n") << literal.curl.err;
  EXPECT_EQ(literal.failures, std::vector<std::string>{});
}

}  // namespace
}  // namespace kelto::network_proxy::e2e
