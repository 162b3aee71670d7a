#include "runtime/terminal/network_proxy/pinning.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "runtime/terminal/network_policy/registry.hpp"
#include "runtime/terminal/network_proxy/dns_worker.hpp"

namespace kelto::network_proxy {

namespace {

using network_controls::NetworkDecision;
using Family = IpAddress::Family;

bool private_ipv4(std::uint32_t v4) {
  return (v4 >> 24) == 10 || (v4 >> 20) == ((172u << 4) | 1u) || (v4 >> 16) == ((192u << 8) | 168u);
}

bool prohibited_ipv4(std::uint32_t v4) {
  const std::uint32_t first = v4 >> 24;
  return first == 0 || first == 127 || first >= 224 || (v4 >> 16) == ((169u << 8) | 254u);
}

bool ipv4_mapped(const IpAddress& address) {
  const auto& g = address.ipv6;
  return address.family == Family::ipv6 && g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 &&
         g[5] == 0xffff;
}

// An IPv4-mapped address as the IPv4 address a socket reaches with it.
IpAddress unmapped(const IpAddress& address) {
  if (!ipv4_mapped(address)) return address;
  IpAddress v4;
  v4.ipv4 = (std::uint32_t{address.ipv6[6]} << 16) | address.ipv6[7];
  return v4;
}

IpAddress from_sockaddr(const sockaddr_in& address) {
  IpAddress ip;
  ip.ipv4 = ntohl(address.sin_addr.s_addr);
  return ip;
}

IpAddress from_sockaddr(const sockaddr_in6& address) {
  IpAddress ip;
  ip.family = Family::ipv6;
  for (std::size_t i = 0; i < 8; ++i) {
    ip.ipv6[i] = static_cast<std::uint16_t>((address.sin6_addr.s6_addr[2 * i] << 8) |
                                            address.sin6_addr.s6_addr[2 * i + 1]);
  }
  return ip;
}

void sort_unique(std::vector<IpAddress>& addresses) {
  std::ranges::sort(addresses, dns::address_less);
  auto [first, last] = std::ranges::unique(addresses);
  addresses.erase(first, last);
}

}  // namespace

namespace destination {

std::optional<std::uint32_t> ipv4_rules(const IpAddress& address) {
  if (address.family == Family::ipv4) return address.ipv4;
  return network_policy::embedded_ipv4(address);
}

bool private_address(const IpAddress& address) {
  if (auto v4 = ipv4_rules(address)) return private_ipv4(*v4);
  return (address.ipv6[0] & 0xfe00) == 0xfc00;
}

bool prohibited_address(const IpAddress& address, std::span<const IpAddress> local) {
  // An IPv6 spelling of an IPv4 address reaches the IPv4 host (a dual-stack
  // socket connects ::ffff:127.0.0.1 to the loopback), so it is judged by
  // the IPv4 rules and compared with the IPv4 interface addresses.
  if (auto v4 = ipv4_rules(address)) {
    if (prohibited_ipv4(*v4)) return true;
    return std::ranges::any_of(local, [&](const IpAddress& own) {
      return own == address || ipv4_rules(own) == v4;
    });
  }
  const auto& g = address.ipv6;
  const bool unspecified_or_loopback = std::ranges::all_of(std::span(g).first(7), [](auto group) { return group == 0; }) &&
                                       g[7] <= 1;
  if (unspecified_or_loopback) return true;
  if ((g[0] & 0xff00) == 0xff00) return true;  // multicast
  if ((g[0] & 0xffc0) == 0xfe80) return true;  // link-local
  return std::ranges::find(local, address) != local.end();
}

ProxyResult<std::vector<IpAddress>> local_addresses() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return refuse(ProxyFailure::resolution_unavailable);
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
  std::vector<IpAddress> addresses;
  std::size_t entries = 0;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (++entries > kInterfaceEntryLimit) return refuse(ProxyFailure::capacity_unavailable);
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      addresses.push_back(from_sockaddr(*reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)));
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      addresses.push_back(from_sockaddr(*reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)));
    }
  }
  sort_unique(addresses);
  if (addresses.empty()) return refuse(ProxyFailure::resolution_unavailable);
  return addresses;
}

}  // namespace destination

ProxyResult<PinnedDestination> PinnedDestination::prepare(std::string_view host, std::uint16_t port,
                                                          const network_controls::ManagedNetworkPolicy& policy,
                                                          std::span<const IpAddress> local,
                                                          const ResolveName& resolve, PinDeadline deadline) {
  if (!network_controls::validate(policy) || port == 0) return refuse(ProxyFailure::request_invalid);
  auto canonical = network_policy::canonical_host(host);
  if (!canonical || *canonical != host) return refuse(ProxyFailure::request_invalid);
  const NetworkDecision decision = network_controls::decision(policy, host, port);
  if (decision == NetworkDecision::deny) return refuse(ProxyFailure::destination_denied);

  auto resolved = resolve(host, deadline);
  if (!resolved) return refuse(resolved.error());
  if (resolved->empty() || resolved->size() > kPinnedAddressLimit) {
    return refuse(ProxyFailure::resolution_unavailable);
  }

  std::optional<IpAddress> allowed_literal;
  if (auto literal = network_policy::parse_address(host);
      literal && destination::private_address(*literal) &&
      network_controls::allows_private_literal(policy, host, port)) {
    allowed_literal = unmapped(*literal);
  }

  std::vector<IpAddress> addresses;
  addresses.reserve(resolved->size());
  for (const IpAddress& answer : *resolved) {
    const IpAddress address = unmapped(answer);
    if (destination::prohibited_address(address, local)) return refuse(ProxyFailure::destination_denied);
    if (allowed_literal ? address != *allowed_literal : destination::private_address(address)) {
      return refuse(ProxyFailure::destination_denied);
    }
    addresses.push_back(address);
  }
  sort_unique(addresses);
  return PinnedDestination{std::string(host), std::move(addresses), port, decision};
}

ProxyResult<PinnedDestination> PinnedDestination::revalidate(const PinnedDestination& pinned,
                                                             const network_controls::ManagedNetworkPolicy& policy,
                                                             std::span<const IpAddress> local,
                                                             const ResolveName& resolve, PinDeadline deadline) {
  auto again = prepare(pinned.host, pinned.port, policy, local, resolve, deadline);
  if (!again) return again;
  if (again->addresses != pinned.addresses) return refuse(ProxyFailure::destination_changed);
  return again;
}

ProxyResult<bool> PinnedDestination::requires_confirmation(const network_policy::CommandPolicyLease& lease,
                                                           std::optional<std::string_view> protocol) const {
  if (decision != NetworkDecision::ask) return false;
  auto temporary = lease.temporary_destination_allowed(host, port);
  if (!temporary) return refuse(temporary.error());
  if (*temporary) return false;
  auto task = lease.task_destination_allowed(host, port, protocol);
  if (!task) return refuse(task.error());
  return !*task;
}

}  // namespace kelto::network_proxy
