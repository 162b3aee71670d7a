#pragma once

// A command's proxy in the end-to-end network: the origins of the namespace
// harness, a policy registry, and commands run as curl in sessions of their
// own, each attached to a proxy of its own before it connects anywhere.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelto_netns/curl.hpp"
#include "kelto_netns/namespace.hpp"
#include "kelto_netns/network.hpp"
#include "kelto_platform/session_membership.hpp"
#include "runtime/terminal/network_inspection/command_inspection.hpp"
#include "runtime/terminal/network_policy/registry.hpp"
#include "runtime/terminal/network_proxy/network_state.hpp"
#include "runtime/terminal/network_proxy/owner.hpp"
#include "runtime/terminal/network_proxy/upstream.hpp"

namespace kelto::network_proxy::e2e {

namespace netns = kelto::testing::netns;
using network_controls::ManagedNetworkPolicy;
using network_controls::NetworkDecision;
using runtime_control::NetworkDestinationRule;

inline std::string hex_id(unsigned n) {
  std::string text(64, '0');
  for (int at = 63; at >= 0 && n != 0; --at, n >>= 4) text[static_cast<std::size_t>(at)] = "0123456789abcdef"[n & 15];
  return text;
}

// The owner revision the tests' command controls keep.
inline const std::string kOwnerRevision = hex_id(7);

inline CommandNetworkOwner owner(std::string tenant = "tenant") {
  return {.profile_id = "profile", .account_id = "account", .tenant_id = std::move(tenant),
          .workspace_id = "workspace"};
}

inline NetworkDestinationRule rule(std::string host, std::uint16_t port, NetworkDecision decision) {
  return {.host = std::move(host), .port = port, .decision = decision};
}

inline ManagedNetworkPolicy policy(NetworkDecision default_decision, std::vector<NetworkDestinationRule> rules) {
  ManagedNetworkPolicy out;
  out.default_decision = default_decision;
  out.destinations = std::move(rules);
  return out;
}

inline std::vector<std::string> codes(const std::vector<ProxyFailure>& failures) {
  std::vector<std::string> out;
  for (ProxyFailure failure : failures) out.emplace_back(failure_code(failure));
  return out;
}

// One command: what it is admitted under and how curl is told to use its
// proxy ("127.0.0.1:port" in, curl's arguments out).
struct CommandSpec {
  ManagedNetworkPolicy policy;
  std::function<std::vector<std::string>(const std::string& proxy)> args;
  std::uint64_t revision = 1;
  CommandNetworkOwner who = owner();
  std::string command_id = "command";
  // Temporary reach grants the command depends on.
  std::vector<std::string> reach = {};
  // How the command's connections leave: direct when none.
  std::optional<Routing> routing = std::nullopt;
  // The session's TLS inspection, when it inspects.
  network_inspection::SharedCommandInspection inspection = nullptr;
};

// A command on its way: curl held in its session, its proxy attached.
class RunningCommand {
 public:
  RunningCommand(std::unique_ptr<netns::SessionCurl> curl, CommandProxy proxy, std::string command_id)
      : curl_(std::move(curl)), proxy_(std::move(proxy)), command_id_(std::move(command_id)) {}

  [[nodiscard]] CommandProxy& proxy() { return *proxy_; }
  [[nodiscard]] netns::SessionCurl& curl() { return *curl_; }
  [[nodiscard]] CommandNetworkState& state() { return *proxy_->network_state(); }
  // Lets curl go.
  void go() { curl_->go(); }
  netns::CurlResult finish(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return curl_->finish(timeout);
  }
  // The failures the proxy recorded so far, as codes.
  [[nodiscard]] std::vector<std::string> failures() {
    auto taken = proxy_->take_failures();
    return taken ? codes(*taken) : std::vector<std::string>{"take_failures refused"};
  }
  // Drops the proxy (retiring its lease and so the owner).
  void release() { proxy_.reset(); }

  // Claims the next held connection for the tool call `call_id`, as the
  // runtime's "pending" question does, waiting up to `timeout` for one.
  std::optional<CommandNetworkSource> claim_held(std::string_view call_id,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto claimed = state().claim("terminal", command_id_, 1, "run", call_id);
      if (!claimed) {
        ADD_FAILURE() << "claim refused: " << claimed.error().code();
        return std::nullopt;
      }
      if (*claimed) return *claimed;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no connection was held for a person";
    return std::nullopt;
  }

