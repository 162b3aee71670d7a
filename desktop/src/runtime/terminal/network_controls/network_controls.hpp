#pragma once

// The managed network policy of an agent command: which destinations its
// proxy may reach (allow), must hold for a person's decision (ask) or must
// refuse (deny). The policy arrives as a control-channel record; every
// consumer validates it before relying on it. The questions are pure
// functions of the policy, so connection threads may share one policy.

#include <cstdint>
#include <string_view>

#include "kelto_core/result.hpp"
#include "runtime/channel/families/local_tools/network_records.hpp"

namespace kelto::network_controls {

using runtime_control::ManagedNetworkPolicy;
using runtime_control::NetworkDecision;
using runtime_control::NetworkDestinationRule;
using runtime_control::NetworkRequestRule;
using runtime_control::RequestMode;

// The one code every violated limit of a policy or request rule gives.
inline constexpr std::string_view kRequestInvalid = "terminal_request_invalid";

inline constexpr std::size_t kMaxConjuncts = 2;
inline constexpr std::size_t kMaxDestinations = 128;
inline constexpr std::size_t kMaxRequestRules = 64;
inline constexpr std::size_t kMaxRequestRulesBytes = 65536;

// Success, or "terminal_request_invalid" at the first violated limit: at
// most two conjuncts without conjuncts of their own (each validated), the
// list sizes, destination rules with a port, a host already in canonical
// pattern spelling, a private address only for an allowed or asked private
// IP literal, no host and port twice, and request rules that compile, are
// not repeated and together stay within 64 KiB of compact JSON.
[[nodiscard]] Status validate(const ManagedNetworkPolicy& policy);

// The decision for a canonical host and port: the strictest of the covering
// rules of the policy (its default when none covers) and of every conjunct.
// A host that is an IPv6 address carrying an IPv4 address is judged by the
// strictest of the decisions for both texts, so a rule about an IPv4 host
// also holds for its IPv4-mapped, IPv4-compatible and NAT64 spellings.
// Never fails, also for a policy that was never validated.
[[nodiscard]] NetworkDecision decision(const ManagedNetworkPolicy& policy, std::string_view host,
                                       std::uint16_t port);

// Whether the policy, and every conjunct, opens exactly this private
// address literal on this port with a private-address rule that is not deny.
[[nodiscard]] bool allows_private_literal(const ManagedNetworkPolicy& policy, std::string_view literal,
                                          std::uint16_t port);

// Whether a canonical IP address text lies in a range a private-address
// rule may open: 10/8, 172.16/12, 192.168/16, fc00::/7, or an IPv4-mapped
// address of one of the IPv4 ranges.
[[nodiscard]] bool private_literal(std::string_view literal);

}  // namespace kelto::network_controls
