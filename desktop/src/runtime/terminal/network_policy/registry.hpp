#pragma once

// The command policy registry: the one place that knows which components act
// on the network for which agent command, under which owner scope and policy
// revision. A component registers as a `ManagedPolicyTarget` and gets a
// `CommandPolicyLease`; policy transitions act on the same state, so they
// can find and retire every lease they overtake.
//
// Locks: one registry mutex for the whole state, and one target lock per
// registration. The order is target lock first, registry lock second. Target
// locks are only ever tried: `effect` retries for 25 ms, a retirement sleeps
// 1 ms between tries until its deadline, so a connection that holds an effect
// for long makes a transition fail rather than wait. The registry lock is
// never held while a target retires.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelto_core/result.hpp"
#include "kelto_core/sync.hpp"
#include "runtime/channel/families/local_tools/network_records.hpp"
#include "runtime/terminal/network_policy/policy_error.hpp"
#include "runtime/terminal/network_proxy/proxy_failure.hpp"

namespace kelto::network_policy {

using runtime_control::CommandNetworkAdmission;
using runtime_control::DestinationAmendment;
using runtime_control::DestinationCompatibility;
using runtime_control::ManagedNetworkPolicy;
using runtime_control::PolicyFreezeTicket;
using runtime_control::TemporaryReachPrepare;
using network_proxy::ProxyFailure;
using network_proxy::ProxyResult;

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kMaxRegistrations = 64;
inline constexpr std::size_t kMaxScopes = 64;
inline constexpr std::size_t kMaxReachIds = 128;
inline constexpr auto kEffectBudget = std::chrono::milliseconds(25);
inline constexpr auto kRetireDeadline = std::chrono::milliseconds(250);

// A component that acts on the network for one command. Implementations
// answer from their own state and never call back into the registry.
class ManagedPolicyTarget {
 public:
  virtual ~ManagedPolicyTarget() = default;

  // The admission the target works under.
  [[nodiscard]] virtual std::optional<CommandNetworkAdmission> policy_admission() = 0;
  // An owner and policy revision registered without an admission.
  [[nodiscard]] virtual std::optional<std::pair<CommandNetworkOwner, std::uint64_t>> policy_scope() {
    return std::nullopt;
  }
  // Temporary reach grants the target needs.
  [[nodiscard]] virtual std::vector<std::string> reach_dependencies() { return {}; }
  // Stops acting for the command; may be called more than once.
  [[nodiscard]] virtual Status retire() = 0;
  // Stops the target's traffic to one exact destination.
  [[nodiscard]] virtual Status retire_destination(std::string_view, std::uint16_t) {
    return fail("terminal_command_controls_unavailable");
  }
};

struct TargetLockTag {};

// One live registration, shared by the registry's table and the lease.
struct Registration {
  PolicyScope scope;
  std::vector<std::string> reach_dependencies;
  std::optional<std::string> run_id;
  std::optional<std::string> task_epoch;
  std::optional<std::pair<std::string, std::string>> session;
  std::shared_ptr<ManagedPolicyTarget> target;
  std::uint64_t id = 0;
  std::uint64_t policy_revision = 0;
  Guarded<TargetLockTag> target_lock;
  // Set once, before the target retires; read without the registry lock.
  std::atomic<bool> retired{false};

  [[nodiscard]] bool is_retired() const noexcept { return retired.load(std::memory_order_acquire); }
  void mark_retired() noexcept { retired.store(true, std::memory_order_release); }
};

using RegistrationList = std::vector<std::shared_ptr<Registration>>;

// Retires the targets in order, each under its target lock taken by tries
// 1 ms apart until the deadline: TransitionBusy when a lock stays held past
// it, RetirementUnconfirmed for a poisoned lock or a failed `retire`.
// Targets retired before a failure stay retired.
[[nodiscard]] PolicyStatus retire_targets(const RegistrationList& registrations, Clock::time_point deadline);

namespace detail {
struct RegistryCore;
struct LeaseView;
}

// Held while a component acts for its command: no retirement of the
// registration completes meanwhile.
class CommandPolicyEffect {
 public:
  CommandPolicyEffect(std::shared_ptr<Registration> registration, Guarded<TargetLockTag>::Lock lock)
      : registration_(std::move(registration)), lock_(std::move(lock)) {}

 private:
  std::shared_ptr<Registration> registration_;
  Guarded<TargetLockTag>::Lock lock_;
};

// One exact destination of a forwarding step.
struct Destination {
  std::string host;
  std::uint16_t port = 0;
};

class CommandPolicyLease {
 public:
  CommandPolicyLease(std::weak_ptr<detail::RegistryCore> registry, std::shared_ptr<Registration> registration)
      : registry_(std::move(registry)), registration_(std::move(registration)) {}
  CommandPolicyLease(CommandPolicyLease&&) noexcept = default;
  CommandPolicyLease& operator=(CommandPolicyLease&& other) noexcept;
  CommandPolicyLease(const CommandPolicyLease&) = delete;
  CommandPolicyLease& operator=(const CommandPolicyLease&) = delete;
  // Retires; a refusal leaves the registration listed and retired.
  ~CommandPolicyLease();

