#include "runtime/terminal/network_policy/shared_policy.hpp"

#include <algorithm>
#include <tuple>

#include "kelto_browser_contract/network_policy.hpp"
#include "runtime/terminal/network_policy/registry.hpp"
#include "runtime/terminal/network_policy/registry_state.hpp"

namespace kelto::network_policy {

using detail::lock_any;
using detail::lock_open;
using detail::SharedScopeState;
using detail::State;

namespace {

auto tie(const SharedDestinationRule& rule) { return std::tie(rule.scheme, rule.host, rule.port, rule.match_kind); }

}  // namespace

bool same_rules(const SharedDestinationPolicy& a, const SharedDestinationPolicy& b) {
  return std::ranges::equal(a.rules, b.rules, [](const auto& x, const auto& y) { return tie(x) == tie(y); });
}

PolicyStatus validate_shared(const SharedDestinationPolicy& policy) {
  if (policy.revision == 0 || policy.rules.size() > kMaxSharedRules) return refuse(CommandPolicyError::request_invalid);
  for (std::size_t i = 0; i < policy.rules.size(); ++i) {
    const auto& rule = policy.rules[i];
    std::optional<std::string> canonical;
    if (rule.match_kind == "host_pattern") {
      canonical = kelto::network_policy::canonical_pattern(rule.host);
    } else if (rule.match_kind == "origin") {
      canonical = kelto::network_policy::canonical_host(rule.host);
    } else {
      return refuse(CommandPolicyError::request_invalid);
    }
    if ((rule.scheme != "http" && rule.scheme != "https") || rule.port == 0 || canonical != rule.host) {
      return refuse(CommandPolicyError::request_invalid);
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (tie(policy.rules[j]) == tie(rule)) return refuse(CommandPolicyError::request_invalid);
    }
  }
  return {};
}

network_proxy::ProxyStatus check_shared(const SharedDestinationPolicy& policy, std::string_view host,
                                        std::uint16_t port, std::optional<std::string_view> scheme) {
  for (const auto& rule : policy.rules) {
    if (rule.port != port || !kelto::network_policy::matches_pattern(rule.host, host)) continue;
    if (!scheme) return network_proxy::refuse(ProxyFailure::shared_protocol_unconfirmed);
    if (rule.scheme == *scheme) return network_proxy::refuse(ProxyFailure::destination_denied);
  }
  return {};
}

PolicyResult<PolicyFreezeTicket> CommandPolicyRegistry::freeze_shared(const CommandNetworkOwner& owner,
                                                                      const SharedDestinationPolicy& policy,
                                                                      std::string_view transition_id,
                                                                      bool reuse) const {
  KELTO_TRY(validate_shared(policy));
  const auto key = KELTO_TRY(scope(owner));
  if (!ticket_text(transition_id)) return refuse(CommandPolicyError::request_invalid);
  PolicyFreezeTicket ticket;
  RegistrationList selected;
  {
    auto locked = KELTO_TRY(lock_open(*core_));
    State& state = *locked;
    auto it = state.shared.find(key.tenant_id);
    if (it == state.shared.end()) {
      if (state.shared.size() >= kMaxTenants) return refuse(CommandPolicyError::capacity_reached);
      it = state.shared.emplace(key.tenant_id, SharedScopeState{policy, std::nullopt, std::nullopt}).first;
    }
    SharedScopeState& shared = it->second;
    if (policy.revision < shared.policy.revision ||
        (policy.revision == shared.policy.revision && !same_rules(policy, shared.policy))) {
      return refuse(CommandPolicyError::revision_changed);
    }
    if (!shared.phase) {
      auto fresh = KELTO_TRY(fresh_ticket());
      shared.policy = policy;
      shared.phase = detail::Phase{std::string(transition_id), SecretString::take(fresh), 0};
      shared.phase_owner = owner;
    } else if (!reuse && !(shared.phase->transition_id == transition_id && shared.phase_owner == owner)) {
      return refuse(CommandPolicyError::transition_busy);
    }
    if (!shared.phase_owner) return refuse(CommandPolicyError::retirement_unconfirmed);
    ticket = PolicyFreezeTicket{*shared.phase_owner, shared.policy.revision, shared.phase->transition_id,
                                shared.phase->ticket};
    for (const auto& [id, registration] : state.registrations) {
      if (registration->scope.tenant_id != key.tenant_id) continue;
      registration->mark_retired();
      selected.push_back(registration);
    }
  }
  KELTO_TRY(detail::retire_and_remove(*core_, selected));
  return ticket;
}

PolicyStatus CommandPolicyRegistry::confirm_shared_retirement(const PolicyFreezeTicket& ticket) const {
  const auto key = KELTO_TRY(scope(ticket.owner));
  auto locked = KELTO_TRY(lock_open(*core_));
  auto it = locked->shared.find(key.tenant_id);
  if (it == locked->shared.end() || !it->second.phase || it->second.phase->transition_id != ticket.transition_id ||
      !(it->second.phase->ticket == ticket.ticket) || it->second.policy.revision != ticket.prior_revision ||
      it->second.phase_owner != ticket.owner) {
    return refuse(CommandPolicyError::retirement_unconfirmed);
  }
  it->second.phase->state = 1;
  return {};
}

PolicyStatus CommandPolicyRegistry::finish_shared(const PolicyFreezeTicket& ticket,
                                                  const SharedDestinationPolicy& policy) const {
  KELTO_TRY(validate_shared(policy));
  const auto key = KELTO_TRY(scope(ticket.owner));
  auto locked = KELTO_TRY(lock_open(*core_));
  auto it = locked->shared.find(key.tenant_id);
  if (it == locked->shared.end()) return refuse(CommandPolicyError::retirement_unconfirmed);
  SharedScopeState& shared = it->second;
  if (policy.revision < ticket.prior_revision || ticket.prior_revision != shared.policy.revision ||
      (policy.revision == shared.policy.revision && !same_rules(policy, shared.policy))) {
    return refuse(CommandPolicyError::revision_changed);
  }
  if (!shared.phase || shared.phase->state != 1 || shared.phase->transition_id != ticket.transition_id ||
      !(shared.phase->ticket == ticket.ticket) || shared.phase_owner != ticket.owner) {
    return refuse(CommandPolicyError::retirement_unconfirmed);
  }
  shared.policy = policy;
  shared.phase.reset();
  shared.phase_owner.reset();
  return {};
}

PolicyStatus CommandPolicyRegistry::shared_admission(const CommandNetworkOwner& owner, bool managed) const {
  const auto key = KELTO_TRY(scope(owner));
  auto locked = KELTO_TRY(lock_open(*core_));
  if (auto own = locked->scopes.find(key); own != locked->scopes.end() && own->second.phase) {
    return refuse(CommandPolicyError::transition_busy);
  }
  auto it = locked->shared.find(key.tenant_id);
  if (it == locked->shared.end()) return {};
  if (it->second.phase) return refuse(CommandPolicyError::transition_busy);
  if (managed || it->second.policy.rules.empty()) return {};
  return refuse(CommandPolicyError::retirement_unconfirmed);
}

PolicyResult<bool> CommandPolicyRegistry::sync_shared_in_place(const CommandNetworkOwner& owner,
                                                               const SharedDestinationPolicy& policy,
                                                               bool reconciled) const {
  KELTO_TRY(validate_shared(policy));
  const auto key = KELTO_TRY(scope(owner));
  auto locked = KELTO_TRY(lock_open(*core_));
  State& state = *locked;
  auto it = state.shared.find(key.tenant_id);
  if (it == state.shared.end()) {
    if (!policy.rules.empty()) return false;
    if (state.shared.size() >= kMaxTenants) return refuse(CommandPolicyError::capacity_reached);
    state.shared.emplace(key.tenant_id, SharedScopeState{policy, std::nullopt, std::nullopt});
    return true;
  }
  SharedScopeState& shared = it->second;
  if (policy.revision < shared.policy.revision) return refuse(CommandPolicyError::revision_changed);
  if (shared.phase) {
    if (reconciled) return false;
    return refuse(CommandPolicyError::transition_busy);
  }
  if (!same_rules(policy, shared.policy)) return false;
  shared.policy.revision = policy.revision;
  return true;
}

network_proxy::ProxyStatus CommandPolicyLease::shared_destination(std::string_view host, std::uint16_t port,
                                                                  std::optional<std::string_view> scheme) const {
  const auto cancelled = network_proxy::refuse(ProxyFailure::cancelled);
  auto core = registry_.lock();
  if (!core || !registration_) return cancelled;
  auto locked = lock_open(*core);
  if (!locked || registration_->is_retired()) return cancelled;
  const State& state = **locked;
  if (auto it = state.shared.find(registration_->scope.tenant_id); it != state.shared.end()) {
    if (it->second.phase) return cancelled;
    if (auto allowed = check_shared(it->second.policy, host, port, scheme); !allowed) return allowed;
  }
  if (!detail::task_current(state, *registration_)) return cancelled;
  if (const auto* task = detail::member_task(state, registration_->scope, registration_->run_id)) {
    if (scheme != std::optional<std::string_view>("https")) {
      return network_proxy::refuse(ProxyFailure::shared_protocol_unconfirmed);
    }
    return task->restriction->check(host, port, true);
  }
  return {};
}

}  // namespace kelto::network_policy
