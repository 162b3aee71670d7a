#include "runtime/terminal/network_proxy/owner.hpp"

#include <fcntl.h>

#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "owner_fixture.hpp"

namespace kelto::network_proxy::testing {
namespace {

using network_policy::testing::ask_policy;

constexpr std::string_view kDeniedConnect = "CONNECT denied.example:443 HTTP/1.1\r\nHost: denied.example:443\r\n\r\n";

sockaddr_storage ipv4(const char* text, std::uint16_t port) {
  sockaddr_storage storage{};
  auto& in = reinterpret_cast<sockaddr_in&>(storage);
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  ::inet_pton(AF_INET, text, &in.sin_addr);
  return storage;
}

TEST(ReservedListener, HoldsOneLoopbackPortAcrossItsDuplicates) {
  auto reserved = ReservedListener::reserve();
  ASSERT_TRUE(reserved);
  EXPECT_EQ(ntohl(reserved->address().sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_NE(reserved->port(), 0);
  reserved->reach_dependencies = {hex_id(1)};
  auto copy = reserved->duplicate();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->port(), reserved->port());
  EXPECT_EQ(copy->reach_dependencies, reserved->reach_dependencies);
  EXPECT_EQ(copy->upstream, reserved->upstream);
  EXPECT_NE(copy->descriptor(), reserved->descriptor());

  // The session keeps its reservation while a command's copy goes.
  { auto gone = std::move(*copy); }
  const int client = connect_to(reserved->port());
  EXPECT_GE(client, 0);
  ::close(client);

  const struct {
    const char* name;
    sockaddr_storage bound;
    socklen_t size;
    bool usable;
  } rows[] = {
      {"loopback with a port", ipv4("127.0.0.1", 4000), sizeof(sockaddr_in), true},
      {"elsewhere in 127/8", ipv4("127.1.2.3", 4000), sizeof(sockaddr_in), true},
      {"port 0", ipv4("127.0.0.1", 0), sizeof(sockaddr_in), false},
      {"not loopback", ipv4("10.0.0.1", 4000), sizeof(sockaddr_in), false},
      {"IPv6", [] {
         sockaddr_storage storage{};
         storage.ss_family = AF_INET6;
         return storage;
       }(), sizeof(sockaddr_in6), false},
  };
  for (const auto& row : rows) EXPECT_EQ(reserved_address(row.bound, row.size).has_value(), row.usable) << row.name;
}

TEST(CommandProxyAttach, RefusesBeforeAnythingRuns) {
  SessionClient client(1, "");
  ASSERT_TRUE(client.ready());
  network_policy::CommandPolicyRegistry registry;
  auto reserved = ReservedListener::reserve();
  ASSERT_TRUE(reserved);

  auto attach = [&](CommandNetworkAdmission admitted, CommandDeadline deadline,
                    const network_policy::CommandPolicyRegistry& where) {
    return CommandProxy::attach({.listener = *reserved->duplicate(),
                                 .admission = std::move(admitted),
                                 .observation = client.membership(),
                                 .excluded = {},
                                 .registry = where,
                                 .deadline = deadline,
                                 .expected_helper = nullptr,
                                 .browser_restriction = nullptr,
                                 .environment = environment()});
  };
  auto code = [](const Result<CommandProxy>& result) { return result ? std::string("ok") : result.error().code(); };

  // A deadline of now ends it before the admission is even looked at.
  auto broken = admission(1);
  broken.run_id.clear();
  EXPECT_EQ(code(attach(broken, std::chrono::steady_clock::now(), registry)), "terminal_command_controls_unavailable");
  EXPECT_EQ(code(attach(broken, std::nullopt, registry)), "terminal_request_invalid");

  network_policy::CommandPolicyRegistry closed;
  ASSERT_TRUE(closed.retire_command_policy());
  EXPECT_EQ(code(attach(admission(1), std::nullopt, closed)), "terminal_command_controls_unavailable");
  EXPECT_EQ(registry.registration_count(), 0u);

  auto proxy = attach(admission(1), std::nullopt, registry);
  ASSERT_TRUE(proxy) << code(proxy);
  EXPECT_EQ(registry.registration_count(), 1u);
  auto empty = proxy->take_failures();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Connections count only when a process of the command's session holds
// the client end; each failure is handed out once for the owner's life.
TEST(CommandProxy, AcceptsTheSessionsClientsAndReportsEachFailureOnce) {
  auto reserved = ReservedListener::reserve();
  ASSERT_TRUE(reserved);
  SessionClient member(reserved->port(), std::string(kDeniedConnect));
  ASSERT_TRUE(member.ready());
  network_policy::CommandPolicyRegistry registry;
  auto proxy = CommandProxy::attach({.listener = *reserved->duplicate(),
                                     .admission = admission(1),
                                     .observation = member.membership(),
                                     .excluded = {},
                                     .registry = registry,
                                     .deadline = std::nullopt,
                                     .expected_helper = nullptr,
                                     .browser_restriction = nullptr,
                                     .environment = environment()});
  ASSERT_TRUE(proxy);

  // Ten connections from outside the session: refused, silently, once.
  std::vector<int> outsiders;
  for (int i = 0; i < 10; ++i) {
    const int fd = connect_to(reserved->port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, kDeniedConnect.data(), kDeniedConnect.size()), static_cast<ssize_t>(kDeniedConnect.size()));
    outsiders.push_back(fd);
  }
  for (int fd : outsiders) {
    EXPECT_TRUE(closed_silently(fd));
    ::close(fd);
  }
  EXPECT_EQ(failures_within(*proxy, 1), std::vector<ProxyFailure>{ProxyFailure::source_unavailable});

  // The session's own client gets past attribution to the policy.
  ASSERT_TRUE(member.open());
  EXPECT_EQ(member.closed_count(1, 1), 1u);
  EXPECT_EQ(failures_within(*proxy, 1), std::vector<ProxyFailure>{ProxyFailure::destination_denied});

  // Happening again, neither comes back.
  const int again = connect_to(reserved->port());
  ASSERT_TRUE(member.open());
  EXPECT_TRUE(closed_silently(again));
  ::close(again);
  EXPECT_EQ(member.closed_count(2, 2), 2u);
  std::this_thread::sleep_for(50ms);
  auto taken = proxy->take_failures();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->empty());
}

// 32 connections stay open while their requests are awaited; the 33rd is
// closed at once and recorded; dropping the proxy cuts them all and
// retires the owner within its 250 ms window.
TEST(CommandProxy, HoldsThirtyTwoConnectionsAndRetiresWithinItsWindow) {
  auto reserved = ReservedListener::reserve();
  ASSERT_TRUE(reserved);
  SessionClient member(reserved->port(), "");
  ASSERT_TRUE(member.ready());
  network_policy::CommandPolicyRegistry registry;
  auto proxy = CommandProxy::attach({.listener = *reserved->duplicate(),
                                     .admission = admission(1),
                                     .observation = member.membership(),
                                     .excluded = {},
                                     .registry = registry,
                                     .deadline = std::nullopt,
                                     .expected_helper = nullptr,
                                     .browser_restriction = nullptr,
                                     .environment = environment()});
  ASSERT_TRUE(proxy);
  auto owner = proxy->owner();

  for (std::size_t i = 0; i < kMaxConnections; ++i) ASSERT_TRUE(member.open());
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (owner->connection_count() != kMaxConnections && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(owner->connection_count(), kMaxConnections);

  ASSERT_TRUE(member.open());
  EXPECT_EQ(failures_within(*proxy, 1), std::vector<ProxyFailure>{ProxyFailure::capacity_unavailable});
  EXPECT_EQ(member.closed_count(kMaxConnections + 1, 1), 1u);
  auto closed = member.closed(kMaxConnections + 1);
  ASSERT_EQ(closed.size(), kMaxConnections + 1);
  EXPECT_TRUE(closed.back());

  std::optional<CommandProxy> held(std::move(*proxy));
  const auto start = std::chrono::steady_clock::now();
  held.reset();
  const auto took = std::chrono::steady_clock::now() - start;
  // The registration goes only once the owner's retirement succeeded,
  // which it gives up on after 250 ms.
  EXPECT_EQ(registry.registration_count(), 0u);
  EXPECT_LT(took, 250ms);
  EXPECT_TRUE(owner->stopping());
  EXPECT_EQ(owner->connection_count(), 0u);
  EXPECT_EQ(member.closed_count(kMaxConnections + 1, kMaxConnections + 1, 1000ms), kMaxConnections + 1);
}

TEST(CommandProxy, StopsAcceptingAtTheCommandsDeadline) {
  SessionClient member(1, "");
  ASSERT_TRUE(member.ready());
  auto attached = attach_for(member.membership(), ask_policy(), std::chrono::steady_clock::now() + 100ms);
  ASSERT_TRUE(attached.proxy);
  auto owner = attached.proxy->owner();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!owner->stopping() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(owner->stopping());
  EXPECT_TRUE(owner->network_state()->retired());
  EXPECT_FALSE(owner->policy_admission());
}

}  // namespace
}  // namespace kelto::network_proxy::testing
