// The connection road with a command's real clients. Every case here ends
// before the proxy connects anywhere, except the namespace cases at the
// bottom, which run the test binary again inside a network namespace of
// its own where nothing but its loopback exists.

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "owner_fixture.hpp"
#include "kelto_platform/process.hpp"

namespace kelto::network_proxy::testing {
namespace {

using network_controls::NetworkDecision;
using runtime_control::NetworkDestinationRule;
using runtime_control::NetworkRequestRule;

constexpr const char* kInsideNamespace = "KELTO_ROAD_TEST_NAMESPACE";

ManagedNetworkPolicy policy_with(NetworkDecision default_decision, std::vector<NetworkDestinationRule> destinations,
                                 std::vector<NetworkRequestRule> rules = {}) {
  ManagedNetworkPolicy policy;
  policy.default_decision = default_decision;
  policy.destinations = std::move(destinations);
  policy.request_rules = std::move(rules);
  return policy;
}

NetworkRequestRule get_only(std::string host, std::uint16_t port) {
  NetworkRequestRule rule;
  rule.host = std::move(host);
  rule.port = port;
  rule.methods = {"GET"};
  rule.path_prefixes = {"/ok"};
  return rule;
}

std::string socks5_connect(std::array<std::uint8_t, 4> address, std::uint16_t port) {
  std::string bytes = {5, 1, 0, 5, 1, 0, 1};
  for (auto octet : address) bytes.push_back(static_cast<char>(octet));
  bytes.push_back(static_cast<char>(port >> 8));
  bytes.push_back(static_cast<char>(port & 0xff));
  return bytes;
}

// One session client sends one request; the failure it leaves behind. With
// approved origins the proxy is a browser task's.
std::vector<ProxyFailure> failures_after(const ManagedNetworkPolicy& policy, const std::string& payload,
                                         const std::vector<std::string>& origins = {}) {
  auto reserved = ReservedListener::reserve();
  EXPECT_TRUE(reserved);
  if (!reserved) return {};
  SessionClient member(reserved->port(), payload);
  EXPECT_TRUE(member.ready());
  network_policy::CommandPolicyRegistry registry;
  auto proxy = origins.empty()
                   ? CommandProxy::attach({.listener = *reserved->duplicate(),
                                           .admission = admission(1, network_policy::testing::owner(), policy),
                                           .observation = member.membership(),
                                           .excluded = {},
                                           .registry = registry,
                                           .deadline = std::nullopt,
                                           .expected_helper = nullptr,
                                           .browser_restriction = nullptr,
                                           .environment = environment()})
                   : attach_browser(*reserved->duplicate(), admission(1, network_policy::testing::owner(), policy),
                                    member.membership(), {}, registry, origins, environment());
  EXPECT_TRUE(proxy);
  if (!proxy) return {};
  EXPECT_TRUE(member.open());
  EXPECT_EQ(member.closed_count(1, 1), 1u);
  return failures_within(*proxy, 1);
}

TEST(ConnectionRoad, RefusesBeforeConnectingAnywhere) {
  const std::vector<std::string> browser = {"https://app.example"};
  const struct {
    const char* name;
    ManagedNetworkPolicy policy;
    std::string payload;
    ProxyFailure failure;
    std::vector<std::string> origins = {};
  } rows[] = {
      {"denied destination",
       policy_with(NetworkDecision::allow, {{.host = "203.0.113.9", .port = 443, .decision = NetworkDecision::deny}}),
       "CONNECT 203.0.113.9:443 HTTP/1.1\r\nHost: 203.0.113.9:443\r\n\r\n", ProxyFailure::destination_denied},
      {"plain request outside the request rules",
       policy_with(NetworkDecision::allow, {}, {get_only("203.0.113.5", 80)}),
       "POST http://203.0.113.5/x HTTP/1.1\r\nHost: 203.0.113.5\r\nContent-Length: 0\r\n\r\n",
       ProxyFailure::request_denied},
      {"SOCKS5 to a destination that must be inspected",
       policy_with(NetworkDecision::allow, {}, {get_only("203.0.113.5", 443)}), socks5_connect({203, 0, 113, 5}, 443),
       ProxyFailure::inspection_unavailable},
      {"inspected tunnel without an authority",
       policy_with(NetworkDecision::allow, {}, {get_only("203.0.113.5", 443)}),
       "CONNECT 203.0.113.5:443 HTTP/1.1\r\nHost: 203.0.113.5:443\r\n\r\n", ProxyFailure::vault_unavailable},
      {"loopback spelled as IPv6", policy_with(NetworkDecision::allow, {}),
       "CONNECT [::ffff:127.0.0.1]:443 HTTP/1.1\r\nHost: [::ffff:127.0.0.1]:443\r\n\r\n",
       ProxyFailure::destination_denied},
      {"malformed head", policy_with(NetworkDecision::allow, {}), "CONNECT nowhere HTTP/1.1\r\n\r\n",
       ProxyFailure::request_invalid},
      {"browser task speaking SOCKS5", policy_with(NetworkDecision::allow, {}),
       socks5_connect({203, 0, 113, 5}, 443), ProxyFailure::destination_denied, browser},
      {"browser task sending a plain request", policy_with(NetworkDecision::allow, {}),
       "GET http://app.example/ HTTP/1.1\r\nHost: app.example\r\n\r\n", ProxyFailure::destination_denied, browser},
      {"browser task tunnelling elsewhere", policy_with(NetworkDecision::allow, {}),
       "CONNECT 203.0.113.5:443 HTTP/1.1\r\nHost: 203.0.113.5:443\r\n\r\n", ProxyFailure::destination_ask, browser},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(failures_after(row.policy, row.payload, row.origins), std::vector<ProxyFailure>{row.failure})
        << row.name;
  }
}

class FakeHelper final : public LaunchHelper {
 public:
  const std::string& runtime_session_id() const override { return session_; }
  const std::string& owner_revision() const override { return revision_; }
  Status revalidate() const override {
    if (moved.load()) return fail("terminal_command_attestation_unavailable");
    return {};
  }
  std::atomic<bool> moved{false};

