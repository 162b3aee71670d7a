#pragma once

// Attested agent commands. Before a command runs, the runtime has the
// desktop probe the session's live shell, fingerprint what the command line
// would run there, register the command's network admission with the
// command policy registry and hand back a ticket. When the runtime starts
// the command with that ticket, the shell is probed again: the same shell
// process, the same working directory and the same fingerprint, or the
// command does not start. The ticket lives as long as its registration: a
// policy transition that retires the registration makes the ticket invalid.
//
// The terminal process manager keeps one `AttestationSlot` per session and
// calls it under its own lock; the probe blocks that caller while it runs.
// Every refusal is a terminal reason code.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/channel/families/local_tools/command_attestation/command_attestation.hpp"
#include "runtime/channel/families/local_tools/command_attestation/launch_services.hpp"
#include "runtime/channel/families/local_tools/terminal_records.hpp"
#include "runtime/terminal/command_attestation/identity.hpp"
#include "runtime/terminal/command_attestation/probe.hpp"
#include "runtime/terminal/command_attestation/probe_session.hpp"
#include "runtime/terminal/command_attestation/shell_process.hpp"
#include "runtime/terminal/network_policy/registry.hpp"

namespace kelto::command_attestation {

using runtime_control::CommandAttestationBinding;
using runtime_control::CommandAttestationTicket;
using runtime_control::CommandControls;
using runtime_control::CommandNetworkAdmission;
using runtime_control::ManagedNetworkPolicy;
// The start request of a terminal command as the control channel hands it
// over: the carried start and the agent boundary it asked for.
using TerminalStartRequest = runtime_control::command_attestation::LaunchRequest;

inline constexpr std::string_view kRequestInvalid = "terminal_request_invalid";
inline constexpr std::string_view kAttestationUnavailable = "terminal_command_attestation_unavailable";
inline constexpr std::string_view kStatusUnavailable = "terminal_status_unavailable";
inline constexpr std::string_view kStateUnavailable = "terminal_state_unavailable";
inline constexpr std::string_view kControlsUnavailable = "terminal_command_controls_unavailable";

// Equality of the records that travel: every field, byte for byte.
[[nodiscard]] bool same_binding(const CommandAttestationBinding& a, const CommandAttestationBinding& b);
[[nodiscard]] bool same_ticket(const CommandAttestationTicket& a, const CommandAttestationTicket& b);
[[nodiscard]] bool same_request(const TerminalStartRequest& a, const TerminalStartRequest& b);
[[nodiscard]] bool same_controls(const CommandControls& a, const CommandControls& b);

// The binding's own rules and its agreement with the start request;
// "terminal_request_invalid" at the first that fails.
[[nodiscard]] Status validate_binding(const CommandAttestationBinding& binding, const TerminalStartRequest& request);

// What the command sandbox knows of a command's controls beyond the record
// itself: the read binding attached when they were attested.
class CommandControlsReads {
 public:
  virtual ~CommandControlsReads() = default;
  // Success while the bound files and directories are still the same ones.
  [[nodiscard]] virtual Status revalidate_reads(const CommandControls& controls) = 0;
  // The controls as the fingerprint sees them, bindings included.
  [[nodiscard]] virtual Result<identity::ControlsMaterial> material(const CommandControls& controls) = 0;
};

// The record's fields, without any binding.
[[nodiscard]] identity::ControlsMaterial record_material(const CommandControls& controls);

// Until the sandbox binds reads, controls that restrict reads cannot be
// revalidated ("terminal_command_controls_unavailable"); controls that
// restrict none need no binding.
class UnboundCommandControls final : public CommandControlsReads {
 public:
  Status revalidate_reads(const CommandControls& controls) override;
  Result<identity::ControlsMaterial> material(const CommandControls& controls) override;
};

// What the steps use besides the session and the registry.
struct AttestationServices {
  // Answers the owner revision of the current command controls; until the
  // terminal helper is wired, no revision and so no attestation.
  std::shared_ptr<runtime_control::TerminalLaunchServices> launch =
      std::make_shared<Unavailable<runtime_control::TerminalLaunchServices>>();
  std::shared_ptr<CommandControlsReads> controls = std::make_shared<UnboundCommandControls>();
  // The private temporary root of terminal sessions, when known.
  std::optional<std::string> temporary_root;
  EntropySource entropy = system_entropy();
  ProbeOptions probe;
};

// The owner revision that bindings for this runtime session must carry:
// "terminal_request_invalid" for an id that is not 1 to 256 bytes free of
// control bytes, "terminal_command_attestation_unavailable" when the
// command controls cannot be qualified.
[[nodiscard]] Result<std::string> command_attestation_owner_revision(runtime_control::TerminalLaunchServices& launch,
                                                                     std::string_view owner_id);

// 16 bytes of entropy as 32 lower-case hexadecimal characters, or
// "terminal_state_unavailable".
[[nodiscard]] Result<std::string> fresh_probe_token(const EntropySource& entropy);

// Whether the process still runs, asked without reaping it (it must be a
// child of this process); "terminal_status_unavailable" when the kernel
// cannot tell.
[[nodiscard]] Result<bool> shell_running_without_reaping(std::uint32_t pid);

// What one probe of the live shell saw.
struct Observation {
  std::vector<identity::Stage> stages;
  // One per stage: the absolute executable path, or none for a builtin.
  std::vector<std::optional<std::string>> executables;
  std::string options;
  identity::EnvironmentIdentity environment;
  Directory directory;
  std::uint32_t pid = 0;
};

// The attestation's registration with the command policy registry: it acts
// on nothing, so retiring it only marks every ticket built on it invalid.
class Retirement final : public network_policy::ManagedPolicyTarget {
 public:
  explicit Retirement(CommandNetworkAdmission admission) : admission_(std::move(admission)) {}

