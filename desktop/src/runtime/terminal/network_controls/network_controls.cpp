#include "runtime/terminal/network_controls/network_controls.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "kelto_browser_contract/network_policy.hpp"
#include "runtime/terminal/network_controls/requests.hpp"

namespace kelto::network_controls {

namespace {

NetworkDecision stricter(NetworkDecision a, NetworkDecision b) { return std::max(a, b); }

bool private_ipv4(std::uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
}

Status destination_rules_valid(const ManagedNetworkPolicy& policy) {
  std::set<std::pair<std::string_view, std::uint16_t>> seen;
  for (const auto& rule : policy.destinations) {
    if (rule.port == 0) return fail(kRequestInvalid);
    auto canonical = network_policy::canonical_pattern(rule.host);
    if (!canonical || *canonical != rule.host) return fail(kRequestInvalid);
    if (rule.private_address && (rule.decision == NetworkDecision::deny || !private_literal(rule.host))) {
      return fail(kRequestInvalid);
    }
    if (!seen.emplace(rule.host, rule.port).second) return fail(kRequestInvalid);
  }
  return ok();
}

Status request_rules_valid(const ManagedNetworkPolicy& policy) {
  std::set<std::string> seen;
  std::size_t total = 0;
  for (const auto& rule : policy.request_rules) {
    KELTO_TRY_STATUS(requests::compile(rule));
    std::string text = requests::rule_json(rule);
    total += text.size();
    if (total > kMaxRequestRulesBytes) return fail(kRequestInvalid);
    if (!seen.insert(std::move(text)).second) return fail(kRequestInvalid);
  }
  return ok();
}

// The decision of the policy's own rules and default, then its conjuncts.
NetworkDecision decision_for_text(const ManagedNetworkPolicy& policy, std::string_view host, std::uint16_t port) {
  std::optional<NetworkDecision> result;
  for (const auto& rule : policy.destinations) {
    if (rule.port != port || !network_policy::matches_pattern(rule.host, host)) continue;
    switch (rule.decision) {
      case NetworkDecision::deny: return NetworkDecision::deny;
      case NetworkDecision::ask: result = NetworkDecision::ask; break;
      case NetworkDecision::allow:
        if (!result) result = NetworkDecision::allow;
        break;
    }
  }
  NetworkDecision outcome = result.value_or(policy.default_decision);
  if (outcome == NetworkDecision::deny) return outcome;
  for (const auto& conjunct : policy.conjuncts) {
    outcome = stricter(outcome, decision_for_text(conjunct, host, port));
    if (outcome == NetworkDecision::deny) return outcome;
  }
  return outcome;
}

}  // namespace

bool private_literal(std::string_view literal) {
  auto address = network_policy::parse_address(literal);
  if (!address) return false;
  if (address->family == network_policy::IpAddress::Family::ipv4) return private_ipv4(address->ipv4);
  const auto& g = address->ipv6;
  if ((g[0] & 0xfe00) == 0xfc00) return true;
  const bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
  return mapped && private_ipv4((std::uint32_t{g[6]} << 16) | g[7]);
}

Status validate(const ManagedNetworkPolicy& policy) {
  if (policy.conjuncts.size() > kMaxConjuncts) return fail(kRequestInvalid);
  for (const auto& conjunct : policy.conjuncts) {
    if (!conjunct.conjuncts.empty()) return fail(kRequestInvalid);
  }
  for (const auto& conjunct : policy.conjuncts) KELTO_TRY_STATUS(validate(conjunct));
  if (policy.destinations.size() > kMaxDestinations || policy.request_rules.size() > kMaxRequestRules) {
    return fail(kRequestInvalid);
  }
  KELTO_TRY_STATUS(destination_rules_valid(policy));
  return request_rules_valid(policy);
}

NetworkDecision decision(const ManagedNetworkPolicy& policy, std::string_view host, std::uint16_t port) {
  NetworkDecision outcome = decision_for_text(policy, host, port);
  if (outcome == NetworkDecision::deny) return outcome;
  // A dual-stack socket reaches the IPv4 host through these spellings.
  if (auto address = network_policy::parse_address(host)) {
    if (auto v4 = network_policy::embedded_ipv4(*address)) {
      network_policy::IpAddress inner;
      inner.ipv4 = *v4;
      outcome = stricter(outcome, decision_for_text(policy, network_policy::canonical_address(inner), port));
    }
  }
  return outcome;
}

bool allows_private_literal(const ManagedNetworkPolicy& policy, std::string_view literal, std::uint16_t port) {
  const bool opened = std::ranges::any_of(policy.destinations, [&](const NetworkDestinationRule& rule) {
    return rule.private_address && rule.host == literal && rule.port == port &&
           rule.decision != NetworkDecision::deny;
  });
  if (!opened) return false;
  return std::ranges::all_of(policy.conjuncts, [&](const ManagedNetworkPolicy& conjunct) {
    return allows_private_literal(conjunct, literal, port);
  });
}

}  // namespace kelto::network_controls
