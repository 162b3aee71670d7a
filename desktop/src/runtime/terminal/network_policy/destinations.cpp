#include "runtime/terminal/network_policy/destinations.hpp"

#include <utility>

#include "runtime/terminal/network_controls/network_controls.hpp"

namespace kelto::network_policy {

DestinationState DestinationState::make(std::uint64_t revision, std::optional<ManagedNetworkPolicy> policy) {
  DestinationState state;
  state.policy = std::move(policy);
  state.compatible.insert(revision);
  return state;
}

bool DestinationState::compatible_revisions(const std::set<std::uint64_t>& set, std::uint64_t a, std::uint64_t b) {
  return a == b || (set.contains(a) && set.contains(b));
}

PolicyStatus DestinationState::accept_admission(const ManagedNetworkPolicy& admission_policy) {
  if (pending) return refuse(CommandPolicyError::transition_busy);
  if (!policy) {
    policy = admission_policy;
    return {};
  }
  if (*policy != admission_policy) return refuse(CommandPolicyError::revision_changed);
  return {};
}

PolicyStatus amend_exact_destination(ManagedNetworkPolicy& policy, std::string_view host, std::uint16_t port,
                                     NetworkDecision decision) {
  if (network_controls::decision(policy, host, port) == NetworkDecision::deny) {
    return refuse(CommandPolicyError::request_invalid);
  }
  bool found = false;
  for (auto& rule : policy.destinations) {
    if (rule.host != host || rule.port != port) continue;
    rule.decision = decision;
    if (decision == NetworkDecision::deny) rule.private_address = false;
    found = true;
    break;
  }
  if (!found) {
    policy.destinations.push_back({.host = std::string(host), .port = port, .decision = decision,
                                   .private_address = false});
  }
  for (auto& conjunct : policy.conjuncts) {
    if (auto amended = amend_exact_destination(conjunct, host, port, decision); !amended) return amended;
  }
  return {};
}

}  // namespace kelto::network_policy
