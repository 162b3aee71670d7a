#pragma once

// The shared destination policy of a tenant: destinations (scheme, host or
// host pattern, port) that every command proxy of the tenant refuses.

#include <cstdint>
#include <optional>
#include <string_view>

#include "runtime/channel/families/local_tools/network_records.hpp"
#include "runtime/terminal/network_policy/policy_error.hpp"
#include "runtime/terminal/network_proxy/proxy_failure.hpp"

namespace kelto::network_policy {

using runtime_control::SharedDestinationPolicy;
using runtime_control::SharedDestinationRule;

inline constexpr std::size_t kMaxSharedRules = 500;
inline constexpr std::size_t kMaxTenants = 64;

// A revision other than 0, at most 500 rules, each with scheme "http" or
// "https", a port, a host already in the canonical spelling of its match
// kind ("origin": a host, "host_pattern": a pattern), and no rule twice.
[[nodiscard]] PolicyStatus validate_shared(const SharedDestinationPolicy& policy);

// The first rule on this port whose pattern matches the host refuses: with
// a known scheme only a rule of that scheme, with "command_network_
// destination_denied"; a raw tunnel (no scheme) with "shared_destination_
// protocol_unconfirmed", since the protocol it carries is unknown.
[[nodiscard]] network_proxy::ProxyStatus check_shared(const SharedDestinationPolicy& policy, std::string_view host,
                                                      std::uint16_t port, std::optional<std::string_view> scheme);

[[nodiscard]] bool same_rules(const SharedDestinationPolicy& a, const SharedDestinationPolicy& b);

}  // namespace kelto::network_policy
