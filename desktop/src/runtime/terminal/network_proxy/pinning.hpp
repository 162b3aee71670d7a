#pragma once

// The addresses one proxied connection may use. A requested host is
// resolved once, by the proxy itself, and every address of the answer is
// vetted: this machine's own addresses and addresses of no routable network
// are never reachable, private networks only when the command asked for
// that very private literal and its policy opens it. The connection then
// goes only to the pinned addresses and never resolves the name again; a
// later step that needs the destination again prepares it anew and insists
// on the same addresses, so a name that changes its answer meanwhile (DNS
// rebinding) cannot move the connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_browser_contract/network_policy.hpp"
#include "runtime/terminal/network_controls/network_controls.hpp"
#include "runtime/terminal/network_proxy/proxy_failure.hpp"

namespace kelto::network_policy {
class CommandPolicyLease;
}

namespace kelto::network_proxy {

using network_policy::IpAddress;
using PinDeadline = std::optional<std::chrono::steady_clock::time_point>;

// How a connection owner resolves a host name for pinning: the addresses of
// one lookup, or the lookup's failure, which pinning hands on unchanged.
using ResolveName =
    std::function<ProxyResult<std::vector<IpAddress>>(std::string_view host, PinDeadline deadline)>;

inline constexpr std::size_t kPinnedAddressLimit = 64;
inline constexpr std::size_t kInterfaceEntryLimit = 1024;

struct PinnedDestination {
  std::string host;  // canonical
  // 1 to 64 vetted addresses: IPv4-mapped ones written as IPv4, IPv4 before
  // IPv6, then by their bytes, no duplicates.
  std::vector<IpAddress> addresses;
  std::uint16_t port = 0;  // never 0
  network_controls::NetworkDecision decision = network_controls::NetworkDecision::allow;  // allow or ask

  [[nodiscard]] PinnedDestination clone() const { return *this; }

  // Pins a requested host and port under the command's current policy.
  // `local` is this machine's interface addresses (`destination::local_addresses`).
  // "command_network_request_invalid" for an invalid policy, port 0 or a host
  // not in canonical form; "command_network_destination_denied" when the
  // policy denies it or any answer may not be reached;
  // "command_network_resolution_unavailable" for no or more than 64
  // answers; a failure of `resolve` as it came.
  [[nodiscard]] static ProxyResult<PinnedDestination> prepare(std::string_view host, std::uint16_t port,
                                                              const network_controls::ManagedNetworkPolicy& policy,
                                                              std::span<const IpAddress> local,
                                                              const ResolveName& resolve, PinDeadline deadline);

  // Prepares the same host and port again: the new pin (with the decision of
  // now) when it has exactly the old addresses, else
  // "command_network_destination_changed" or the failure of `prepare`.
  [[nodiscard]] static ProxyResult<PinnedDestination> revalidate(
      const PinnedDestination& pinned, const network_controls::ManagedNetworkPolicy& policy,
      std::span<const IpAddress> local, const ResolveName& resolve, PinDeadline deadline);

  // Whether a person must still decide about an "ask" destination: not when
  // a temporary reach grant names it or the task policy lets it through for
  // `protocol` ("http", "https", or none for a raw tunnel). The lease's
  // failures come back as they are.
  [[nodiscard]] ProxyResult<bool> requires_confirmation(const network_policy::CommandPolicyLease& lease,
                                                        std::optional<std::string_view> protocol) const;

  friend bool operator==(const PinnedDestination&, const PinnedDestination&) = default;
};

namespace destination {

// The IPv4 address whose rules judge an address: an IPv4 address itself, or
// the IPv4 address an IPv6 address carries where a dual-stack socket or a
// translator reaches that IPv4 host through it (IPv4-mapped,
// IPv4-compatible, NAT64 well-known prefix). Nothing for other IPv6.
[[nodiscard]] std::optional<std::uint32_t> ipv4_rules(const IpAddress& address);

// An address in 10/8, 172.16/12, 192.168/16 or fc00::/7, also when it is
// written as an IPv6 address carrying one of the IPv4 ranges.
[[nodiscard]] bool private_address(const IpAddress& address);

// Whether an address may never be reached: unspecified, loopback,
// link-local, multicast, reserved and broadcast ranges, and this machine's
// own interface addresses, IPv4 ones also in their IPv6 spellings.
[[nodiscard]] bool prohibited_address(const IpAddress& address, std::span<const IpAddress> local);

// This machine's interface addresses, sorted and without duplicates;
// "command_network_resolution_unavailable" when they cannot be listed or
// there are none, "command_network_capacity_unavailable" past 1024 entries.
[[nodiscard]] ProxyResult<std::vector<IpAddress>> local_addresses();

}  // namespace destination

}  // namespace kelto::network_proxy