  std::optional<CommandNetworkAdmission> policy_admission() override { return admission_; }
  Status retire() override {
    retired_.store(true, std::memory_order_release);
    return ok();
  }

  [[nodiscard]] bool retired() const noexcept { return retired_.load(std::memory_order_acquire); }
  [[nodiscard]] const CommandNetworkAdmission& admission() const noexcept { return admission_; }

 private:
  const CommandNetworkAdmission admission_;
  std::atomic<bool> retired_{false};
};

// What a consumed ticket leaves for the started command.
struct AttestedContinuation {
  std::string command_id;
  network_policy::CommandPolicyLease lease;
};

class PreparedCommand;

namespace unix {

// Probes the session's live shell for the command of `request`.
[[nodiscard]] Result<Observation> observe_invocation(ProbeSession& session, const TerminalStartRequest& request,
                                                     const AttestationServices& services);

// The command's semantic fingerprint from an observation and the inputs
// that shape how it would run.
[[nodiscard]] Result<std::string> identity(const Observation& observation, std::string_view shell_path,
                                           const TerminalStartRequest& request,
                                           const CommandAttestationBinding& binding,
                                           const std::optional<CommandControls>& controls,
                                           const ManagedNetworkPolicy* policy, const AttestationServices& services);

// SHA-256 of the command text, 64 lower-case hexadecimal characters.
[[nodiscard]] std::string command_digest(std::string_view command);

// Builds the ticket and registers the admission; a failure leaves nothing
// registered.
[[nodiscard]] Result<PreparedCommand> prepare(ProbeSession& session, TerminalStartRequest request,
                                              CommandAttestationBinding binding,
                                              std::optional<CommandControls> controls,
                                              CommandNetworkAdmission admission,
                                              const network_policy::CommandPolicyRegistry& registry,
                                              Observation observation, const AttestationServices& services);

}  // namespace unix

class PreparedCommand {
 public:
  PreparedCommand(PreparedCommand&&) noexcept = default;
  PreparedCommand& operator=(PreparedCommand&&) noexcept = default;

  // Whether the ticket still holds for this request in this session.
  [[nodiscard]] Status revalidate(const ProbeSession& session, const CommandAttestationTicket& ticket,
                                  const TerminalStartRequest& request, const std::optional<CommandControls>& controls,
                                  const CommandNetworkAdmission* admission,
                                  const AttestationServices& services) const;
  // Probes again: same shell, same directory, same fingerprint.
  [[nodiscard]] Status refresh(ProbeSession& session, const AttestationServices& services) const;
  // The command id and the lease; the rest is dropped.
  [[nodiscard]] AttestedContinuation into_continuation() &&;
  // Retires the registration now.
  [[nodiscard]] network_policy::PolicyStatus retire_lease();

  [[nodiscard]] const CommandAttestationTicket& ticket() const { return ticket_; }
  [[nodiscard]] const TerminalStartRequest& request() const { return request_; }
  [[nodiscard]] const Observation& observation() const { return observation_; }
  [[nodiscard]] const std::optional<CommandControls>& controls() const { return controls_; }
  [[nodiscard]] const Retirement& retirement() const { return *retirement_; }

 private:
  friend Result<PreparedCommand> unix::prepare(ProbeSession&, TerminalStartRequest, CommandAttestationBinding,
                                               std::optional<CommandControls>, CommandNetworkAdmission,
                                               const network_policy::CommandPolicyRegistry&, Observation,
                                               const AttestationServices&);
  PreparedCommand(CommandAttestationTicket ticket, TerminalStartRequest request, Observation observation,
                  std::optional<CommandControls> controls, std::shared_ptr<Retirement> retirement,
                  network_policy::CommandPolicyLease lease);

  CommandAttestationTicket ticket_;
  TerminalStartRequest request_;
  Observation observation_;
  std::optional<CommandControls> controls_;
  std::shared_ptr<Retirement> retirement_;
  network_policy::CommandPolicyLease lease_;
};

// The one prepared command of a session, driven in the order the control
// operations need: prepare replaces (and retires) an earlier one, consume
// takes it exactly once, observe asks whether it still holds, retire drops
// it.
class AttestationSlot {
 public:
  [[nodiscard]] Result<CommandAttestationTicket> prepare(ProbeSession& session, TerminalStartRequest request,
                                                         CommandAttestationBinding binding,
                                                         std::optional<CommandControls> controls,
                                                         CommandNetworkAdmission admission,
                                                         const network_policy::CommandPolicyRegistry& registry,
                                                         const AttestationServices& services);
  // Refresh, then the start checks; on success the command may start with
  // the continuation's lease, on failure the prepared command is gone.
  [[nodiscard]] Result<AttestedContinuation> consume(ProbeSession& session, const CommandAttestationTicket& ticket,
                                                     const TerminalStartRequest& request,
                                                     const std::optional<CommandControls>& controls,
                                                     const std::optional<CommandNetworkAdmission>& admission,
                                                     const AttestationServices& services);
  [[nodiscard]] Status observe(const ProbeSession& session, const CommandAttestationTicket& ticket,
                               const AttestationServices& services) const;
  // Whether the ticket named the session's prepared command, now retired.
  bool retire(const CommandAttestationTicket& ticket);

  [[nodiscard]] bool holds() const { return prepared_.has_value(); }

 private:
  std::optional<PreparedCommand> prepared_;
};

}  // namespace kelto::command_attestation
