// The answers of a terminal manager to the operations it does not serve.
#include "runtime/channel/bridge/session_services.hpp"

namespace kelto::runtime_control {

namespace {

std::unexpected<TerminalFailure> not_wired() { return terminal_failure(TerminalProcessManager::kUnavailable); }

Refusal not_served() { return refusal<TerminalProcessManager>(); }

}  // namespace

TerminalAnswer<TerminalOutcome> TerminalProcessManager::start_with_network_outcome_and_environment(
    TerminalStartRequest, std::optional<OneTimeTerminalSecret>, std::vector<std::string>, std::optional<CommandControls>,
    std::shared_ptr<ManagedStart>, std::optional<UserEnvironment>) {
  return not_wired();
}

TerminalAnswer<TerminalOutcome> TerminalProcessManager::start_owned_outcome(CommandNetworkOwner, TerminalStartRequest,
                                                                            std::optional<OneTimeTerminalSecret>,
                                                                            std::vector<std::string>,
                                                                            std::optional<CommandControls>,
                                                                            std::optional<UserEnvironment>) {
  return not_wired();
}

TerminalAnswer<std::shared_ptr<ManagedStart>> TerminalProcessManager::managed_start(const TerminalStartRequest&,
                                                                                    const CommandNetworkAdmission&,
                                                                                    bool, std::uint64_t) {
  return not_wired();
}

TerminalAnswer<TerminalOutcome> TerminalProcessManager::write_command_outcome(std::string_view, std::string_view,
                                                                              std::string, std::uint64_t,
                                                                              std::optional<CommandControls>) {
  return not_wired();
}

TerminalAnswer<TerminalOutcome> TerminalProcessManager::status_outcome(std::string_view, std::string_view,
                                                                       std::uint64_t) {
  return not_wired();
}

TerminalAnswer<void> TerminalProcessManager::interrupt_wait(std::string_view, std::string_view) { return not_wired(); }

TerminalAnswer<TerminalWireResult> TerminalProcessManager::cancel_command(std::string_view, std::string_view,
                                                                          std::uint64_t) {
  return not_wired();
}

TerminalAnswer<TerminalWireResult> TerminalProcessManager::close_session(std::string_view, std::uint64_t) {
  return not_wired();
}

TerminalAnswer<TerminalWireResult> TerminalProcessManager::resize(std::string_view, std::uint16_t, std::uint16_t) {
  return not_wired();
}

TerminalAnswer<std::vector<TerminalWireResult>> TerminalProcessManager::cancel_run_keeping(std::string_view,
                                                                                           std::uint64_t,
                                                                                           std::vector<std::string>) {
  return not_wired();
}

TerminalAnswer<std::vector<TerminalWireResult>> TerminalProcessManager::cancel_all_results(std::uint64_t) {
  return not_wired();
}

TerminalAnswer<std::optional<CommandNetworkSource>> TerminalProcessManager::command_network_pending(
    std::string_view, std::string_view, std::uint64_t, std::string_view, std::string_view) {
  return not_wired();
}

Result<bool> TerminalProcessManager::observe_command_network(const CommandNetworkSource&) { return not_served(); }

Result<bool> TerminalProcessManager::resolve_command_network(const CommandNetworkSource&, ConnectionDecision,
                                                             std::string_view) {
  return not_served();
}

Result<bool> TerminalProcessManager::retire_command_network(const CommandNetworkSource&) { return not_served(); }

TerminalAnswer<CommandAttestationTicket> TerminalProcessManager::prepare_command_attestation_with_environment(
    TerminalStartRequest, const CommandAttestationBinding&, LaunchParts, std::optional<CommandControls>,
    std::optional<CommandNetworkAdmission>, std::optional<UserEnvironment>) {
  return not_wired();
}

TerminalAnswer<TerminalOutcome> TerminalProcessManager::consume_command_attestation_with_deadline_and_environment(
    const CommandAttestationTicket&, TerminalStartRequest, LaunchParts, std::optional<CommandControls>,
    std::optional<CommandNetworkAdmission>, std::optional<Deadline>, std::optional<UserEnvironment>) {
  return not_wired();
}

TerminalAnswer<bool> TerminalProcessManager::observe_command_attestation(const CommandAttestationTicket&) {
  return not_wired();
}

TerminalAnswer<bool> TerminalProcessManager::retire_command_attestation(const CommandAttestationTicket&) {
  return not_wired();
}

Status TerminalProcessManager::prepare_temporary_reach(const TemporaryReachPrepare&, std::string_view) {
  return not_served();
}

Status TerminalProcessManager::revoke_temporary_reach(const TemporaryReachRevoke&) { return not_served(); }

Result<PolicyFreezeTicket> TerminalProcessManager::freeze_command_policy(const CommandNetworkOwner&, std::uint64_t,
                                                                         std::string_view) {
  return not_served();
}

Status TerminalProcessManager::finish_command_policy(const PolicyFreezeTicket&, std::uint64_t) { return not_served(); }

Result<PolicyFreezeTicket> TerminalProcessManager::prepare_destination_amendment(const DestinationAmendment&) {
  return not_served();
}

Status TerminalProcessManager::finish_destination_amendment(const PolicyFreezeTicket&, std::uint64_t) {
  return not_served();
}

Result<bool> TerminalProcessManager::destination_policy_compatible(const DestinationCompatibility&) {
  return not_served();
}

Result<PolicyFreezeTicket> TerminalProcessManager::freeze_shared_policy(const CommandNetworkOwner&,
                                                                        const SharedDestinationPolicy&,
                                                                        std::string_view) {
  return not_served();
}

Status TerminalProcessManager::sync_shared_policy(const CommandNetworkOwner&, const SharedDestinationPolicy&,
                                                  std::string_view, bool) {
  return not_served();
}

ToolchainCapture TerminalProcessManager::capture_toolchain(const std::vector<std::string>&) { return not_served(); }

}  // namespace kelto::runtime_control