  // Waits until the proxy carries `count` live connections.
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (proxy_->owner()->connection_count() == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  std::unique_ptr<netns::SessionCurl> curl_;
  std::optional<CommandProxy> proxy_;
  std::string command_id_;
};

class ProxyNetwork {
 public:
  // Starts the origins; the caller is inside the namespaces.
  bool start(std::string& why, const netns::NetworkOptions& options = {}) {
    origins_ = netns::OriginNetwork::start(options, &why);
    return origins_ != nullptr;
  }

  [[nodiscard]] netns::OriginNetwork& origins() { return *origins_; }
  [[nodiscard]] network_policy::CommandPolicyRegistry& registry() { return registry_; }

  static CommandNetworkAdmission admission(const CommandSpec& spec) {
    CommandNetworkAdmission out;
    out.owner = spec.who;
    out.runtime_session_id = "runtime";
    out.native_owner_revision = kOwnerRevision;
    out.terminal_session_id = "terminal";
    out.terminal_generation = 1;
    out.run_id = "run";
    out.command_id = spec.command_id;
    out.policy_revision = spec.revision;
    out.policy = spec.policy;
    return out;
  }

  // Reserves the command's port, starts curl held in a session of its own,
  // attaches the proxy to that session, and lets curl go. Nothing (and a
  // failed expectation) when a step fails.
  std::optional<RunningCommand> start_command(const CommandSpec& spec, bool go = true) {
    auto listener = ReservedListener::reserve();
    EXPECT_TRUE(listener) << "reserving the port failed";
    if (!listener) return std::nullopt;
    listener->reach_dependencies = spec.reach;
    listener->inspection = spec.inspection;
    if (spec.routing) {
      auto upstream = Upstream::prepare(spec.routing, std::nullopt);
      EXPECT_TRUE(upstream) << (upstream ? "" : upstream.error().code());
      if (!upstream) return std::nullopt;
      listener->upstream = *upstream;
    }
    const std::string proxy = "127.0.0.1:" + std::to_string(listener->port());
    auto curl = std::make_unique<netns::SessionCurl>(spec.args(proxy), /*held=*/true);
    EXPECT_TRUE(curl->started());
    if (!curl->started()) return std::nullopt;
    auto membership = platform::SessionMembership::anchor(curl->pid());
    EXPECT_TRUE(membership) << "anchoring curl's session failed";
    if (!membership) return std::nullopt;
    CommandProxy::Attach attach{.listener = std::move(*listener),
                                .admission = admission(spec),
                                .observation = *membership,
                                .excluded = {},
                                .registry = registry_,
                                .deadline = std::nullopt,
                                .expected_helper = nullptr,
                                .browser_restriction = nullptr,
                                .environment = environment()};
    auto attached = CommandProxy::attach(std::move(attach));
    EXPECT_TRUE(attached) << (attached ? "" : attached.error().code());
    if (!attached) return std::nullopt;
    RunningCommand command(std::move(curl), std::move(*attached), spec.command_id);
    if (go) command.go();
    return command;
  }

  struct Ran {
    netns::CurlResult curl;
    std::vector<std::string> failures;
  };

  // A command run to its end; the failures are taken after curl has ended.
  Ran run(const CommandSpec& spec) {
    auto command = start_command(spec);
    if (!command) return {};
    Ran ran;
    ran.curl = command->finish();
    ran.failures = command->failures();
    return ran;
  }

  // Whether an origin (or one of the origins' proxies) logged `line`.
  bool logged(const std::string& line) {
    for (const auto& entry : origins_->log()) {
      if (entry == line) return true;
    }
    return false;
  }

  static ProxyEnvironment environment() {
    return ProxyEnvironment{.dns_executable = KELTO_DNS_WORKER_TEST_HOST,
                            .owner_revision = [](std::string_view) -> std::optional<std::string> {
                              return kOwnerRevision;
                            }};
  }

 private:
  std::unique_ptr<netns::OriginNetwork> origins_;
  network_policy::CommandPolicyRegistry registry_;
};

}  // namespace kelto::network_proxy::e2e

// Opens a test body: the test runs inside namespaces of its own (again, in
// a child of the test executable), where `network` is started with the
// given options, if any.
#define KELTO_START_PROXY_NETWORK(network, ...)                                    \
  KELTO_TEST_IN_NETNS();                                                           \
  ::kelto::network_proxy::e2e::ProxyNetwork network;                               \
  do {                                                                             \
    std::string network_why;                                                       \
    ASSERT_TRUE(network.start(network_why __VA_OPT__(, ) __VA_ARGS__)) << network_why; \
  } while (false)