  // Whether the component may still act: not retired, the registry open,
  // the scope without a transition, a compatible revision, the task
  // admission and every reach grant still holding. RetirementUnconfirmed,
  // or TransitionBusy when the target lock stays held for 25 ms.
  [[nodiscard]] PolicyResult<CommandPolicyEffect> effect() const;

  // Marks the registration retired, retires the target (deadline 250 ms)
  // and removes the registration. A refusal leaves it listed. Safe to call
  // more than once.
  [[nodiscard]] PolicyStatus retire();

  // A copy of the scope's current policy; "command_network_source_unavailable"
  // when the lease is not effective or the scope has no policy.
  [[nodiscard]] ProxyResult<ManagedNetworkPolicy> destination_policy() const;

  // The effect to hold while forwarding to these destinations; refused with
  // "command_network_source_unavailable" (not effective, or a destination
  // whose amendment is pending) or "command_network_destination_denied".
  [[nodiscard]] ProxyResult<CommandPolicyEffect> destination_effects(std::span<const Destination> destinations) const;

  // Whether an active reach grant the registration depends on names exactly
  // this host and port.
  [[nodiscard]] ProxyResult<bool> temporary_destination_allowed(std::string_view host, std::uint16_t port) const;

  // The tenant's shared list and the task restriction for one destination,
  // without taking the effect: "command_network_cancelled" while the tenant's
  // list is in transition or the lease is gone.
  [[nodiscard]] network_proxy::ProxyStatus shared_destination(std::string_view host, std::uint16_t port,
                                                              std::optional<std::string_view> scheme) const;

  // For a task member's destination: the task's authorized flag once the
  // task admits the run and its restriction accepts an https tunnel there;
  // false for a run that is no task member.
  [[nodiscard]] ProxyResult<bool> task_destination_allowed(std::string_view host, std::uint16_t port,
                                                           std::optional<std::string_view> scheme) const;

  [[nodiscard]] std::uint64_t id() const { return registration_ ? registration_->id : 0; }

 private:
  // The effect, the registry lock and the scope, for the lease questions;
  // "command_network_source_unavailable" when any is missing.
  [[nodiscard]] ProxyResult<detail::LeaseView> view() const;

  std::weak_ptr<detail::RegistryCore> registry_;
  std::shared_ptr<Registration> registration_;
};

// A task network as the browser task policy holds it: the key, the epoch it
// was issued for and the registry that issued it (never kept alive by it).
struct TaskPolicyTicket {
  CommandNetworkOwner owner;
  std::string task_id;
  std::string epoch;
  std::weak_ptr<detail::RegistryCore> registry;

  // Revokes the task network and marks its members' registrations retired;
  // their targets retire through `retire_task_network` or on their own.
  [[nodiscard]] PolicyStatus fence() const;
};

// What a terminal shell remembers about the runs it served.
struct ShellRunRecord {
  std::set<std::string> served_runs;
  bool task_bound = false;
  // Set once a shell served a task: it serves no command outside a task
  // while its scope has any task network.
  bool exclusive = false;
};

// Whether a person's network consent covers the task network.
using ConsentMatches = std::function<bool(const CommandNetworkAdmission& admission,
                                          const std::set<std::string>& members,
                                          const std::vector<std::string>& origins)>;

// Write paths and read pins a command's sandbox gets from its reach grants.
struct ReachControls {
  std::vector<std::string> write_paths;
  std::vector<std::string> read_paths;
};

// A cheap handle; copies share one registry.
class CommandPolicyRegistry {
 public:
  CommandPolicyRegistry();

  [[nodiscard]] PolicyResult<CommandPolicyLease> register_target(std::shared_ptr<ManagedPolicyTarget> target) const;

  // The owner's scope may proceed at the revision; creates the scope.
  [[nodiscard]] PolicyStatus admit_owner_revision(const CommandNetworkOwner& owner, std::uint64_t revision) const;

  // Command policy transitions of the terminal process manager.
  [[nodiscard]] PolicyResult<PolicyFreezeTicket> freeze_command_policy(const CommandNetworkOwner& owner,
                                                                      std::uint64_t revision,
                                                                      std::string_view transition_id) const;
  [[nodiscard]] PolicyStatus finish_command_policy(const PolicyFreezeTicket& ticket,
                                                   std::uint64_t confirmed_revision) const;
  // Closes the registry for good and retires every registration.
  [[nodiscard]] PolicyStatus retire_command_policy() const;

  // Destination amendments.
  [[nodiscard]] PolicyResult<PolicyFreezeTicket> prepare_destination_amendment(
      const DestinationAmendment& amendment) const;
  [[nodiscard]] PolicyStatus finish_destination_amendment(const PolicyFreezeTicket& ticket,
                                                          std::uint64_t confirmed_revision) const;
  [[nodiscard]] bool destination_policy_compatible(const DestinationCompatibility& request) const;

