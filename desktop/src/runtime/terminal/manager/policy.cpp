// Command policy transitions as the manager serves them: the registry keeps
// the scopes, transitions and leases; the manager adds the shells a
// transition ends.

#include <algorithm>
#include <chrono>
#include <set>

#include "runtime/terminal/manager/manager.hpp"
#include "runtime/terminal/network_policy/policy_error.hpp"

namespace kelto::terminal {

using std::chrono::milliseconds;
using network_policy::CommandPolicyError;

namespace {

// Closing a shell for a policy transition has this budget.
constexpr milliseconds kPolicyClose{250};

std::unexpected<Reason> policy_failure(CommandPolicyError error) {
  return kelto::fail(network_policy::policy_error_code(error));
}

Status policy_status(const network_policy::PolicyStatus& done) {
  return done ? ok() : policy_failure(done.error());
}

bool grant_id(std::string_view id) {
  return id.size() == 64 && std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Status TerminalProcessManager::retire_shared_shells(const rc::CommandNetworkOwner& owner) {
  auto locked = sessions_.lock(reason_code(TerminalError::state_unavailable));
  if (!locked) return policy_failure(CommandPolicyError::retirement_unconfirmed);
  Table& table = **locked;
  for (auto at = table.begin(); at != table.end();) {
    if (!at->second.owner || at->second.owner->profile_id != owner.profile_id) {
      ++at;
      continue;
    }
    at->second.closing = true;
    if (!at->second.session->close(kPolicyClose)) return policy_failure(CommandPolicyError::retirement_unconfirmed);
    at = table.erase(at);
  }
  return ok();
}

Status TerminalProcessManager::close_busy_sessions(const rc::CommandNetworkOwner& owner) {
  auto locked = sessions_.lock(reason_code(TerminalError::state_unavailable));
  if (!locked) return policy_failure(CommandPolicyError::retirement_unconfirmed);
  for (auto& [id, shell] : **locked) {
    if (!shell.owner || !(*shell.owner == owner) || !shell.session->command_id()) continue;
    auto running = shell.session->command_id();
    shell.closing = true;
    if (!shell.session->close(kPolicyClose)) return policy_failure(CommandPolicyError::retirement_unconfirmed);
    (void)shell.session->release_command();
    shell.last_completed = std::move(running);
    shell.running_run_id.reset();
    shell.closing = false;
  }
  return ok();
}

Status TerminalProcessManager::revoke_temporary_reach(const rc::TemporaryReachRevoke& request) {
  const auto& ids = request.grant_ids;
  if (ids.empty() || ids.size() > 128 || !std::ranges::all_of(ids, grant_id) ||
      std::set<std::string>(ids.begin(), ids.end()).size() != ids.size()) {
    return policy_failure(CommandPolicyError::request_invalid);
  }
  // No shell here runs under command controls, so none holds a grant that
  // would have to close with it.
  return policy_status(registry_.revoke_reach(request.owner, request.policy_revision, ids));
}

Result<rc::PolicyFreezeTicket> TerminalProcessManager::freeze_command_policy(const rc::CommandNetworkOwner& owner,
                                                                           std::uint64_t policy_revision,
                                                                           std::string_view transition_id) {
  auto ticket = registry_.freeze_command_policy(owner, policy_revision, transition_id);
  if (!ticket) return policy_failure(ticket.error());
  KELTO_TRY_STATUS(close_busy_sessions(owner));
  return std::move(*ticket);
}

Status TerminalProcessManager::finish_command_policy(const rc::PolicyFreezeTicket& ticket,
                                                     std::uint64_t confirmed_revision) {
  return policy_status(registry_.finish_command_policy(ticket, confirmed_revision));
}

Result<rc::PolicyFreezeTicket> TerminalProcessManager::prepare_destination_amendment(const rc::DestinationAmendment&) {
  // An amendment names a held connection of a running command; no shell
  // here runs behind a command proxy, so there is none to observe.
  return policy_failure(CommandPolicyError::retirement_unconfirmed);
}

Status TerminalProcessManager::finish_destination_amendment(const rc::PolicyFreezeTicket& ticket,
                                                            std::uint64_t confirmed_revision) {
  return policy_status(registry_.finish_destination_amendment(ticket, confirmed_revision));
}

Result<bool> TerminalProcessManager::destination_policy_compatible(const rc::DestinationCompatibility& request) {
  return registry_.destination_policy_compatible(request);
}

Result<rc::PolicyFreezeTicket> TerminalProcessManager::freeze_shared_policy(const rc::CommandNetworkOwner& owner,
                                                                          const rc::SharedDestinationPolicy& policy,
                                                                          std::string_view transition_id) {
  auto ticket = registry_.freeze_shared(owner, policy, transition_id, false);
  if (!ticket) return policy_failure(ticket.error());
  KELTO_TRY_STATUS(retire_shared_shells(owner));
  KELTO_TRY_STATUS(policy_status(registry_.confirm_shared_retirement(*ticket)));
  return std::move(*ticket);
}

Status TerminalProcessManager::sync_shared_policy(const rc::CommandNetworkOwner& owner,
                                                  const rc::SharedDestinationPolicy& policy,
                                                  std::string_view transition_id, bool reconciled) {
  auto in_place = registry_.sync_shared_in_place(owner, policy, reconciled);
  if (!in_place) return policy_failure(in_place.error());
  if (*in_place) return ok();
  auto ticket = registry_.freeze_shared(owner, policy, transition_id, true);
  if (!ticket) return policy_failure(ticket.error());
  KELTO_TRY_STATUS(retire_shared_shells(owner));
  KELTO_TRY_STATUS(policy_status(registry_.confirm_shared_retirement(*ticket)));
  return policy_status(registry_.finish_shared(*ticket, policy));
}

}  // namespace kelto::terminal