 private:
  std::string session_ = "runtime";
  std::string revision_ = hex_id(7);
};

// Connections end once the command controls are no longer the admitted
// ones: a new owner revision, or a helper that no longer revalidates.
TEST(ConnectionRoad, EndsWhenTheCommandControlsChange) {
  const auto policy =
      policy_with(NetworkDecision::deny, {{.host = "203.0.113.5", .port = 443, .decision = NetworkDecision::allow}});
  const std::string connect = "CONNECT 203.0.113.5:443 HTTP/1.1\r\nHost: 203.0.113.5:443\r\n\r\n";
  for (const bool with_helper : {false, true}) {
    auto reserved = ReservedListener::reserve();
    ASSERT_TRUE(reserved);
    SessionClient member(reserved->port(), connect);
    ASSERT_TRUE(member.ready());
    network_policy::CommandPolicyRegistry registry;
    auto helper = std::make_shared<FakeHelper>();
    auto changed = std::make_shared<std::atomic<bool>>(false);
    ProxyEnvironment changing = environment();
    changing.owner_revision = [changed](std::string_view) -> std::optional<std::string> {
      return hex_id(changed->load() ? 8 : 7);
    };
    auto proxy = CommandProxy::attach({.listener = *reserved->duplicate(),
                                       .admission = admission(1, network_policy::testing::owner(), policy),
                                       .observation = member.membership(),
                                       .excluded = {},
                                       .registry = registry,
                                       .deadline = std::nullopt,
                                       .expected_helper = with_helper ? helper : nullptr,
                                       .browser_restriction = nullptr,
                                       .environment = changing});
    ASSERT_TRUE(proxy);
    EXPECT_TRUE(proxy->owner()->helper_current());
    if (with_helper) {
      helper->moved = true;
    } else {
      *changed = true;
    }
    EXPECT_FALSE(proxy->owner()->helper_current());
    ASSERT_TRUE(member.open());
    EXPECT_EQ(member.closed_count(1, 1), 1u);
    EXPECT_EQ(failures_within(*proxy, 1), std::vector<ProxyFailure>{ProxyFailure::source_unavailable})
        << with_helper;
  }
}

// An "ask" destination is held until the runtime claims and resolves it.
class HeldConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    member_.emplace(reserved_.port(), "CONNECT 203.0.113.7:443 HTTP/1.1\r\nHost: 203.0.113.7:443\r\n\r\n");
    ASSERT_TRUE(member_->ready());
    auto proxy = CommandProxy::attach({.listener = *reserved_.duplicate(),
                                       .admission = admission(1, network_policy::testing::owner(),
                                                              policy_with(NetworkDecision::ask, {})),
                                       .observation = member_->membership(),
                                       .excluded = {},
                                       .registry = registry_,
                                       .deadline = std::nullopt,
                                       .expected_helper = nullptr,
                                       .browser_restriction = nullptr,
                                       .environment = environment()});
    ASSERT_TRUE(proxy);
    proxy_.emplace(std::move(*proxy));
    ASSERT_TRUE(member_->open());
  }

  // The held connection, claimed as the runtime claims it.
  std::optional<CommandNetworkSource> claim() {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      auto claimed = proxy_->network_state()->claim("terminal", "command", 1, "run", "call-1");
      if (claimed && *claimed) return **claimed;
      std::this_thread::sleep_for(2ms);
    }
    auto failed = proxy_->take_failures();
    ADD_FAILURE() << "nothing held; failures: " << (failed && !failed->empty() ? failure_code(failed->front()) : "none");
    return std::nullopt;
  }

  ReservedListener reserved_ = *ReservedListener::reserve();
  std::optional<SessionClient> member_;
  network_policy::CommandPolicyRegistry registry_;
  std::optional<CommandProxy> proxy_;
};

