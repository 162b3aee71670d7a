#include "runtime/terminal/network_proxy/pinning.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../network_policy/policy_fixture.hpp"

namespace kelto::network_proxy {
namespace {

using network_controls::ManagedNetworkPolicy;
using network_controls::NetworkDecision;

IpAddress ip(std::string_view text) {
  auto address = network_policy::parse_address(text);
  EXPECT_TRUE(address) << text;
  return address.value_or(IpAddress{});
}

std::vector<IpAddress> ips(std::initializer_list<std::string_view> texts) {
  std::vector<IpAddress> out;
  for (auto text : texts) out.push_back(ip(text));
  return out;
}

std::string texts(const std::vector<IpAddress>& addresses) {
  std::string out;
  for (const auto& address : addresses) out += (out.empty() ? "" : " ") + network_policy::canonical_address(address);
  return out;
}

// A resolver that answers from a table and counts its lookups.
struct Answers {
  explicit Answers(std::vector<IpAddress> answer) : addresses(std::move(answer)) {}
  explicit Answers(ProxyFailure refusal) : failure(refusal) {}
  std::vector<IpAddress> addresses;
  std::optional<ProxyFailure> failure;
  int lookups = 0;
  ResolveName resolver() {
    return [this](std::string_view, PinDeadline) -> ProxyResult<std::vector<IpAddress>> {
      ++lookups;
      if (failure) return refuse(*failure);
      return addresses;
    };
  }
};

ManagedNetworkPolicy allow_all() {
  ManagedNetworkPolicy policy;
  policy.default_decision = NetworkDecision::allow;
  return policy;
}

const std::vector<IpAddress> kLocal = ips({"127.0.0.1", "192.0.2.7", "::1", "2001:db8::7", "::ffff:198.51.100.9"});

TEST(DestinationRules, ProhibitedAddresses) {
  const struct {
    const char* address;
    bool prohibited;
  } rows[] = {
      {"0.0.0.0", true}, {"0.1.2.3", true}, {"127.0.0.1", true}, {"127.9.9.9", true}, {"169.254.1.1", true},
      {"224.0.0.1", true}, {"240.0.0.1", true}, {"255.255.255.255", true}, {"::", true}, {"::1", true},
      {"fe80::1", true}, {"febf::1", true}, {"ff02::1", true},
      // This machine's own addresses, also in the other spellings of an
      // IPv4 interface address.
      {"192.0.2.7", true}, {"::ffff:192.0.2.7", true}, {"198.51.100.9", true}, {"2001:db8::7", true},
      // IPv6 spellings of IPv4 hosts reach those hosts: judged by the IPv4
      // rules (mapped, compatible, NAT64).
      {"::ffff:127.0.0.1", true}, {"::127.0.0.1", true}, {"64:ff9b::127.0.0.1", true},
      {"::ffff:169.254.1.1", true}, {"64:ff9b::224.0.0.1", true}, {"::0.0.0.2", true},
      {"64:ff9b::192.0.2.7", true}, {"::192.0.2.7", true},
      // Reachable.
      {"192.0.2.8", false}, {"100.64.0.1", false}, {"10.0.0.1", false}, {"fec0::1", false},
      {"2001:db8::8", false}, {"64:ff9b::192.0.2.8", false}, {"::ffff:192.0.2.8", false}, {"fec0::7f00:1", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(destination::prohibited_address(ip(row.address), kLocal), row.prohibited) << row.address;
  }
}

TEST(DestinationRules, PrivateAddresses) {
  const struct {
    const char* address;
    bool is_private;
  } rows[] = {
      {"10.0.0.1", true}, {"172.16.0.1", true}, {"172.31.255.255", true}, {"172.32.0.1", false},
      {"192.168.1.1", true}, {"192.169.0.1", false}, {"100.64.0.1", false}, {"fc00::1", true},
      {"fdff::1", true}, {"fec0::1", false}, {"::ffff:10.0.0.1", true}, {"::10.0.0.1", true},
      {"64:ff9b::10.0.0.1", true}, {"64:ff9b::192.168.0.1", true}, {"64:ff9b:1::10.0.0.1", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(destination::private_address(ip(row.address)), row.is_private) << row.address;
  }
}

TEST(DestinationPin, VetsEveryAnswer) {
  std::vector<std::string> sixty_four;
  std::vector<std::string> sixty_five;
  for (int i = 1; i <= 65; ++i) {
    (i <= 64 ? sixty_four : sixty_five).push_back("203.0.113." + std::to_string(i));
  }
  sixty_five.insert(sixty_five.begin(), sixty_four.begin(), sixty_four.end());
  auto list = [](const std::vector<std::string>& texts) {
    std::vector<IpAddress> out;
    for (const auto& text : texts) out.push_back(ip(text));
    return out;
  };
  ManagedNetworkPolicy literal_open = allow_all();
  literal_open.destinations = {
      {.host = "10.0.0.5", .port = 80, .decision = NetworkDecision::allow, .private_address = true},
      {.host = "::ffff:a00:6", .port = 80, .decision = NetworkDecision::allow, .private_address = true}};

  const struct {
    const char* name;
    const char* host;
    ManagedNetworkPolicy policy;
    std::vector<IpAddress> answers;
    const char* pinned;  // or the failure code
  } rows[] = {
      {"public answers sorted, duplicates and mapped forms collapsed", "example.com", allow_all(),
       ips({"2001:db8::1", "192.0.2.1", "::ffff:192.0.2.1", "198.51.100.1", "192.0.2.1"}),
       "192.0.2.1 198.51.100.1 2001:db8::1"},
      {"shared and unusual ranges are not private here", "example.com", allow_all(),
       ips({"100.64.0.1", "fec0::1"}), "100.64.0.1 fec0::1"},
      {"NAT64 of a public host", "example.com", allow_all(), ips({"64:ff9b::192.0.2.1"}), "64:ff9b::c000:201"},
      {"64 answers", "example.com", allow_all(), list(sixty_four), nullptr},
      {"65 answers", "example.com", allow_all(), list(sixty_five), "command_network_resolution_unavailable"},
      {"no answer", "example.com", allow_all(), {}, "command_network_resolution_unavailable"},
      {"loopback", "example.com", allow_all(), ips({"192.0.2.1", "127.0.0.1"}), "command_network_destination_denied"},
      {"this network", "example.com", allow_all(), ips({"0.0.0.0"}), "command_network_destination_denied"},
      {"link-local", "example.com", allow_all(), ips({"169.254.1.1"}), "command_network_destination_denied"},
      {"multicast", "example.com", allow_all(), ips({"224.0.0.1"}), "command_network_destination_denied"},
      {"broadcast", "example.com", allow_all(), ips({"255.255.255.255"}), "command_network_destination_denied"},
      {"IPv6 loopback", "example.com", allow_all(), ips({"::1"}), "command_network_destination_denied"},
      {"IPv6 link-local", "example.com", allow_all(), ips({"fe80::1"}), "command_network_destination_denied"},
      {"IPv6 multicast", "example.com", allow_all(), ips({"ff02::1"}), "command_network_destination_denied"},
      {"own address", "example.com", allow_all(), ips({"192.0.2.7"}), "command_network_destination_denied"},
      {"own address mapped", "example.com", allow_all(), ips({"::ffff:192.0.2.7"}),
       "command_network_destination_denied"},
      {"mapped loopback", "example.com", allow_all(), ips({"::ffff:127.0.0.1"}), "command_network_destination_denied"},
      {"compatible loopback", "example.com", allow_all(), ips({"::127.0.0.1"}), "command_network_destination_denied"},
      {"NAT64 loopback", "example.com", allow_all(), ips({"64:ff9b::127.0.0.1"}),
       "command_network_destination_denied"},
      {"private answer to a name", "example.com", allow_all(), ips({"10.0.0.5"}), "command_network_destination_denied"},
      {"private answer even when the literal is open", "example.com", literal_open, ips({"10.0.0.5"}),
       "command_network_destination_denied"},
      {"mapped private answer", "example.com", allow_all(), ips({"::ffff:10.0.0.1"}),
       "command_network_destination_denied"},
      {"compatible private answer", "example.com", allow_all(), ips({"::10.0.0.1"}),
       "command_network_destination_denied"},
      {"NAT64 private answer", "example.com", allow_all(), ips({"64:ff9b::10.0.0.1"}),
       "command_network_destination_denied"},
      {"unique local answer", "example.com", allow_all(), ips({"fd00::1"}), "command_network_destination_denied"},
      {"private literal not opened", "10.0.0.5", allow_all(), ips({"10.0.0.5"}), "command_network_destination_denied"},
      {"private literal opened", "10.0.0.5", literal_open, ips({"10.0.0.5"}), "10.0.0.5"},
      {"private literal opened, answered mapped", "10.0.0.5", literal_open, ips({"::ffff:10.0.0.5"}), "10.0.0.5"},
      {"mapped private literal opened", "::ffff:a00:6", literal_open, ips({"::ffff:10.0.0.6"}), "10.0.0.6"},
      {"opened literal with another answer", "10.0.0.5", literal_open, ips({"10.0.0.5", "192.0.2.1"}),
       "command_network_destination_denied"},
      {"mapped loopback literal", "::ffff:7f00:1", allow_all(), ips({"::ffff:127.0.0.1"}),
       "command_network_destination_denied"},
      {"NAT64 private literal", "64:ff9b::a00:5", literal_open, ips({"64:ff9b::a00:5"}),
       "command_network_destination_denied"},
  };
  for (const auto& row : rows) {
    Answers answers(row.answers);
    auto pinned = PinnedDestination::prepare(row.host, 80, row.policy, kLocal, answers.resolver(), std::nullopt);
    if (row.pinned == nullptr) {
      ASSERT_TRUE(pinned) << row.name;
      EXPECT_EQ(pinned->addresses.size(), 64u) << row.name;
    } else if (std::string_view(row.pinned).starts_with("command_network_")) {
      EXPECT_EQ(pinned ? "pinned" : failure_code(pinned.error()), row.pinned) << row.name;
    } else {
      ASSERT_TRUE(pinned) << row.name << ": " << failure_code(pinned.error());
      EXPECT_EQ(texts(pinned->addresses), row.pinned) << row.name;
      EXPECT_EQ(pinned->host, row.host);
      EXPECT_EQ(pinned->port, 80);
    }
    EXPECT_EQ(answers.lookups, 1) << row.name;
  }
}

TEST(DestinationPin, RefusesBeforeResolving) {
  ManagedNetworkPolicy denying = allow_all();
  denying.destinations = {{.host = "10.0.0.1", .port = 80, .decision = NetworkDecision::deny}};
  ManagedNetworkPolicy invalid = allow_all();
  invalid.destinations = {{.host = "Upper.Example", .port = 80, .decision = NetworkDecision::allow}};
  ManagedNetworkPolicy asking = allow_all();
  asking.default_decision = NetworkDecision::ask;
  const struct {
    const char* name;
    const char* host;
    std::uint16_t port;
    ManagedNetworkPolicy policy;
    const char* code;
  } rows[] = {
      {"port 0", "example.com", 0, allow_all(), "command_network_request_invalid"},
      {"host not canonical", "Example.com", 80, allow_all(), "command_network_request_invalid"},
      {"host with a trailing dot", "example.com.", 80, allow_all(), "command_network_request_invalid"},
      {"IPv6 literal not canonical", "::FFFF:10.0.0.1", 80, allow_all(), "command_network_request_invalid"},
      {"invalid policy", "example.com", 80, invalid, "command_network_request_invalid"},
      {"denied", "10.0.0.1", 80, denying, "command_network_destination_denied"},
      // A rule about an IPv4 host holds for its IPv6 spellings.
      {"denied through its mapped spelling", "::ffff:a00:1", 80, denying, "command_network_destination_denied"},
      {"denied through its NAT64 spelling", "64:ff9b::a00:1", 80, denying, "command_network_destination_denied"},
  };
  for (const auto& row : rows) {
    Answers answers(ips({"192.0.2.1"}));
    auto pinned = PinnedDestination::prepare(row.host, row.port, row.policy, kLocal, answers.resolver(), std::nullopt);
    EXPECT_EQ(pinned ? "pinned" : failure_code(pinned.error()), row.code) << row.name;
    EXPECT_EQ(answers.lookups, 0) << row.name;
  }

  // The lookup's own failure comes back as it is; an ask decision is kept.
  Answers cancelled(ProxyFailure::cancelled);
  EXPECT_EQ(PinnedDestination::prepare("example.com", 80, allow_all(), kLocal, cancelled.resolver(), std::nullopt)
                .error(),
            ProxyFailure::cancelled);
  Answers fine(ips({"192.0.2.1"}));
  auto asked = PinnedDestination::prepare("example.com", 80, asking, kLocal, fine.resolver(), std::nullopt);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->decision, NetworkDecision::ask);
}

TEST(DestinationPin, RevalidationInsistsOnTheSameAddresses) {
  Answers first(ips({"198.51.100.1", "192.0.2.1"}));
  ManagedNetworkPolicy asking = allow_all();
  asking.default_decision = NetworkDecision::ask;
  auto pinned = PinnedDestination::prepare("example.com", 443, asking, kLocal, first.resolver(), std::nullopt);
  ASSERT_TRUE(pinned);
  ManagedNetworkPolicy denying = allow_all();
  denying.destinations = {{.host = "example.com", .port = 443, .decision = NetworkDecision::deny}};

  const struct {
    const char* name;
    std::vector<IpAddress> answers;
    ManagedNetworkPolicy policy;
    const char* code;
  } rows[] = {
      {"same addresses in another order, now allowed", ips({"192.0.2.1", "::ffff:198.51.100.1"}), allow_all(), "ok"},
      {"one address more", ips({"192.0.2.1", "198.51.100.1", "203.0.113.1"}), allow_all(),
       "command_network_destination_changed"},
      {"one address less", ips({"192.0.2.1"}), allow_all(), "command_network_destination_changed"},
      {"rebound to loopback", ips({"127.0.0.1", "198.51.100.1"}), allow_all(), "command_network_destination_denied"},
      {"denied meanwhile", ips({"192.0.2.1", "198.51.100.1"}), denying, "command_network_destination_denied"},
  };
  for (const auto& row : rows) {
    Answers again(row.answers);
    auto renewed = PinnedDestination::revalidate(*pinned, row.policy, kLocal, again.resolver(), std::nullopt);
    EXPECT_EQ(renewed ? "ok" : failure_code(renewed.error()), row.code) << row.name;
    if (renewed) {
      EXPECT_EQ(renewed->decision, NetworkDecision::allow);
      EXPECT_EQ(renewed->addresses, pinned->addresses);
    }
  }
}

TEST(DestinationPin, AskDestinationsNeedAPersonUnlessAGrantCoversThem) {
  using namespace network_policy::testing;
  network_policy::CommandPolicyRegistry registry;
  network_policy::TemporaryReachPrepare grant{
      .owner = owner(), .policy_revision = 1, .runtime_session_id = "runtime", .native_owner_revision = hex_id(7),
      .grant_id = hex_id(1), .request_digest = hex_id(1001), .paths = {},
      .destinations = {{.host = "granted.example", .port = 443, .decision = NetworkDecision::allow}}};
  ASSERT_TRUE(registry.prepare_reach(grant));
  auto target = target_at(1);
  target->dependencies_ = {hex_id(1)};
  auto lease = registry.register_target(target);
  ASSERT_TRUE(lease) << code_of(lease);

  auto pin = [](const char* host, NetworkDecision decision) {
    return PinnedDestination{host, ips({"192.0.2.1"}), 443, decision};
  };
  EXPECT_EQ(pin("other.example", NetworkDecision::allow).requires_confirmation(*lease, "https"), false);
  EXPECT_EQ(pin("other.example", NetworkDecision::ask).requires_confirmation(*lease, "https"), true);
  EXPECT_EQ(pin("granted.example", NetworkDecision::ask).requires_confirmation(*lease, std::nullopt), false);

  // Once the lease is gone its questions fail, and so does this one.
  ASSERT_TRUE(lease->retire());
  EXPECT_EQ(pin("other.example", NetworkDecision::ask).requires_confirmation(*lease, "https").error(),
            ProxyFailure::source_unavailable);
  EXPECT_EQ(pin("other.example", NetworkDecision::allow).requires_confirmation(*lease, "https"), false);
}

TEST(DestinationRules, ListsThisMachinesAddresses) {
  auto local = destination::local_addresses();
  ASSERT_TRUE(local) << failure_code(local.error());
  EXPECT_TRUE(std::ranges::is_sorted(*local, [](const IpAddress& a, const IpAddress& b) {
    return a.family != b.family ? a.family == IpAddress::Family::ipv4
                                : (a.family == IpAddress::Family::ipv4 ? a.ipv4 < b.ipv4 : a.ipv6 < b.ipv6);
  }));
  EXPECT_EQ(std::ranges::adjacent_find(*local), local->end());
}

}  // namespace
}  // namespace kelto::network_proxy
