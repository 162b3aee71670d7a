// Task networks: runs of one agent task that share one admission, one epoch
// and one origin restriction; which runs belong to a task, whether a
// registration's task admission still holds, and the task's life from
// preparation to release.

#include <algorithm>

#include "runtime/terminal/network_controls/network_controls.hpp"
#include "runtime/terminal/network_policy/registry_state.hpp"
#include "runtime/terminal/network_proxy/continuation.hpp"

namespace kelto::network_policy::detail {

const TaskPolicyState* member_task(const State& state, const PolicyScope& scope,
                                   const std::optional<std::string>& run_id) {
  if (!run_id) return nullptr;
  for (auto it = state.tasks.lower_bound(TaskKey{scope, {}}); it != state.tasks.end() && it->first.scope == scope;
       ++it) {
    if (it->second.has_member(*run_id)) return &it->second;
  }
  return nullptr;
}

PolicyResult<std::optional<std::string>> task_admit(const State& state, const PolicyScope& scope,
                                                    const std::optional<std::string>& run_id,
                                                    const std::optional<std::pair<std::string, std::string>>& session) {
  const TaskPolicyState* task = member_task(state, scope, run_id);
  if (task == nullptr) return std::optional<std::string>{};
  const auto refused = refuse(CommandPolicyError::retirement_unconfirmed);
  if (task->phase != 1 || !task->members.contains(*run_id) || !session || *session != task->session) return refused;
  auto scope_it = state.scopes.find(scope);
  if (scope_it == state.scopes.end() || scope_it->second.phase ||
      scope_it->second.policy_revision != task->policy_revision) {
    return refused;
  }
  auto shared = state.shared.find(scope.tenant_id);
  const bool has_shared = shared != state.shared.end();
  if (has_shared != task->shared_revision.has_value()) return refused;
  if (has_shared && (shared->second.policy.revision != *task->shared_revision || shared->second.phase)) {
    return refused;
  }
  return std::optional<std::string>(task->epoch);
}

PolicyStatus task_current(const State& state, const Registration& registration) {
  const auto epoch = KELTO_TRY(task_admit(state, registration.scope, registration.run_id, registration.session));
  if (epoch != registration.task_epoch) return refuse(CommandPolicyError::retirement_unconfirmed);
  return {};
}

}  // namespace kelto::network_policy::detail

