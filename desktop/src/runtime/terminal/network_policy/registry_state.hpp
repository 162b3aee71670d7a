#pragma once

// The registry's state behind its one mutex. Private to the registry's own
// translation units.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelto_core/secret.hpp"
#include "kelto_core/sync.hpp"
#include "runtime/terminal/network_policy/browser_restriction.hpp"
#include "runtime/terminal/network_policy/destinations.hpp"
#include "runtime/terminal/network_policy/file_binding.hpp"
#include "runtime/terminal/network_policy/registry.hpp"

namespace kelto::network_policy::detail {

using runtime_control::SharedDestinationPolicy;

// A transition of a scope's policy or of a tenant's shared policy: state 0
// while frozen, 1 once the retirement under the old revision is confirmed.
struct Phase {
  std::string transition_id;
  SecretString ticket;
  std::uint8_t state = 0;
};

struct ReachState {
  std::vector<std::pair<std::string, std::uint16_t>> destinations;
  std::string request_digest;
  std::optional<AttestedFileAccess> controls;
  bool active = true;
};

inline constexpr std::size_t kMaxReachGrants = 128;
inline constexpr std::size_t kMaxTasks = 64;
inline constexpr std::size_t kMaxTaskMembers = 64;

struct ScopeState {
  std::optional<Phase> phase;
  DestinationState destinations;
  std::uint64_t policy_revision = 0;
  std::map<std::string, ReachState> reach;
};

struct SharedScopeState {
  SharedDestinationPolicy policy;
  std::optional<Phase> phase;
  std::optional<CommandNetworkOwner> phase_owner;
};

struct TaskKey {
  PolicyScope scope;
  std::string task_id;

  friend auto operator<=>(const TaskKey&, const TaskKey&) = default;
  friend bool operator==(const TaskKey&, const TaskKey&) = default;
};

struct TaskPolicyState {
  std::optional<std::uint64_t> shared_revision;
  std::string epoch;
  CommandNetworkAdmission admission;
  std::vector<std::string> origins;
  std::shared_ptr<BrowserRestriction> restriction;
  std::pair<std::string, std::string> session;
  std::uint64_t policy_revision = 0;
  std::set<std::string> members;
  std::set<std::string> former_members;
  bool authorized = false;
  bool retirement_done = false;
  std::uint8_t phase = 0;  // 0 prepared, 1 active, 2 revoked

  [[nodiscard]] bool has_member(const std::string& run_id) const {
    return members.contains(run_id) || former_members.contains(run_id);
  }
};

struct State {
  std::uint64_t next_registration_id = 0;
  std::map<PolicyScope, ScopeState> scopes;
  std::map<std::string, SharedScopeState> shared;
  std::map<TaskKey, TaskPolicyState> tasks;
  std::map<std::uint64_t, std::shared_ptr<Registration>> registrations;
  bool closed = false;
};

struct RegistryCore {
  Guarded<State> state;
};

using StateLock = Guarded<State>::Lock;

// The registry lock, refused when poisoned or closed.
[[nodiscard]] PolicyResult<StateLock> lock_open(RegistryCore& core);
// The registry lock, refused only when poisoned.
[[nodiscard]] PolicyResult<StateLock> lock_any(RegistryCore& core);

// The scope's state, created at the revision with no policy when absent;
// CapacityReached when 64 scopes exist.
[[nodiscard]] PolicyResult<std::map<PolicyScope, ScopeState>::iterator> scope_or_new(State& state,
                                                                                   const PolicyScope& key,
                                                                                   std::uint64_t revision);

// What a lease question holds: the effect (target lock), then the registry
// lock and the registration's scope.
struct LeaseView {
  CommandPolicyEffect effect;
  StateLock state;
  ScopeState* scope;
};

// The task network of the scope that has the run as a member (first in key
// order), or none.
[[nodiscard]] const TaskPolicyState* member_task(const State& state, const PolicyScope& scope,
                                                 const std::optional<std::string>& run_id);

// None when the run is no task member, the task's epoch when it is admitted,
// RetirementUnconfirmed otherwise.
[[nodiscard]] PolicyResult<std::optional<std::string>> task_admit(
    const State& state, const PolicyScope& scope, const std::optional<std::string>& run_id,
    const std::optional<std::pair<std::string, std::string>>& session);

// Whether the registration's task admission still holds.
[[nodiscard]] PolicyStatus task_current(const State& state, const Registration& registration);

// The sorted write paths of active grants, or a refusal.
[[nodiscard]] PolicyResult<std::vector<std::string>> active_paths(const std::map<std::string, ReachState>& reach,
                                                                  std::span<const std::string> ids);

// Marks the registrations retired under the lock the caller holds, then
// (lock released by the caller) retires them and removes them again.
[[nodiscard]] PolicyStatus retire_and_remove(RegistryCore& core, const RegistrationList& registrations);

}  // namespace kelto::network_policy::detail
