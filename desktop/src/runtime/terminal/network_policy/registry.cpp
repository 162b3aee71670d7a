#include "runtime/terminal/network_policy/registry.hpp"

#include <thread>

#include "runtime/terminal/network_controls/network_controls.hpp"
#include "runtime/terminal/network_policy/registry_state.hpp"
#include "runtime/terminal/network_proxy/continuation.hpp"

namespace kelto::network_policy {

using detail::lock_any;
using detail::lock_open;
using detail::RegistryCore;
using detail::ScopeState;
using detail::State;

namespace {

constexpr std::string_view kLockRefused = "terminal_policy_retirement_unconfirmed";

// What a target registers under, gathered before the registry lock.
struct Registering {
  CommandNetworkOwner owner;
  std::uint64_t revision = 0;
  std::optional<ManagedNetworkPolicy> policy;
  std::optional<std::string> run_id;
  std::optional<std::string> task_epoch;
  std::optional<std::pair<std::string, std::string>> session;
  std::vector<std::string> reach_dependencies;
};

PolicyResult<Registering> registering(ManagedPolicyTarget& target) {
  Registering out;
  if (auto scoped = target.policy_scope()) {
    out.owner = std::move(scoped->first);
    out.revision = scoped->second;
  } else {
    auto admission = target.policy_admission();
    if (!admission) return refuse(CommandPolicyError::retirement_unconfirmed);
    if (!network_proxy::validate_admission(*admission, &network_controls::validate)) {
      return refuse(CommandPolicyError::request_invalid);
    }
    out.owner = std::move(admission->owner);
    out.revision = admission->policy_revision;
    out.policy = std::move(admission->policy);
    out.run_id = std::move(admission->run_id);
    out.session.emplace(std::move(admission->runtime_session_id), std::move(admission->native_owner_revision));
    out.task_epoch = std::move(admission->task_epoch);
  }
  out.reach_dependencies = target.reach_dependencies();
  if (auto valid = reach::valid_ids(out.reach_dependencies); !valid) return std::unexpected(valid.error());
  return out;
}

// Removes each registration that is still listed as itself.
void remove_listed(State& state, const RegistrationList& registrations) {
  for (const auto& registration : registrations) {
    auto it = state.registrations.find(registration->id);
    if (it != state.registrations.end() && it->second == registration) state.registrations.erase(it);
  }
}

RegistrationList registrations_of(const State& state, const PolicyScope& scope) {
  RegistrationList out;
  for (const auto& [id, registration] : state.registrations) {
    if (registration->scope == scope) out.push_back(registration);
  }
  return out;
}

// A lease whose drop-time retirement failed stays listed, retired, and would
// hold its slot for good. Retries those retirements (the registry lock is not
// held) and unlists the ones that now succeed; true when any was unlisted.
bool unlist_retired(RegistryCore& core, const RegistrationList& retired) {
  const auto deadline = Clock::now() + kRetireDeadline;
  RegistrationList done;
  for (const auto& registration : retired) {
    if (retire_targets({registration}, deadline)) done.push_back(registration);
  }
  if (done.empty()) return false;
  auto state = lock_any(core);
  if (!state) return false;
  remove_listed(**state, done);
  return true;
}

// Takes a registration's target lock by tries, yielding between them, until
// the deadline.
PolicyResult<Guarded<TargetLockTag>::Lock> try_target_lock(Registration& registration,
                                                           Clock::time_point deadline) {
  for (;;) {
    auto tried = registration.target_lock.try_lock(kLockRefused);
    if (!tried) return refuse(CommandPolicyError::retirement_unconfirmed);
    if (*tried) return std::move(**tried);
    if (Clock::now() >= deadline) return refuse(CommandPolicyError::transition_busy);
    std::this_thread::yield();
  }
}

bool same_command(const CommandNetworkAdmission& admission, const CommandNetworkSource& source) {
  return admission.owner == source.owner && admission.runtime_session_id == source.runtime_session_id &&
         admission.native_owner_revision == source.native_owner_revision &&
         admission.terminal_session_id == source.terminal_session_id &&
         admission.terminal_generation == source.terminal_generation && admission.run_id == source.run_id &&
         admission.command_id == source.command_id && admission.policy_revision == source.policy_revision;
}

}  // namespace

namespace detail {

PolicyResult<StateLock> lock_any(RegistryCore& core) {
  auto lock = core.state.lock(kLockRefused);
  if (!lock) return refuse(CommandPolicyError::retirement_unconfirmed);
  return std::move(*lock);
}

PolicyResult<StateLock> lock_open(RegistryCore& core) {
  auto lock = lock_any(core);
  if (lock && (**lock).closed) return refuse(CommandPolicyError::retirement_unconfirmed);
  return lock;
}

PolicyResult<std::map<PolicyScope, ScopeState>::iterator> scope_or_new(State& state, const PolicyScope& key,
                                                                     std::uint64_t revision) {
  auto it = state.scopes.find(key);
  if (it != state.scopes.end()) return it;
  if (state.scopes.size() >= kMaxScopes) return refuse(CommandPolicyError::capacity_reached);
  ScopeState created;
  created.destinations = DestinationState::make(revision, std::nullopt);
  created.policy_revision = revision;
  return state.scopes.emplace(key, std::move(created)).first;
}

PolicyStatus retire_and_remove(RegistryCore& core, const RegistrationList& registrations) {
  if (auto retired = retire_targets(registrations, Clock::now() + kRetireDeadline); !retired) return retired;
  auto state = lock_any(core);
  if (!state) return std::unexpected(state.error());
  remove_listed(**state, registrations);
  return {};
}

}  // namespace detail

namespace reach {

PolicyStatus valid_ids(std::span<const std::string> ids) {
  if (ids.size() > kMaxReachIds) return refuse(CommandPolicyError::request_invalid);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!ticket_text(ids[i])) return refuse(CommandPolicyError::request_invalid);
    for (std::size_t j = 0; j < i; ++j) {
      if (ids[j] == ids[i]) return refuse(CommandPolicyError::request_invalid);
    }
  }
  return {};
}

}  // namespace reach