namespace kelto::network_policy {

using detail::lock_any;
using detail::lock_open;
using detail::RegistryCore;
using detail::State;
using detail::TaskKey;
using detail::TaskPolicyState;

namespace {

bool admission_valid(const CommandNetworkAdmission& admission) {
  return network_proxy::validate_admission(admission, &network_controls::validate).has_value();
}

std::pair<std::string, std::string> session_of(const CommandNetworkAdmission& admission) {
  return {admission.runtime_session_id, admission.native_owner_revision};
}

std::optional<std::uint64_t> shared_revision(const State& state, const std::string& tenant) {
  auto it = state.shared.find(tenant);
  if (it == state.shared.end()) return std::nullopt;
  return it->second.policy.revision;
}

bool shared_in_transition(const State& state, const std::string& tenant) {
  auto it = state.shared.find(tenant);
  return it != state.shared.end() && it->second.phase.has_value();
}

// The entry a ticket names, when the ticket is this registry's and current.
PolicyResult<TaskPolicyState*> checked(State& state, const RegistryCore& core, const TaskPolicyTicket& ticket) {
  const auto refused = refuse(CommandPolicyError::retirement_unconfirmed);
  if (state.closed || ticket.registry.lock().get() != &core) return refused;
  auto key = scope(ticket.owner);
  if (!key) return refused;
  auto it = state.tasks.find(TaskKey{*key, ticket.task_id});
  if (it == state.tasks.end() || it->second.epoch != ticket.epoch) return refused;
  return &it->second;
}

// Members: 1 to 64 distinct identifiers that include the task's and the
// admission's run.
PolicyResult<std::set<std::string>> member_set(const CommandNetworkAdmission& admission, std::string_view task_id,
                                               const std::vector<std::string>& members) {
  std::set<std::string> set(members.begin(), members.end());
  if (members.empty() || members.size() > detail::kMaxTaskMembers || set.size() != members.size() ||
      !set.contains(std::string(task_id)) || !set.contains(admission.run_id)) {
    return refuse(CommandPolicyError::request_invalid);
  }
  for (const auto& member : members) {
    if (!network_proxy::continuation::identity(member)) return refuse(CommandPolicyError::request_invalid);
  }
  return set;
}

struct TaskRequest {
  PolicyScope scope;
  std::set<std::string> members;
  std::shared_ptr<BrowserRestriction> restriction;
  std::string epoch;
};

PolicyResult<TaskRequest> task_request(const CommandNetworkAdmission& admission, std::string_view task_id,
                                       const std::vector<std::string>& members,
                                       const std::vector<std::string>& origins) {
  if (!admission_valid(admission) || admission.task_epoch ||
      !network_proxy::continuation::identity(task_id)) {
    return refuse(CommandPolicyError::request_invalid);
  }
  TaskRequest out;
  out.scope = KELTO_TRY(scope(admission.owner));
  auto restriction = BrowserRestriction::make(origins);
  if (!restriction) return refuse(CommandPolicyError::request_invalid);
  out.restriction = std::move(*restriction);
  out.members = KELTO_TRY(member_set(admission, task_id, members));
  out.epoch = KELTO_TRY(fresh_ticket());
  return out;
}

// The scope and shared policy a task network is (re)prepared against.
PolicyStatus preparable(const State& state, const PolicyScope& key, std::uint64_t revision) {
  auto it = state.scopes.find(key);
  if (it == state.scopes.end()) return refuse(CommandPolicyError::retirement_unconfirmed);
  if (it->second.policy_revision != revision || it->second.phase || shared_in_transition(state, key.tenant_id)) {
    return refuse(CommandPolicyError::revision_changed);
  }
  return {};
}

bool overlaps(const State& state, const TaskKey& except, const std::set<std::string>& members) {
  for (const auto& [key, task] : state.tasks) {
    if (key.scope != except.scope || key == except) continue;
    for (const auto& member : members) {
      if (task.has_member(member)) return true;
    }
  }
  return false;
}

// Registrations of the scope whose run is a member of the task.
RegistrationList member_registrations(const State& state, const PolicyScope& key, const TaskPolicyState& task) {
  RegistrationList out;
  for (const auto& [id, registration] : state.registrations) {
    if (registration->scope == key && registration->run_id && task.has_member(*registration->run_id)) {
      out.push_back(registration);
    }
  }
  return out;
}

void fill(TaskPolicyState& task, const CommandNetworkAdmission& admission, const std::vector<std::string>& origins,
          TaskRequest request, const State& state) {
  task.shared_revision = shared_revision(state, request.scope.tenant_id);
  task.epoch = std::move(request.epoch);
  task.admission = admission;
  task.origins = origins;
  task.restriction = std::move(request.restriction);
  task.session = session_of(admission);
  task.policy_revision = admission.policy_revision;
  task.members = std::move(request.members);
  task.authorized = false;
  task.retirement_done = false;
  task.phase = 0;
}

// Authorization and activation need a prepared task whose members have
// retired, under the scope and shared revisions it was prepared at.
PolicyResult<TaskPolicyState*> ready_task(State& state, const RegistryCore& core, const TaskPolicyTicket& ticket) {
  const auto key = KELTO_TRY(scope(ticket.owner));
  auto scope_it = state.scopes.find(key);
  if (scope_it == state.scopes.end()) return refuse(CommandPolicyError::retirement_unconfirmed);
  if (scope_it->second.phase || shared_in_transition(state, key.tenant_id)) {
    return refuse(CommandPolicyError::transition_busy);
  }
  auto* task = KELTO_TRY(checked(state, core, ticket));
  if (task->phase != 0 || !task->retirement_done || scope_it->second.policy_revision != task->policy_revision ||
      shared_revision(state, key.tenant_id) != task->shared_revision) {
    return refuse(CommandPolicyError::retirement_unconfirmed);
  }
  return task;
}

PolicyStatus validate_stamp(const State& state, const PolicyScope& key, const CommandNetworkAdmission& admission) {
  if (state.closed) return refuse(CommandPolicyError::retirement_unconfirmed);
  const std::optional<std::string> run_id = admission.run_id;
  const auto* task = detail::member_task(state, key, run_id);
  if (task != nullptr && task->policy_revision != admission.policy_revision) {
    return refuse(CommandPolicyError::retirement_unconfirmed);
  }
  const auto epoch = KELTO_TRY(detail::task_admit(state, key, run_id, session_of(admission)));
  if (epoch != admission.task_epoch) return refuse(CommandPolicyError::retirement_unconfirmed);
  return {};
}

}  // namespace

PolicyResult<TaskPolicyTicket> CommandPolicyRegistry::prepare_task_network(
    const CommandNetworkAdmission& admission, std::string_view task_id, const std::vector<std::string>& members,
    const std::vector<std::string>& origins) const {
  if (!admission_valid(admission)) return refuse(CommandPolicyError::request_invalid);
  KELTO_TRY(admit_owner_revision(admission.owner, admission.policy_revision));
  auto request = KELTO_TRY(task_request(admission, task_id, members, origins));
  auto locked = KELTO_TRY(lock_open(*core_));
  State& state = *locked;
  const TaskKey key{request.scope, std::string(task_id)};
  if (state.tasks.size() >= detail::kMaxTasks) return refuse(CommandPolicyError::capacity_reached);
  KELTO_TRY(preparable(state, key.scope, admission.policy_revision));
  if (state.tasks.contains(key) || overlaps(state, key, request.members)) {
    return refuse(CommandPolicyError::transition_busy);
  }
  TaskPolicyState task;
  fill(task, admission, origins, std::move(request), state);
  for (const auto& registration : member_registrations(state, key.scope, task)) registration->mark_retired();
  TaskPolicyTicket ticket{admission.owner, key.task_id, task.epoch, core_};
  state.tasks.emplace(key, std::move(task));
  return ticket;
}

PolicyResult<TaskPolicyTicket> CommandPolicyRegistry::replace_task_network(
    const TaskPolicyTicket& old_ticket, const CommandNetworkAdmission& admission, std::string_view task_id,
    const std::vector<std::string>& members, const std::vector<std::string>& origins) const {
  if (!admission_valid(admission) || !(admission.owner == old_ticket.owner) || task_id != old_ticket.task_id) {
    return refuse(CommandPolicyError::request_invalid);
  }
  auto request = KELTO_TRY(task_request(admission, task_id, members, origins));
  auto locked = KELTO_TRY(lock_any(*core_));
  State& state = *locked;
  auto* task = KELTO_TRY(checked(state, *core_, old_ticket));
  if (task->phase != 2 || !task->retirement_done ||
      std::ranges::any_of(request.members, [&](const std::string& m) { return task->former_members.contains(m); })) {
    return refuse(CommandPolicyError::retirement_unconfirmed);
  }
  std::set<std::string> former = task->former_members;
  for (const auto& member : task->members) {
    if (!request.members.contains(member)) former.insert(member);
  }
  if (former.size() > detail::kMaxTaskMembers) return refuse(CommandPolicyError::capacity_reached);
  const TaskKey key{request.scope, std::string(task_id)};
  KELTO_TRY(preparable(state, key.scope, admission.policy_revision));
  if (overlaps(state, key, request.members)) return refuse(CommandPolicyError::transition_busy);
  fill(*task, admission, origins, std::move(request), state);
  task->former_members = std::move(former);
  for (const auto& registration : member_registrations(state, key.scope, *task)) registration->mark_retired();
  return TaskPolicyTicket{admission.owner, key.task_id, task->epoch, core_};
}

PolicyStatus CommandPolicyRegistry::authorize_task_network(const TaskPolicyTicket& ticket,
                                                           const ConsentMatches& consent) const {
  auto locked = KELTO_TRY(lock_open(*core_));
  auto* task = KELTO_TRY(ready_task(*locked, *core_, ticket));
  if (!consent || !consent(task->admission, task->members, task->origins)) {
    return refuse(CommandPolicyError::retirement_unconfirmed);
  }
  task->authorized = true;
  return {};
}

PolicyStatus CommandPolicyRegistry::activate_task_network(const TaskPolicyTicket& ticket) const {
  auto locked = KELTO_TRY(lock_open(*core_));
  auto* task = KELTO_TRY(ready_task(*locked, *core_, ticket));
  task->phase = 1;
  return {};
}

PolicyResult<TaskPolicyTicket> CommandPolicyRegistry::rotate_task_network(const TaskPolicyTicket& ticket) const {
  auto epoch = KELTO_TRY(fresh_ticket());
  auto locked = KELTO_TRY(lock_open(*core_));
  auto* task = KELTO_TRY(checked(*locked, *core_, ticket));
  if (task->phase != 0 || !task->retirement_done) return refuse(CommandPolicyError::retirement_unconfirmed);
  task->epoch = std::move(epoch);
  task->authorized = false;
  return TaskPolicyTicket{ticket.owner, ticket.task_id, task->epoch, core_};
}

PolicyStatus CommandPolicyRegistry::revoke_task_network(const TaskPolicyTicket& ticket) const {
  {
    auto locked = KELTO_TRY(lock_open(*core_));
    auto* task = KELTO_TRY(checked(*locked, *core_, ticket));
    task->phase = 2;
  }
  return retire_task_network(ticket);
}

PolicyStatus CommandPolicyRegistry::release_task_network(const TaskPolicyTicket& ticket) const {
  auto locked = KELTO_TRY(lock_open(*core_));
  auto* task = KELTO_TRY(checked(*locked, *core_, ticket));
  if (task->phase != 2 || !task->retirement_done) return refuse(CommandPolicyError::transition_busy);
  locked->tasks.erase(TaskKey{*scope(ticket.owner), ticket.task_id});
  return {};
}

PolicyResult<std::string> CommandPolicyRegistry::task_admission_stamp(const TaskPolicyTicket& ticket,
                                                                      const CommandNetworkAdmission& admission) const {
  if (!admission_valid(admission) || admission.task_epoch || !(admission.owner == ticket.owner)) {
    return refuse(CommandPolicyError::request_invalid);
  }
  auto locked = KELTO_TRY(lock_open(*core_));
  auto* task = KELTO_TRY(checked(*locked, *core_, ticket));
  if (task->phase != 1 || !task->members.contains(admission.run_id) ||
      task->policy_revision != admission.policy_revision || task->session != session_of(admission)) {
    return refuse(CommandPolicyError::retirement_unconfirmed);
  }
  auto stamped = admission;
  stamped.task_epoch = task->epoch;
  KELTO_TRY(validate_stamp(*locked, *scope(ticket.owner), stamped));
  return task->epoch;
}

PolicyStatus CommandPolicyRegistry::retire_task_network(const TaskPolicyTicket& ticket) const {
  RegistrationList selected;
  {
    auto locked = KELTO_TRY(lock_open(*core_));
    auto* task = KELTO_TRY(checked(*locked, *core_, ticket));
    if (task->phase == 1) task->phase = 0;
    task->retirement_done = false;
    selected = member_registrations(*locked, *scope(ticket.owner), *task);
    for (const auto& registration : selected) registration->mark_retired();
  }
  KELTO_TRY(retire_targets(selected, Clock::now() + kRetireDeadline));
  auto locked = KELTO_TRY(lock_open(*core_));
  auto* task = KELTO_TRY(checked(*locked, *core_, ticket));
  task->retirement_done = true;
  for (const auto& registration : selected) {
    auto it = locked->registrations.find(registration->id);
    if (it != locked->registrations.end() && it->second == registration) locked->registrations.erase(it);
  }
  return {};
}

PolicyResult<std::set<std::string>> CommandPolicyRegistry::task_cleanup_members(
    const TaskPolicyTicket& ticket, const CommandNetworkOwner& owner) const {
  KELTO_TRY(scope(owner));
  if (!(owner == ticket.owner)) return refuse(CommandPolicyError::request_invalid);
  auto locked = KELTO_TRY(lock_any(*core_));
  auto* task = KELTO_TRY(checked(*locked, *core_, ticket));
  if (task->phase == 1) return refuse(CommandPolicyError::transition_busy);
  std::set<std::string> runs = task->members;
  runs.insert(task->former_members.begin(), task->former_members.end());
  return runs;
}

PolicyStatus TaskPolicyTicket::fence() const {
  auto core = registry.lock();
  if (!core) return refuse(CommandPolicyError::retirement_unconfirmed);
  auto locked = KELTO_TRY(lock_open(*core));
  auto* task = KELTO_TRY(checked(*locked, *core, *this));
  task->phase = 2;
  for (const auto& registration : member_registrations(*locked, *scope(owner), *task)) registration->mark_retired();
  return {};
}

PolicyStatus CommandPolicyRegistry::validate_task_admission_stamp(const CommandNetworkAdmission& admission) const {
  if (!admission_valid(admission)) return refuse(CommandPolicyError::request_invalid);
  const auto key = KELTO_TRY(scope(admission.owner));
  auto locked = KELTO_TRY(lock_any(*core_));
  return validate_stamp(*locked, key, admission);
}

PolicyStatus CommandPolicyRegistry::task_start_admission(const std::optional<CommandNetworkOwner>& owner,
                                                         const std::optional<std::string>& run_id,
                                                         const std::optional<CommandNetworkAdmission>& admission) const {
  auto locked = KELTO_TRY(lock_any(*core_));
  const State& state = *locked;
  const auto refused = refuse(CommandPolicyError::retirement_unconfirmed);
  std::optional<PolicyScope> admission_scope;
  if (admission) {
    if (!admission_valid(*admission)) return refused;
    admission_scope = KELTO_TRY(scope(admission->owner));
    KELTO_TRY(validate_stamp(state, *admission_scope, *admission));
  }
  std::optional<PolicyScope> owner_scope;
  if (owner) owner_scope = KELTO_TRY(scope(*owner));
  if (!run_id) {
    if (owner_scope) {
      for (const auto& [key, task] : state.tasks) {
        if (key.scope == *owner_scope) return refused;
      }
    }
    return {};
  }
  if (!owner_scope) {
    for (const auto& [key, task] : state.tasks) {
      if (task.has_member(*run_id)) return refused;
    }
    return {};
  }
  const auto* task = detail::member_task(state, *owner_scope, run_id);
  if (task == nullptr) return {};
  if (!admission || state.closed || admission_scope != owner_scope || admission->run_id != *run_id ||
      admission->policy_revision != task->policy_revision ||
      !detail::task_admit(state, *owner_scope, run_id, session_of(*admission))) {
    return refused;
  }
  return {};
}

PolicyStatus CommandPolicyRegistry::task_shell_reuse_admission(const std::optional<CommandNetworkOwner>& owner,
                                                               const std::optional<std::string>& run_id,
                                                               const ShellRunRecord& shell) const {
  auto locked = KELTO_TRY(lock_any(*core_));
  const State& state = *locked;
  const auto refused = refuse(CommandPolicyError::retirement_unconfirmed);
  std::optional<PolicyScope> owner_scope;
  if (owner) owner_scope = KELTO_TRY(scope(*owner));
  if (owner_scope) {
    if (const auto* task = detail::member_task(state, *owner_scope, run_id)) {
      const bool shares = std::ranges::any_of(shell.served_runs, [&](const std::string& run) {
        return task->members.contains(run);
      });
      const bool within = std::ranges::all_of(shell.served_runs, [&](const std::string& run) {
        return task->members.contains(run);
      });
      return shell.task_bound && shares && within ? PolicyStatus{} : refused;
    }
  }
  for (const auto& [key, task] : state.tasks) {
    if (owner_scope && key.scope != *owner_scope) continue;
    if (shell.exclusive) return refused;
    for (const auto& run : shell.served_runs) {
      if (task.members.contains(run)) return refused;
    }
  }
  return {};
}

ProxyResult<bool> CommandPolicyLease::task_destination_allowed(std::string_view host, std::uint16_t port,
                                                               std::optional<std::string_view> scheme) const {
  auto asked = view();
  if (!asked) return std::unexpected(asked.error());
  const State& state = *asked->state;
  if (!detail::task_current(state, *registration_)) return network_proxy::refuse(ProxyFailure::cancelled);
  const auto* task = detail::member_task(state, registration_->scope, registration_->run_id);
  if (task == nullptr) return false;
  if (scheme != std::optional<std::string_view>("https")) {
    return network_proxy::refuse(ProxyFailure::shared_protocol_unconfirmed);
  }
  if (auto allowed = task->restriction->check(host, port, true); !allowed) {
    return network_proxy::refuse(allowed.error());
  }
  return task->authorized;
}

}  // namespace kelto::network_policy
