#include "runtime/terminal/network_proxy/network_state.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "kelto_browser_contract/network_policy.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/terminal/network_controls/network_controls.hpp"

namespace kelto::network_proxy {

namespace {

constexpr std::string_view kAttestationUnavailable = "terminal_command_attestation_unavailable";
constexpr std::string_view kControlsUnavailable = "terminal_command_controls_unavailable";
constexpr std::string_view kStateUnavailable = "terminal_state_unavailable";
constexpr std::string_view kPoisoned = "terminal_state_poisoned";

std::unexpected<ProxyFailure> source_unavailable() { return refuse(ProxyFailure::source_unavailable); }

UniqueFd duplicate(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

bool same_destination(const CommandNetworkSource& a, const CommandNetworkSource& b) {
  return a.host == b.host && a.port == b.port && a.protocol == b.protocol;
}

// Removes every entry of `group` (each removal closes its held copy).
template <class Entries>
void remove_group(Entries& entries, std::string_view group) {
  std::erase_if(entries, [&](const auto& entry) { return entry.second.group == group; });
}

// Cuts every live retirement that `concerned` names and forgets the dead
// ones; false when a cut found its connection inside a step (that one stays
// listed for the next attempt).
template <class Retirements, class Concerned>
bool cut_retirements(Retirements& retirements, const Concerned& concerned) {
  bool complete = true;
  for (auto entry = retirements.begin(); entry != retirements.end();) {
    auto retirement = entry->second.lock();
    if (!retirement) {
      entry = retirements.erase(entry);
    } else if (!concerned(*retirement)) {
      ++entry;
    } else if (retirement->retire()) {
      entry = retirements.erase(entry);
    } else {
      complete = false;
      ++entry;
    }
  }
  return complete;
}

}  // namespace

// ---- observation

Result<NetworkSessionObservation> NetworkSessionObservation::observe(const platform::SessionMembership& membership,
                                                                     std::vector<pid_t> excluded) {
  if (auto verified = membership.verify(); !verified) {
    if (verified.error().code() == "process_anchor_invalid") return fail("terminal_process_group_invalid");
    return fail("terminal_status_unavailable");
  }
  return NetworkSessionObservation{membership, std::move(excluded)};
}

// ---- allowed connections

bool ConnectionRetirement::retire() {
  cancel_.store(true, std::memory_order_release);
  auto tried = effect_lock_.try_lock(kPoisoned);
  if (!tried || !tried->has_value()) return false;
  if (::shutdown(shutdown_socket_.get(), SHUT_RDWR) == 0) return true;
  return errno == ENOTCONN;
}

ProxyResult<ConnectionEffect> ResolvedConnection::effect() const {
  ConnectionRetirement& retirement = *retirement_;
  const auto helper_holds = [&] {
    return retirement.expected_helper_ == nullptr || retirement.expected_helper_->revalidate().has_value();
  };
  if (!helper_holds()) return source_unavailable();
  if (retirement.cancelled()) return refuse(ProxyFailure::cancelled);
  auto lock = retirement.effect_lock_.lock(kPoisoned);
  if (!lock) return source_unavailable();
  if (retirement.cancelled()) return refuse(ProxyFailure::cancelled);
  if (!helper_holds()) return source_unavailable();
  return ConnectionEffect(retirement_, std::move(*lock));
}

// ---- creation and the checks every step repeats

Result<std::shared_ptr<CommandNetworkState>> CommandNetworkState::new_with_expected_helper(
    CommandNetworkAdmission admission, const platform::SessionMembership& membership, std::vector<pid_t> excluded,
    SharedLaunchHelper expected_helper) {
  if (expected_helper) {
    if (expected_helper->runtime_session_id() != admission.runtime_session_id) return fail(kAttestationUnavailable);
    if (auto revalidated = expected_helper->revalidate(); !revalidated) return std::unexpected(revalidated.error());
    if (expected_helper->owner_revision() != admission.native_owner_revision) return fail(kAttestationUnavailable);
  }
  auto observation = NetworkSessionObservation::observe(membership, std::move(excluded));
  if (!observation) return std::unexpected(observation.error());
  if (auto valid = validate_admission(admission, network_controls::validate); !valid) {
    return std::unexpected(valid.error());
  }
  return std::make_shared<CommandNetworkState>(Passkey{}, std::move(admission), std::move(*observation),
                                               std::move(expected_helper));
}

CommandNetworkState::CommandNetworkState(Passkey, CommandNetworkAdmission admission,
                                         NetworkSessionObservation observation, SharedLaunchHelper expected_helper)
    : observation_(std::move(observation)),
      expected_helper_(std::move(expected_helper)),
      state_(std::move(admission)) {}

CommandNetworkState::~CommandNetworkState() { (void)retire(); }

bool CommandNetworkState::helper_holds() const {
  return expected_helper_ == nullptr || expected_helper_->revalidate().has_value();
}

bool CommandNetworkState::live(const NetworkDeadline& deadline) const {
  return !deadline || NetworkClock::now() < *deadline;
}

ProxyResult<platform::SourceWatch> CommandNetworkState::capture(int client, NetworkDeadline deadline) {
  if (!helper_holds() || retired() || !live(deadline)) return source_unavailable();
  auto watch = platform::SourceWatch::capture(client, observation_.membership, observation_.excluded, retired_);
  if (!watch) return source_unavailable();
  if (retired() || !live(deadline)) return source_unavailable();
  return std::move(*watch);
}

ProxyStatus CommandNetworkState::observe_held(HeldConnection& held) {
  if (!helper_holds() || retired() || !live(held.deadline)) return source_unavailable();
  if (held.watch.recheck(held.socket.get(), retired_) != platform::SourceOutcome::same) return source_unavailable();
  if (retired() || !live(held.deadline)) return source_unavailable();
  return {};
}

// ---- holding

ProxyResult<std::string> CommandNetworkState::insert_captured(UniqueFd held_copy, platform::SourceWatch captured,
                                                              PinnedDestination destination,
                                                              CommandNetworkProtocol protocol,
                                                              NetworkDeadline deadline) {
  // Every failure below drops the held copy and the destination with the
  // arguments.
  if (retired() || !live(deadline)) return source_unavailable();
  auto locked = state_.lock(kPoisoned);
  if (!locked) return source_unavailable();
  State& state = **locked;
  std::erase_if(state.retirements, [](const auto& entry) { return entry.second.expired(); });
  if (state.entries.size() + state.retirements.size() >= kMaxHeldConnections) {
    return refuse(ProxyFailure::capacity_unavailable);
  }

  if (state.entries.size() >= kMaxHeldConnections) return refuse(ProxyFailure::capacity_unavailable);
  if (!live(deadline)) return source_unavailable();
  // A policy that stopped asking (an amendment, a new revision) must not be
  // put before a person as if it still did.
  if (destination.decision != network_controls::NetworkDecision::ask ||
      network_controls::decision(state.admission.policy, destination.host, destination.port) != network_controls::NetworkDecision::ask) {
    return refuse(ProxyFailure::request_invalid);
  }
  HeldConnection held{deadline, std::move(captured), std::move(held_copy)};
  if (auto alive = observe_held(held); !alive) return std::unexpected(alive.error());
  if (!live(deadline)) return source_unavailable();
  auto pending_id = fresh_token(32);
  if (!pending_id) return source_unavailable();
  if (state.entries.contains(*pending_id)) return refuse(ProxyFailure::capacity_unavailable);

  const CommandNetworkAdmission& admission = state.admission;
  CommandNetworkSource source{.owner = admission.owner,
                              .runtime_session_id = admission.runtime_session_id,
                              .native_owner_revision = admission.native_owner_revision,
                              .terminal_session_id = admission.terminal_session_id,
                              .terminal_generation = admission.terminal_generation,
                              .run_id = admission.run_id,
                              .call_id = {},
                              .command_id = admission.command_id,
                              .pending_id = *pending_id,
                              .policy_revision = admission.policy_revision,
                              .host = destination.host,
                              .port = destination.port,
                              .protocol = protocol,
                              .addresses = {}};
  for (const IpAddress& address : destination.addresses) {
    source.addresses.push_back(network_policy::canonical_address(address));
  }
  std::string group = *pending_id;
  for (const auto& [id, entry] : state.entries) {
    if (!entry.source.call_id.empty() && same_destination(entry.source, source) && live(entry.deadline)) {
      source.call_id = entry.source.call_id;
      group = entry.group;
      break;
    }
  }
  state.entries.emplace(*pending_id, PendingConnection{.source = std::move(source),
                                                       .group = std::move(group),
                                                       .destination = std::move(destination),
                                                       .deadline = deadline,
                                                       .held = std::move(held)});
  return std::move(*pending_id);
}

ProxyResult<std::optional<ResolvedConnection>> CommandNetworkState::wait_resolution(std::string_view pending_id) {
  if (retired()) return refuse(ProxyFailure::cancelled);
  auto locked = state_.lock(kPoisoned);
  if (!locked) return source_unavailable();
  State& state = **locked;
  auto queued = std::ranges::find_if(state.resolved, [&](const ResolvedConnection& connection) {
    return connection.source().pending_id == pending_id;
  });
  if (queued != state.resolved.end()) {
    ResolvedConnection connection = std::move(*queued);
    state.resolved.erase(queued);
    // A connection cut while it was queued would fail its first step
    // anyway; it is not handed back at all.
    if (connection.retirement()->cancelled()) return refuse(ProxyFailure::cancelled);
    if (!observe_held(connection.held())) return source_unavailable();
    return std::optional<ResolvedConnection>(std::move(connection));
  }
  auto held = state.entries.find(pending_id);
  if (held == state.entries.end()) return source_unavailable();
  if (live(held->second.deadline)) return std::optional<ResolvedConnection>{};
  const std::string group = held->second.group;
  remove_group(state.entries, group);
  return source_unavailable();
}

ProxyStatus CommandNetworkState::discard_pending(std::string_view pending_id) {
  auto locked = state_.lock(kPoisoned);
  if (!locked) return source_unavailable();
  if (auto entry = (*locked)->entries.find(pending_id); entry != (*locked)->entries.end()) {
    (*locked)->entries.erase(entry);
  }
  return {};
}

bool CommandNetworkState::take_person_denial(std::string_view pending_id) {
  auto locked = state_.lock(kPoisoned);
  if (!locked) return false;
  auto denial = (*locked)->person_denials.find(pending_id);
  if (denial == (*locked)->person_denials.end()) return false;
  (*locked)->person_denials.erase(denial);
  return true;
}

// ---- the runtime's operations

Result<std::optional<CommandNetworkSource>> CommandNetworkState::claim(std::string_view terminal_session_id,
                                                                       std::string_view command_id,
                                                                       std::uint64_t terminal_generation,
                                                                       std::string_view run_id,
                                                                       std::string_view call_id) {
  using Claimed = std::optional<CommandNetworkSource>;
  if (retired()) return Claimed{};
  auto locked = state_.lock(kStateUnavailable);
  if (!locked) return fail(kStateUnavailable);
  State& state = **locked;
  const CommandNetworkAdmission& admission = state.admission;
  if (!continuation::identity(call_id) || terminal_session_id != admission.terminal_session_id ||
      command_id != admission.command_id || terminal_generation != admission.terminal_generation ||
      run_id != admission.run_id) {
    return fail(kControlsUnavailable);
  }

  std::set<std::string, std::less<>> expired;
  for (const auto& [id, entry] : state.entries) {
    if (!live(entry.deadline)) expired.insert(entry.group);
  }
  std::erase_if(state.entries, [&](const auto& entry) { return expired.contains(entry.second.group); });

  auto selected = std::ranges::find_if(state.entries, [&](const auto& entry) {
    return entry.second.source.call_id == call_id && entry.second.group == entry.first;
  });
  if (selected == state.entries.end()) {
    selected = std::ranges::find_if(state.entries, [](const auto& entry) { return entry.second.source.call_id.empty(); });
  }
  if (selected == state.entries.end()) return Claimed{};
  if (!observe_held(selected->second.held) || !live(selected->second.deadline)) {
    const std::string group = selected->second.group;
    remove_group(state.entries, group);
    return Claimed{};
  }
  selected->second.source.call_id = std::string(call_id);
  const std::string& leader = selected->first;
  const CommandNetworkSource claimed = selected->second.source;
  for (auto& [id, entry] : state.entries) {
    if (id != leader && entry.source.call_id.empty() && same_destination(entry.source, claimed)) {
      entry.group = leader;
      entry.source.call_id = std::string(call_id);
    }
  }
  return Claimed(claimed);
}

bool CommandNetworkState::observe(const CommandNetworkSource& source) {
  auto locked = state_.lock(kPoisoned);
  if (!locked) return false;
  State& state = **locked;
  if (!validate_source(source)) return false;
  auto entry = state.entries.find(source.pending_id);
  if (entry == state.entries.end() || entry->second.source != source || entry->second.group != entry->first) {
    return false;
  }
  if (!live(entry->second.deadline) || !observe_held(entry->second.held)) {
    const std::string group = entry->second.group;
    remove_group(state.entries, group);
    return false;
  }
  return true;
}

bool CommandNetworkState::resolve(const CommandNetworkSource& source, ConnectionDecision decision,
                                  std::string_view request_id) {
  auto locked = state_.lock(kPoisoned);
  if (!locked) return false;
  State& state = **locked;
  if (!continuation::identity(request_id) || !validate_source(source)) return false;
  auto leader = state.entries.find(source.pending_id);
  if (leader == state.entries.end() || leader->second.source != source || leader->second.group != leader->first) {
    return false;
  }
  const std::string group = leader->first;
  if (!live(leader->second.deadline) || !observe_held(leader->second.held)) {
    remove_group(state.entries, group);
    return false;
  }

  std::vector<PendingConnection> taken;
  for (auto entry = state.entries.begin(); entry != state.entries.end();) {
    if (entry->second.group != group) {
      ++entry;
      continue;
    }
    PendingConnection connection = std::move(entry->second);
    entry = state.entries.erase(entry);
    // A dead member is closed here and left out of the decision.
    if (live(connection.deadline) && observe_held(connection.held)) taken.push_back(std::move(connection));
  }
  if (taken.empty() || retired()) return false;

  bool decided = false;
  for (PendingConnection& connection : taken) {
    if (decision == ConnectionDecision::deny) {
      connection.held.socket.reset();
      // Past the limit the denial is not remembered: its thread then fails
      // instead of ending quietly.
      if (state.person_denials.size() < kMaxPersonDenials) state.person_denials.insert(connection.source.pending_id);
      decided = true;
      continue;
    }
    UniqueFd shutdown_copy = duplicate(connection.held.socket.get());
    if (!shutdown_copy) continue;
    auto retirement =
        std::make_shared<ConnectionRetirement>(connection.source, group, std::move(shutdown_copy), expected_helper_);
    state.retirements.insert_or_assign(connection.source.pending_id, retirement);
    state.resolved.emplace_back(std::move(connection.destination), std::move(connection.source),
                                std::move(connection.held), std::move(retirement));
    decided = true;
  }
  return decided;
}

bool CommandNetworkState::retire_source(const CommandNetworkSource& source) {
  if (!validate_source(source)) return false;
  auto locked = state_.lock(kPoisoned);
  if (!locked) return false;
  State& state = **locked;
  if (auto entry = state.entries.find(source.pending_id);
      entry != state.entries.end() && entry->second.source == source) {
    if (entry->second.group == entry->first) {
      remove_group(state.entries, source.pending_id);
    } else {
      state.entries.erase(entry);
    }
    return true;
  }

  // After an allow the leader's connection and every member that shared its
  // decision are cut together, as before it they would have been dropped
  // together.
  bool found = false;
  for (const auto& [id, weak] : state.retirements) {
    if (auto retirement = weak.lock(); retirement && retirement->source() == source) found = true;
  }
  if (!found) {
    std::erase_if(state.retirements, [](const auto& entry) { return entry.second.expired(); });
    return false;
  }
  const auto concerned = [&](const ConnectionRetirement& retirement) {
    return retirement.source() == source || retirement.group() == source.pending_id;
  };
  const bool complete = cut_retirements(state.retirements, concerned);
  if (complete) {
    std::erase_if(state.resolved,
                  [&](const ResolvedConnection& connection) { return concerned(*connection.retirement()); });
  }
  return complete;
}

// ---- the owner's operations

Result<CommandNetworkAdmission> CommandNetworkState::policy_admission() {
  if (!helper_holds() || retired()) return fail(kControlsUnavailable);
  auto tried = state_.try_lock(kStateUnavailable);
  if (!tried) return fail(kStateUnavailable);
  if (!tried->has_value()) return fail(kControlsUnavailable);
  CommandNetworkAdmission copy = (**tried)->admission;
  if (retired()) return fail(kControlsUnavailable);
  return copy;
}

Status CommandNetworkState::retire() {
  retired_.store(true, std::memory_order_release);
  auto locked = state_.lock(kStateUnavailable);
  if (!locked) return fail(kStateUnavailable);
  return retire_locked(**locked);
}

Status CommandNetworkState::retire_bounded() {
  retired_.store(true, std::memory_order_release);
  auto tried = state_.try_lock(kStateUnavailable);
  if (!tried) return fail(kStateUnavailable);
  if (!tried->has_value()) return fail(kControlsUnavailable);
  return retire_locked(***tried);
}

Status CommandNetworkState::retire_locked(State& state) {
  state.entries.clear();
  // A connection inside a step keeps everything for the next attempt.
  if (!cut_retirements(state.retirements, [](const ConnectionRetirement&) { return true; })) {
    return fail(kControlsUnavailable);
  }
  state.retirements.clear();
  state.resolved.clear();
  state.person_denials.clear();
  return {};
}

Status CommandNetworkState::retire_destination(std::string_view host, std::uint16_t port) {
  auto tried = state_.try_lock(kControlsUnavailable);
  if (!tried || !tried->has_value()) return fail(kControlsUnavailable);
  State& state = ***tried;
  const auto concerned = [&](const CommandNetworkSource& source) { return source.host == host && source.port == port; };
  std::erase_if(state.entries, [&](const auto& entry) { return concerned(entry.second.source); });
  if (!cut_retirements(state.retirements,
                       [&](const ConnectionRetirement& retirement) { return concerned(retirement.source()); })) {
    return fail(kControlsUnavailable);
  }
  std::erase_if(state.resolved, [&](const ResolvedConnection& connection) { return concerned(connection.source()); });
  return {};
}

// ---- the held step of a forwarding thread

ProxyResult<ResolvedConnection> hold_for_decision(CommandNetworkState& state, int client,
                                                  platform::SourceWatch captured, PinnedDestination destination,
                                                  CommandNetworkProtocol protocol, NetworkDeadline deadline,
                                                  const std::atomic<bool>& stopping) {
  UniqueFd held_copy = duplicate(client);
  if (!held_copy) return refuse(ProxyFailure::transport_unavailable);
  auto pending_id = state.insert_captured(std::move(held_copy), std::move(captured), std::move(destination),
                                          protocol, deadline);
  if (!pending_id) return std::unexpected(pending_id.error());

  ProxyResult<std::optional<ResolvedConnection>> waited = std::optional<ResolvedConnection>{};
  while (true) {
    if (stopping.load(std::memory_order_acquire)) {
      waited = refuse(ProxyFailure::cancelled);
      break;
    }
    if (deadline && NetworkClock::now() >= *deadline) {
      waited = refuse(ProxyFailure::transport_unavailable);
      break;
    }
    waited = state.wait_resolution(*pending_id);
    if (!waited || waited->has_value()) break;
    std::this_thread::sleep_for(kResolutionPoll);
  }
  if (auto discarded = state.discard_pending(*pending_id); !discarded) return std::unexpected(discarded.error());
  if (waited && waited->has_value()) return std::move(**waited);
  if (state.take_person_denial(*pending_id)) return refuse(ProxyFailure::none);
  return std::unexpected(waited ? ProxyFailure::source_unavailable : waited.error());
}

}  // namespace kelto::network_proxy