TEST_F(HeldConnection, APersonsDenialClosesItWithoutAFinding) {
  auto source = claim();
  ASSERT_TRUE(source);
  EXPECT_EQ(source->host, "203.0.113.7");
  EXPECT_EQ(source->port, 443);
  EXPECT_EQ(source->protocol, CommandNetworkProtocol::connect);
  EXPECT_TRUE(proxy_->network_state()->observe(*source));
  EXPECT_EQ(member_->closed(1), std::vector<bool>{false});

  EXPECT_TRUE(proxy_->network_state()->resolve(*source, ConnectionDecision::deny, "request-1"));
  EXPECT_EQ(member_->closed_count(1, 1), 1u);
  const auto owner = proxy_->owner();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (owner->connection_count() != 0u && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(owner->connection_count(), 0u);
  auto taken = proxy_->take_failures();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->empty());
}

TEST_F(HeldConnection, RetirementCancelsIt) {
  ASSERT_TRUE(claim());
  const auto owner = proxy_->owner();
  proxy_.reset();
  EXPECT_EQ(registry_.registration_count(), 0u);
  EXPECT_EQ(member_->closed_count(1, 1), 1u);
  auto taken = owner->take_failures();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, std::vector<ProxyFailure>{ProxyFailure::cancelled});
}

// The cut only tries the owner's and the state's locks, so a held
// connection's own polling can make one attempt answer busy; the registry
// tries again, and so does this test.
bool cut(NativeOwner& owner, std::string_view host, std::uint16_t port) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (owner.retire_destination(host, port)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST_F(HeldConnection, CuttingItsDestinationClosesIt) {
  ASSERT_TRUE(claim());
  const auto owner = proxy_->owner();
  EXPECT_TRUE(cut(*owner, "203.0.113.8", 443));
  EXPECT_EQ(member_->closed(1), std::vector<bool>{false});
  EXPECT_TRUE(cut(*owner, "203.0.113.7", 443));
  EXPECT_EQ(member_->closed_count(1, 1), 1u);
}

// ---- inside a network namespace of the test's own

bool inside_namespace() { return std::getenv(kInsideNamespace) != nullptr; }

// Runs this binary again, with only the namespace tests, in a user and
// network namespace whose loopback is up and which has no other link.
TEST(ConnectionRoadNamespace, RunsTheUpstreamCasesWhereNothingCanBeReached) {
  if (inside_namespace()) GTEST_SKIP();
  platform::SpawnOptions probe;
  probe.program = "/usr/bin/unshare";
  probe.args = {"-Urn", "/bin/true"};
  probe.stdout_mode = platform::Stdio::null;
  probe.stderr_mode = platform::Stdio::null;
  auto probed = platform::spawn(probe);
  int status = 0;
  if (!probed || ::waitpid(probed->pid, &status, 0) != probed->pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    GTEST_SKIP() << "no user and network namespaces here";
  }
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  const std::string script = std::string("ip link set lo up && exec env ") + kInsideNamespace + "=1 '" + self +
                             "' --gtest_filter='ConnectionRoadInNamespace.*:HeldConnection.InNamespace*'";
  platform::SpawnOptions options;
  options.program = "/usr/bin/unshare";
  options.args = {"-Urn", "/bin/sh", "-c", script};
  auto child = platform::spawn(options);
  ASSERT_TRUE(child);
  ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// An allowed destination goes past every check to the upstream connect,
// which finds no route to it here.
TEST(ConnectionRoadInNamespace, AnAllowedDestinationReachesTheUpstreamStep) {
  if (!inside_namespace()) GTEST_SKIP() << "runs inside its namespace only";
  const auto policy =
      policy_with(NetworkDecision::deny, {{.host = "203.0.113.5", .port = 443, .decision = NetworkDecision::allow}});
  EXPECT_EQ(failures_after(policy, "CONNECT 203.0.113.5:443 HTTP/1.1\r\nHost: 203.0.113.5:443\r\n\r\n"),
            std::vector<ProxyFailure>{ProxyFailure::transport_unavailable});
  EXPECT_EQ(failures_after(policy, socks5_connect({203, 0, 113, 5}, 443)),
            std::vector<ProxyFailure>{ProxyFailure::transport_unavailable});
}

TEST_F(HeldConnection, InNamespaceAPersonsAllowanceGoesOnUpstream) {
  if (!inside_namespace()) GTEST_SKIP() << "runs inside its namespace only";
  auto source = claim();
  ASSERT_TRUE(source);
  EXPECT_TRUE(proxy_->network_state()->resolve(*source, ConnectionDecision::allow, "request-1"));
  EXPECT_EQ(member_->closed_count(1, 1), 1u);
  EXPECT_EQ(failures_within(*proxy_, 1), std::vector<ProxyFailure>{ProxyFailure::transport_unavailable});
}

}  // namespace
}  // namespace kelto::network_proxy::testing