  // Temporary reach.
  [[nodiscard]] PolicyStatus prepare_reach(const TemporaryReachPrepare& request) const;
  [[nodiscard]] PolicyStatus revoke_reach(const CommandNetworkOwner& owner, std::uint64_t revision,
                                          const std::vector<std::string>& grant_ids) const;
  [[nodiscard]] PolicyResult<std::vector<std::string>> reach_write_paths(
      const CommandNetworkOwner& owner, std::uint64_t revision, const std::vector<std::string>& grant_ids) const;
  [[nodiscard]] PolicyResult<ReachControls> reach_controls(const CommandNetworkOwner& owner, std::uint64_t revision,
                                                           const std::vector<std::string>& grant_ids) const;

  // Shared destination policy of the owner's tenant. A freeze installs the
  // new policy and retires every registration of the tenant; the manager
  // then closes the tenant's shells, confirms and finishes with the ticket.
  [[nodiscard]] PolicyResult<PolicyFreezeTicket> freeze_shared(const CommandNetworkOwner& owner,
                                                              const runtime_control::SharedDestinationPolicy& policy,
                                                              std::string_view transition_id, bool reuse) const;
  [[nodiscard]] PolicyStatus confirm_shared_retirement(const PolicyFreezeTicket& ticket) const;
  [[nodiscard]] PolicyStatus finish_shared(const PolicyFreezeTicket& ticket,
                                           const runtime_control::SharedDestinationPolicy& policy) const;
  // Whether a command of the owner may start now; a command that will not
  // run behind its proxy only while the tenant's list is empty.
  [[nodiscard]] PolicyStatus shared_admission(const CommandNetworkOwner& owner, bool managed) const;
  // The part of a shared policy sync that needs no transition: a new tenant
  // with an empty list is recorded, unchanged rules only raise the revision
  // (answer true). False when the rules change and the full transition must
  // run; a pending transition is TransitionBusy unless the caller reconciles.
  [[nodiscard]] PolicyResult<bool> sync_shared_in_place(const CommandNetworkOwner& owner,
                                                        const runtime_control::SharedDestinationPolicy& policy,
                                                        bool reconciled) const;

  // Task networks.
  [[nodiscard]] PolicyResult<TaskPolicyTicket> prepare_task_network(const CommandNetworkAdmission& admission,
                                                                   std::string_view task_id,
                                                                   const std::vector<std::string>& members,
                                                                   const std::vector<std::string>& origins) const;
  [[nodiscard]] PolicyResult<TaskPolicyTicket> replace_task_network(const TaskPolicyTicket& old_ticket,
                                                                   const CommandNetworkAdmission& admission,
                                                                   std::string_view task_id,
                                                                   const std::vector<std::string>& members,
                                                                   const std::vector<std::string>& origins) const;
  [[nodiscard]] PolicyStatus authorize_task_network(const TaskPolicyTicket& ticket,
                                                    const ConsentMatches& consent) const;
  [[nodiscard]] PolicyStatus activate_task_network(const TaskPolicyTicket& ticket) const;
  [[nodiscard]] PolicyResult<TaskPolicyTicket> rotate_task_network(const TaskPolicyTicket& ticket) const;
  [[nodiscard]] PolicyStatus revoke_task_network(const TaskPolicyTicket& ticket) const;
  [[nodiscard]] PolicyStatus release_task_network(const TaskPolicyTicket& ticket) const;
  // The epoch a member command's admission must carry.
  [[nodiscard]] PolicyResult<std::string> task_admission_stamp(const TaskPolicyTicket& ticket,
                                                               const CommandNetworkAdmission& admission) const;
  // Retires the registrations of the task's members (an active task goes
  // back to prepared meanwhile).
  [[nodiscard]] PolicyStatus retire_task_network(const TaskPolicyTicket& ticket) const;
  // Members and former members, whose shells are closed; refused while the
  // task is active.
  [[nodiscard]] PolicyResult<std::set<std::string>> task_cleanup_members(const TaskPolicyTicket& ticket,
                                                                        const CommandNetworkOwner& owner) const;
  [[nodiscard]] PolicyStatus validate_task_admission_stamp(const CommandNetworkAdmission& admission) const;
  [[nodiscard]] PolicyStatus task_start_admission(const std::optional<CommandNetworkOwner>& owner,
                                                  const std::optional<std::string>& run_id,
                                                  const std::optional<CommandNetworkAdmission>& admission) const;
  [[nodiscard]] PolicyStatus task_shell_reuse_admission(const std::optional<CommandNetworkOwner>& owner,
                                                        const std::optional<std::string>& run_id,
                                                        const ShellRunRecord& shell) const;

  // How many registrations are listed, for tests and diagnostics.
  [[nodiscard]] std::size_t registration_count() const;

  [[nodiscard]] const std::shared_ptr<detail::RegistryCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::RegistryCore> core_;
};

namespace reach {
// At most 128 identifiers of 64 lower-case hexadecimal digits, none repeated.
[[nodiscard]] PolicyStatus valid_ids(std::span<const std::string> ids);
}  // namespace reach

}  // namespace kelto::network_policy
