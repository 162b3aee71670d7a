// Temporary reach grants: exact destinations and file paths that widen what
// the commands of one scope may do, for as long as the grant is active.

#include <algorithm>

#include "kelto_browser_contract/network_policy.hpp"
#include "runtime/terminal/network_policy/registry.hpp"
#include "runtime/terminal/network_policy/registry_state.hpp"

namespace kelto::network_policy {

using detail::lock_any;
using detail::lock_open;
using detail::ReachState;
using detail::State;

namespace {

constexpr std::size_t kMaxGrantEntries = 32;

PolicyResult<std::vector<std::pair<std::string, std::uint16_t>>> grant_destinations(
    const std::vector<runtime_control::NetworkDestinationRule>& rules) {
  std::vector<std::pair<std::string, std::uint16_t>> out;
  for (const auto& rule : rules) {
    const auto canonical = kelto::network_policy::canonical_host(rule.host);
    if (rule.port == 0 || rule.private_address || rule.decision != NetworkDecision::allow ||
        rule.host.find('*') != std::string::npos || !canonical || *canonical != rule.host) {
      return refuse(CommandPolicyError::request_invalid);
    }
    out.emplace_back(rule.host, rule.port);
  }
  return out;
}

// The scope of a grant question: open, present, without a transition and at
// the revision asked.
PolicyResult<detail::ScopeState*> current_scope(State& state, const PolicyScope& key, std::uint64_t revision) {
  auto it = state.scopes.find(key);
  if (state.closed || it == state.scopes.end() || it->second.phase || it->second.policy_revision != revision) {
    return refuse(CommandPolicyError::retirement_unconfirmed);
  }
  return &it->second;
}

}  // namespace

namespace detail {

PolicyResult<std::vector<std::string>> active_paths(const std::map<std::string, ReachState>& reach,
                                                    std::span<const std::string> ids) {
  KELTO_TRY(reach::valid_ids(ids));
  std::vector<std::string> paths;
  for (const auto& id : ids) {
    auto it = reach.find(id);
    if (it == reach.end() || !it->second.active) return refuse(CommandPolicyError::retirement_unconfirmed);
    if (!it->second.controls) continue;
    if (!it->second.controls->still_bound()) return refuse(CommandPolicyError::retirement_unconfirmed);
    for (const auto& entry : it->second.controls->entries()) {
      if (entry.access == PathAccess::write) paths.push_back(entry.path);
    }
  }
  std::ranges::sort(paths);
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

}  // namespace detail

PolicyStatus CommandPolicyRegistry::prepare_reach(const TemporaryReachPrepare& request) const {
  if (!ticket_text(request.grant_id) || !ticket_text(request.request_digest)) {
    return refuse(CommandPolicyError::request_invalid);
  }
  if ((request.paths.empty() && request.destinations.empty()) || request.destinations.size() > kMaxGrantEntries ||
      request.paths.size() > kMaxGrantEntries) {
    return refuse(CommandPolicyError::request_invalid);
  }
  auto destinations = KELTO_TRY(grant_destinations(request.destinations));
  for (const auto& rule : request.paths) {
    if (rule.access == PathAccess::none) return refuse(CommandPolicyError::request_invalid);
  }
  std::optional<AttestedFileAccess> controls;
  if (!request.paths.empty()) {
    controls = AttestedFileAccess::attest(request.paths);
    if (!controls) return refuse(CommandPolicyError::retirement_unconfirmed);
  }
  KELTO_TRY(admit_owner_revision(request.owner, request.policy_revision));
  const auto key = KELTO_TRY(scope(request.owner));
  auto locked = KELTO_TRY(lock_open(*core_));
  auto it = locked->scopes.find(key);
  if (it == locked->scopes.end()) return refuse(CommandPolicyError::retirement_unconfirmed);
  auto& scope_state = it->second;
  if (scope_state.phase || scope_state.policy_revision != request.policy_revision) {
    return refuse(CommandPolicyError::transition_busy);
  }
  if (auto existing = scope_state.reach.find(request.grant_id); existing != scope_state.reach.end()) {
    const ReachState& grant = existing->second;
    if (grant.active && grant.request_digest == request.request_digest && grant.controls == controls &&
        grant.destinations == destinations) {
      return {};
    }
    return refuse(CommandPolicyError::retirement_unconfirmed);
  }
  if (scope_state.reach.size() >= detail::kMaxReachGrants) return refuse(CommandPolicyError::capacity_reached);
  scope_state.reach.emplace(request.grant_id, ReachState{std::move(destinations), request.request_digest,
                                                         std::move(controls), true});
  return {};
}

PolicyStatus CommandPolicyRegistry::revoke_reach(const CommandNetworkOwner& owner, std::uint64_t revision,
                                                 const std::vector<std::string>& grant_ids) const {
  if (grant_ids.empty()) return refuse(CommandPolicyError::request_invalid);
  KELTO_TRY(reach::valid_ids(grant_ids));
  const auto key = KELTO_TRY(scope(owner));
  RegistrationList dependents;
  {
    auto locked = KELTO_TRY(lock_open(*core_));
    State& state = *locked;
    auto it = KELTO_TRY(detail::scope_or_new(state, key, revision));
    auto& scope_state = it->second;
    if (scope_state.policy_revision < revision) return refuse(CommandPolicyError::revision_changed);
    const auto unknown = std::ranges::count_if(grant_ids, [&](const std::string& id) {
      return !scope_state.reach.contains(id);
    });
    if (scope_state.reach.size() + static_cast<std::size_t>(unknown) > detail::kMaxReachGrants) {
      return refuse(CommandPolicyError::capacity_reached);
    }
    // An id revoked before it was granted stays recorded, so a late
    // preparation of it cannot bring it to life.
    for (const auto& id : grant_ids) scope_state.reach[id].active = false;
    for (const auto& [id, registration] : state.registrations) {
      if (registration->scope != key) continue;
      const bool depends = std::ranges::any_of(registration->reach_dependencies, [&](const std::string& dependency) {
        return std::ranges::find(grant_ids, dependency) != grant_ids.end();
      });
      if (!depends) continue;
      registration->mark_retired();
      dependents.push_back(registration);
    }
  }
  return detail::retire_and_remove(*core_, dependents);
}

PolicyResult<std::vector<std::string>> CommandPolicyRegistry::reach_write_paths(
    const CommandNetworkOwner& owner, std::uint64_t revision, const std::vector<std::string>& grant_ids) const {
  KELTO_TRY(admit_owner_revision(owner, revision));
  auto locked = KELTO_TRY(lock_any(*core_));
  const auto key = KELTO_TRY(scope(owner));
  auto* scope_state = KELTO_TRY(current_scope(*locked, key, revision));
  return detail::active_paths(scope_state->reach, grant_ids);
}

PolicyResult<ReachControls> CommandPolicyRegistry::reach_controls(const CommandNetworkOwner& owner,
                                                                  std::uint64_t revision,
                                                                  const std::vector<std::string>& grant_ids) const {
  ReachControls controls;
  controls.write_paths = KELTO_TRY(reach_write_paths(owner, revision, grant_ids));
  const auto key = KELTO_TRY(scope(owner));
  auto locked = KELTO_TRY(lock_any(*core_));
  auto* scope_state = KELTO_TRY(current_scope(*locked, key, revision));
  for (const auto& id : grant_ids) {
    auto it = scope_state->reach.find(id);
    if (it == scope_state->reach.end() || !it->second.active) {
      return refuse(CommandPolicyError::retirement_unconfirmed);
    }
    if (!it->second.controls) continue;
    for (const auto& entry : it->second.controls->entries()) controls.read_paths.push_back(entry.path);
  }
  std::ranges::sort(controls.read_paths);
  controls.read_paths.erase(std::unique(controls.read_paths.begin(), controls.read_paths.end()),
                            controls.read_paths.end());
  return controls;
}

ProxyResult<bool> CommandPolicyLease::temporary_destination_allowed(std::string_view host,
                                                                    std::uint16_t port) const {
  auto asked = view();
  if (!asked) return std::unexpected(asked.error());
  const auto& reach = asked->scope->reach;
  for (const auto& id : registration_->reach_dependencies) {
    auto grant = reach.find(id);
    if (grant == reach.end() || !grant->second.active) continue;
    for (const auto& [granted_host, granted_port] : grant->second.destinations) {
      if (granted_host == host && granted_port == port) return true;
    }
  }
  return false;
}

}  // namespace kelto::network_policy
