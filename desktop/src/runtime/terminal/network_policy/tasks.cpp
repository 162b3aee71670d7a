// The registry side of task networks: which runs belong to a task, and
// whether a registration's task admission still holds.

#include "runtime/terminal/network_policy/registry_state.hpp"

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