PolicyStatus retire_targets(const RegistrationList& registrations, Clock::time_point deadline) {
  for (const auto& registration : registrations) {
    for (;;) {
      auto tried = registration->target_lock.try_lock(kLockRefused);
      if (!tried) return refuse(CommandPolicyError::retirement_unconfirmed);
      if (*tried) {
        if (!registration->target->retire()) return refuse(CommandPolicyError::retirement_unconfirmed);
        break;
      }
      if (Clock::now() >= deadline) return refuse(CommandPolicyError::transition_busy);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return {};
}

CommandPolicyRegistry::CommandPolicyRegistry() : core_(std::make_shared<RegistryCore>()) {}

std::size_t CommandPolicyRegistry::registration_count() const {
  auto state = lock_any(*core_);
  return state ? (**state).registrations.size() : 0;
}

PolicyResult<CommandPolicyLease> CommandPolicyRegistry::register_target(
    std::shared_ptr<ManagedPolicyTarget> target) const {
  if (!target) return refuse(CommandPolicyError::retirement_unconfirmed);
  auto facts = KELTO_TRY(registering(*target));
  KELTO_TRY(reach_write_paths(facts.owner, facts.revision, facts.reach_dependencies));
  const auto key = KELTO_TRY(scope(facts.owner));

  bool retried_retired = false;
  for (;;) {
    auto locked = KELTO_TRY(lock_open(*core_));
    State& state = *locked;
    const auto epoch = KELTO_TRY(detail::task_admit(state, key, facts.run_id, facts.session));
    if (epoch != facts.task_epoch) return refuse(CommandPolicyError::retirement_unconfirmed);
    if (auto shared = state.shared.find(key.tenant_id); shared != state.shared.end() && shared->second.phase) {
      return refuse(CommandPolicyError::transition_busy);
    }
    for (const auto& [id, registration] : state.registrations) {
      if (registration->target == target) return refuse(CommandPolicyError::transition_busy);
    }
    if (state.registrations.size() >= kMaxRegistrations) {
      RegistrationList retired;
      for (const auto& [id, registration] : state.registrations) {
        if (registration->is_retired()) retired.push_back(registration);
      }
      if (retried_retired || retired.empty()) return refuse(CommandPolicyError::capacity_reached);
      retried_retired = true;
      { auto unlocked = std::move(locked); }
      if (!unlist_retired(*core_, retired)) return refuse(CommandPolicyError::capacity_reached);
      continue;
    }
    auto scope_it = state.scopes.find(key);
    if (scope_it == state.scopes.end() && state.scopes.size() >= kMaxScopes) {
      return refuse(CommandPolicyError::capacity_reached);
    }
    if (scope_it != state.scopes.end()) {
      ScopeState& scope_state = scope_it->second;
      KELTO_TRY(detail::active_paths(scope_state.reach, facts.reach_dependencies));
      if (scope_state.phase) return refuse(CommandPolicyError::transition_busy);
      if (scope_state.policy_revision != facts.revision) return refuse(CommandPolicyError::revision_changed);
      if (facts.policy) KELTO_TRY(scope_state.destinations.accept_admission(*facts.policy));
    }
    if (state.next_registration_id == std::numeric_limits<std::uint64_t>::max()) {
      return refuse(CommandPolicyError::capacity_reached);
    }
    const std::uint64_t id = ++state.next_registration_id;
    if (scope_it == state.scopes.end()) {
      ScopeState created;
      created.destinations = DestinationState::make(facts.revision, facts.policy);
      created.policy_revision = facts.revision;
      state.scopes.emplace(key, std::move(created));
    }
    auto registration = std::make_shared<Registration>();
    registration->scope = key;
    registration->reach_dependencies = std::move(facts.reach_dependencies);
    registration->run_id = std::move(facts.run_id);
    registration->task_epoch = std::move(facts.task_epoch);
    registration->session = std::move(facts.session);
    registration->target = std::move(target);
    registration->id = id;
    registration->policy_revision = facts.revision;
    state.registrations.emplace(id, registration);
    return CommandPolicyLease(core_, std::move(registration));
  }
}

PolicyStatus CommandPolicyRegistry::admit_owner_revision(const CommandNetworkOwner& owner,
                                                         std::uint64_t revision) const {
  const auto key = KELTO_TRY(scope(owner));
  auto locked = KELTO_TRY(lock_open(*core_));
  State& state = *locked;
  if (auto shared = state.shared.find(key.tenant_id); shared != state.shared.end() && shared->second.phase) {
    return refuse(CommandPolicyError::transition_busy);
  }
  auto it = KELTO_TRY(detail::scope_or_new(state, key, revision));
  if (it->second.phase) return refuse(CommandPolicyError::transition_busy);
  if (it->second.policy_revision != revision) return refuse(CommandPolicyError::revision_changed);
  return {};
}

PolicyResult<PolicyFreezeTicket> CommandPolicyRegistry::freeze_command_policy(
    const CommandNetworkOwner& owner, std::uint64_t revision, std::string_view transition_id) const {
  const auto deadline = Clock::now() + kRetireDeadline;
  const auto key = KELTO_TRY(scope(owner));
  if (!ticket_text(transition_id)) return refuse(CommandPolicyError::request_invalid);
  PolicyFreezeTicket ticket{.owner = owner, .prior_revision = revision,
                            .transition_id = std::string(transition_id), .ticket = {}};
  RegistrationList selected;
  {
    auto locked = KELTO_TRY(lock_open(*core_));
    State& state = *locked;
    auto it = KELTO_TRY(detail::scope_or_new(state, key, revision));
    ScopeState& scope_state = it->second;
    if (scope_state.policy_revision != revision) return refuse(CommandPolicyError::revision_changed);
    if (!scope_state.phase) {
      auto fresh = KELTO_TRY(fresh_ticket());
      scope_state.phase = detail::Phase{std::string(transition_id), SecretString::take(fresh), 0};
      for (auto& [id, grant] : scope_state.reach) grant.active = false;
    } else if (scope_state.phase->transition_id != transition_id) {
      return refuse(CommandPolicyError::transition_busy);
    }
    ticket.ticket = scope_state.phase->ticket;
    selected = registrations_of(state, key);
    for (const auto& registration : selected) registration->mark_retired();
  }
  KELTO_TRY(retire_targets(selected, deadline));
  auto locked = KELTO_TRY(lock_any(*core_));
  State& state = *locked;
  auto it = state.scopes.find(key);
  if (it == state.scopes.end() || !it->second.phase || it->second.phase->transition_id != transition_id ||
      !(it->second.phase->ticket == ticket.ticket)) {
    return refuse(CommandPolicyError::retirement_unconfirmed);
  }
  remove_listed(state, selected);
  it->second.phase->state = 1;
  return ticket;
}

PolicyStatus CommandPolicyRegistry::finish_command_policy(const PolicyFreezeTicket& ticket,
                                                          std::uint64_t confirmed_revision) const {
  const auto key = KELTO_TRY(scope(ticket.owner));
  if (!ticket_text(ticket.transition_id) || !ticket_text(ticket.ticket.reveal())) {
    return refuse(CommandPolicyError::request_invalid);
  }
  if (confirmed_revision < ticket.prior_revision) return refuse(CommandPolicyError::revision_changed);
  auto locked = KELTO_TRY(lock_open(*core_));
  State& state = *locked;
  auto it = state.scopes.find(key);
  if (it == state.scopes.end()) return refuse(CommandPolicyError::retirement_unconfirmed);
  ScopeState& scope_state = it->second;
  if (scope_state.policy_revision != ticket.prior_revision) return refuse(CommandPolicyError::revision_changed);
  const auto& phase = scope_state.phase;
  if (!phase || phase->state != 1 || phase->transition_id != ticket.transition_id || !(phase->ticket == ticket.ticket)) {
    return refuse(CommandPolicyError::retirement_unconfirmed);
  }
  scope_state.policy_revision = confirmed_revision;
  scope_state.phase.reset();
  scope_state.destinations = DestinationState::make(confirmed_revision, std::nullopt);
  return {};
}

PolicyStatus CommandPolicyRegistry::retire_command_policy() const {
  RegistrationList selected;
  {
    auto locked = KELTO_TRY(lock_any(*core_));
    locked->closed = true;
    for (const auto& [id, registration] : locked->registrations) {
      registration->mark_retired();
      selected.push_back(registration);
    }
  }
  return detail::retire_and_remove(*core_, selected);
}

PolicyResult<PolicyFreezeTicket> CommandPolicyRegistry::prepare_destination_amendment(
    const DestinationAmendment& amendment) const {
  const auto& source = amendment.source;
  if (!network_proxy::validate_source(source) || !network_proxy::continuation::identity(amendment.request_id) ||
      !ticket_text(amendment.transition_id) || !network_controls::validate(amendment.after) ||
      amendment.decision == NetworkDecision::ask) {
    return refuse(CommandPolicyError::request_invalid);
  }
  const auto key = KELTO_TRY(scope(source.owner));
  const auto deadline = Clock::now() + kRetireDeadline;
  PolicyFreezeTicket ticket{.owner = source.owner, .prior_revision = 0,
                            .transition_id = amendment.transition_id, .ticket = {}};
  RegistrationList targets;
  {
    auto locked = KELTO_TRY(lock_open(*core_));
    State& state = *locked;
    targets = registrations_of(state, key);
    // The held connection must belong to a command that is still registered.
    bool held_by_live_command = false;
    for (const auto& registration : targets) {
      if (registration->is_retired()) continue;
      auto admission = registration->target->policy_admission();
      if (admission && same_command(*admission, source)) held_by_live_command = true;
    }
    if (!held_by_live_command) return refuse(CommandPolicyError::retirement_unconfirmed);
    auto it = state.scopes.find(key);
    if (it == state.scopes.end()) return refuse(CommandPolicyError::retirement_unconfirmed);
    ScopeState& scope_state = it->second;
    auto& destinations = scope_state.destinations;
    if (scope_state.phase || destinations.pending) return refuse(CommandPolicyError::transition_busy);
    if (scope_state.policy_revision != amendment.expected_revision) {
      return refuse(CommandPolicyError::revision_changed);
    }
    if (!DestinationState::compatible_revisions(destinations.compatible, source.policy_revision,
                                                scope_state.policy_revision)) {
      return refuse(CommandPolicyError::revision_changed);
    }
    if (destinations.compatible.size() >= kMaxCompatibleRevisions) {
      return refuse(CommandPolicyError::capacity_reached);
    }
    if (!destinations.policy) return refuse(CommandPolicyError::retirement_unconfirmed);
    if (network_controls::decision(*destinations.policy, source.host, source.port) == NetworkDecision::deny) {
      return refuse(CommandPolicyError::request_invalid);
    }
    auto amended = *destinations.policy;
    KELTO_TRY(amend_exact_destination(amended, source.host, source.port, amendment.decision));
    if (amended != amendment.after) return refuse(CommandPolicyError::request_invalid);
    auto fresh = KELTO_TRY(fresh_ticket());
    ticket.prior_revision = scope_state.policy_revision;
    ticket.ticket = SecretString::take(fresh);
    destinations.pending = PendingAmendment{ticket, source, std::move(amended)};
    destinations.pending_confirmed = false;
  }
  // An amendment left pending after a failed cut would keep the scope busy
  // for every later transition; the caller asks again with a new one.
  auto withdraw = [&](CommandPolicyError error) -> PolicyResult<PolicyFreezeTicket> {
    if (auto locked = lock_any(*core_)) {
      auto it = (*locked)->scopes.find(key);
      if (it != (*locked)->scopes.end() && it->second.destinations.pending &&
          it->second.destinations.pending->ticket.ticket == ticket.ticket) {
        it->second.destinations.pending.reset();
        it->second.destinations.pending_confirmed = false;
      }
    }
    return refuse(error);
  };
  // A forwarding step holds its target's lock, so taking each lock waits for
  // the steps under way; a denial then cuts the live connections to it. A
  // target only tries its own locks and may answer busy while a held
  // connection looks at its state, so the cut is tried again until the
  // deadline, as the locks are.
  for (const auto& registration : targets) {
    auto held = try_target_lock(*registration, deadline);
    if (!held) return withdraw(held.error());
    if (amendment.decision != NetworkDecision::deny) continue;
    while (!registration->target->retire_destination(source.host, source.port)) {
      if (Clock::now() >= deadline) return withdraw(CommandPolicyError::retirement_unconfirmed);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  auto locked = KELTO_TRY(lock_any(*core_));
  auto it = locked->scopes.find(key);
  if (it == locked->scopes.end() || it->second.phase || !it->second.destinations.pending ||
      !(it->second.destinations.pending->ticket.ticket == ticket.ticket)) {
    return refuse(CommandPolicyError::retirement_unconfirmed);
  }
  it->second.destinations.pending_confirmed = true;
  return ticket;
}

PolicyStatus CommandPolicyRegistry::finish_destination_amendment(const PolicyFreezeTicket& ticket,
                                                                 std::uint64_t confirmed_revision) const {
  const auto key = KELTO_TRY(scope(ticket.owner));
  if (ticket.prior_revision == std::numeric_limits<std::uint64_t>::max() ||
      confirmed_revision != ticket.prior_revision + 1) {
    return refuse(CommandPolicyError::revision_changed);
  }
  auto locked = KELTO_TRY(lock_open(*core_));
  auto it = locked->scopes.find(key);
  if (it == locked->scopes.end()) return refuse(CommandPolicyError::retirement_unconfirmed);
  ScopeState& scope_state = it->second;
  auto& destinations = scope_state.destinations;
  const auto& pending = destinations.pending;
  if (!pending || !destinations.pending_confirmed || scope_state.phase ||
      scope_state.policy_revision != ticket.prior_revision || !(pending->ticket.owner == ticket.owner) ||
      pending->ticket.transition_id != ticket.transition_id || !(pending->ticket.ticket == ticket.ticket)) {
    return refuse(CommandPolicyError::retirement_unconfirmed);
  }
  destinations.policy = std::move(destinations.pending->after);
  destinations.pending.reset();
  destinations.pending_confirmed = false;
  destinations.compatible.insert(confirmed_revision);
  scope_state.policy_revision = confirmed_revision;
  return {};
}

bool CommandPolicyRegistry::destination_policy_compatible(const DestinationCompatibility& request) const {
  const auto key = scope(request.owner);
  if (!key || !network_controls::validate(request.captured_policy) ||
      !network_controls::validate(request.current_policy)) {
    return false;
  }
  auto locked = lock_open(*core_);
  if (!locked) return false;
  const State& state = **locked;
  auto it = state.scopes.find(*key);
  if (it == state.scopes.end()) return false;
  const ScopeState& scope_state = it->second;
  const auto& destinations = scope_state.destinations;
  if (scope_state.phase || destinations.pending || scope_state.policy_revision != request.current_revision ||
      destinations.policy != request.current_policy ||
      !DestinationState::compatible_revisions(destinations.compatible, request.captured_revision,
                                              request.current_revision)) {
    return false;
  }
  for (const auto& [id, registration] : state.registrations) {
    if (registration->scope != *key || registration->is_retired()) continue;
    auto admission = registration->target->policy_admission();
    if (admission && admission->runtime_session_id == request.runtime_session_id &&
        admission->native_owner_revision == request.native_owner_revision &&
        admission->policy_revision == request.captured_revision && admission->policy == request.captured_policy) {
      return true;
    }
  }
  return false;
}

// --- the lease --------------------------------------------------------------

CommandPolicyLease& CommandPolicyLease::operator=(CommandPolicyLease&& other) noexcept {
  if (this != &other) {
    if (registration_) (void)retire();
    registry_ = std::move(other.registry_);
    registration_ = std::move(other.registration_);
  }
  return *this;
}

CommandPolicyLease::~CommandPolicyLease() {
  if (registration_) (void)retire();
}

PolicyResult<CommandPolicyEffect> CommandPolicyLease::effect() const {
  if (!registration_ || registration_->is_retired()) return refuse(CommandPolicyError::retirement_unconfirmed);
  const auto budget_end = Clock::now() + kEffectBudget;
  std::optional<Guarded<TargetLockTag>::Lock> held;
  for (;;) {
    auto tried = registration_->target_lock.try_lock(kLockRefused);
    if (!tried) return refuse(CommandPolicyError::retirement_unconfirmed);
    if (*tried) {
      held.emplace(std::move(**tried));
      break;
    }
    if (Clock::now() >= budget_end) return refuse(CommandPolicyError::transition_busy);
    std::this_thread::yield();
    if (registration_->is_retired()) return refuse(CommandPolicyError::retirement_unconfirmed);
  }
  auto core = registry_.lock();
  if (!core) return refuse(CommandPolicyError::retirement_unconfirmed);
  {
    auto locked = KELTO_TRY(lock_open(*core));
    const State& state = *locked;
    auto it = state.scopes.find(registration_->scope);
    if (it == state.scopes.end() || registration_->is_retired()) {
      return refuse(CommandPolicyError::retirement_unconfirmed);
    }
    const ScopeState& scope_state = it->second;
    if (!detail::task_current(state, *registration_) ||
        !DestinationState::compatible_revisions(scope_state.destinations.compatible,
                                                registration_->policy_revision, scope_state.policy_revision) ||
        scope_state.phase || !detail::active_paths(scope_state.reach, registration_->reach_dependencies)) {
      return refuse(CommandPolicyError::retirement_unconfirmed);
    }
    auto listed = state.registrations.find(registration_->id);
    if (listed == state.registrations.end() || listed->second != registration_) {
      return refuse(CommandPolicyError::retirement_unconfirmed);
    }
  }
  return CommandPolicyEffect(registration_, std::move(*held));
}

PolicyStatus CommandPolicyLease::retire() {
  if (!registration_) return {};
  registration_->mark_retired();
  KELTO_TRY(retire_targets({registration_}, Clock::now() + kRetireDeadline));
  auto core = registry_.lock();
  if (!core) return refuse(CommandPolicyError::retirement_unconfirmed);
  auto locked = KELTO_TRY(lock_any(*core));
  remove_listed(*locked, {registration_});
  return {};
}

ProxyResult<detail::LeaseView> CommandPolicyLease::view() const {
  const auto unavailable = network_proxy::refuse(ProxyFailure::source_unavailable);
  auto held = effect();
  if (!held) return unavailable;
  auto core = registry_.lock();
  if (!core) return unavailable;
  auto locked = lock_any(*core);
  if (!locked) return unavailable;
  auto it = (**locked).scopes.find(registration_->scope);
  if (it == (**locked).scopes.end()) return unavailable;
  ScopeState* scope_state = &it->second;
  return detail::LeaseView{std::move(*held), std::move(*locked), scope_state};
}

ProxyResult<ManagedNetworkPolicy> CommandPolicyLease::destination_policy() const {
  auto asked = view();
  if (!asked) return std::unexpected(asked.error());
  if (!asked->scope->destinations.policy) return network_proxy::refuse(ProxyFailure::source_unavailable);
  return *asked->scope->destinations.policy;
}

ProxyResult<CommandPolicyEffect> CommandPolicyLease::destination_effects(
    std::span<const Destination> destinations) const {
  auto asked = view();
  if (!asked) return std::unexpected(asked.error());
  const auto& state = asked->scope->destinations;
  for (const auto& destination : destinations) {
    if (state.pending && state.pending->source.host == destination.host &&
        state.pending->source.port == destination.port) {
      return network_proxy::refuse(ProxyFailure::source_unavailable);
    }
    if (!state.policy || network_controls::decision(*state.policy, destination.host, destination.port) ==
                             NetworkDecision::deny) {
      return network_proxy::refuse(ProxyFailure::destination_denied);
    }
  }
  return std::move(asked->effect);
}

}  // namespace kelto::network_policy
