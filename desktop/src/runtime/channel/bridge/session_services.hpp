#pragma once

// The services a runtime session creates at its start and stops at its end,
// as the control bridge reaches them. Each belongs to another subsystem; the
// bridge holds them through these interfaces and creates them through the
// session factory below. Their stand-ins are in
// unavailable_session_services.hpp.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/env.hpp"
#include "kelto_core/required.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_core/shared_environment.hpp"
#include "kelto_core/unavailable.hpp"
#include "runtime/channel/bridge/browser_surface.hpp"
#include "runtime/channel/dispatch/family_handlers.hpp"
#include "runtime/channel/families/local_tools/manager_values.hpp"
#include "runtime/channel/families/services.hpp"
#include "runtime/channel/families/managed/gateway_listener.hpp"
#include "runtime/channel/families/script_runtime/script_runtime.hpp"
#include "runtime/channel/families/vault_bootstrap/vault_services.hpp"
#include "runtime/controller/services.hpp"

namespace kelto::network_policy {
class CommandPolicyRegistry;
}

namespace kelto::credentials {
struct CredentialOwner;
}

namespace kelto::durable_run_store::cancellation {
struct CancellationScope;
}

namespace kelto::runtime_control {

struct BridgeInner;
struct TemporaryReachRevoke;
struct PendingTaskPreparation;
class RuntimeControlBridge;

// The session's credential broker, as the bridge and the controller use it.
class SessionCredentialBroker : public runtime::controller::CredentialBroker {
 public:
  // Opens the revocation, profile purge, mobile delete and exposure
  // recovery journals under the application state directory.
  [[nodiscard]] virtual Status initialize_credential_journals(
      const std::filesystem::path& app_state_dir,
      const std::filesystem::path& exposure_recovery_root) = 0;
  // Invalidates prepared execution handles, cancels management requests and
  // clears browser offers.
  [[nodiscard]] virtual Status freeze_browser_checkpoint() = 0;
  [[nodiscard]] virtual Status shutdown() = 0;
  // After a run's cancellation is stored: the run counts as cancelled and
  // every credential use in flight for it is stopped.
  [[nodiscard]] virtual Status signal_run_cancellation(
      const durable_run_store::cancellation::CancellationScope& scope) = 0;
  // The same broker's secret-store sessions, as the bootstrap lane drives
  // them.
  [[nodiscard]] virtual std::shared_ptr<CredentialSessionBroker> credential_sessions() = 0;
};

// The speech manager: the controller gives it a capture owner, the channel
// routes speech requests to it, the bridge shuts it down.
class SessionSpeechManager : public runtime::controller::SpeechManager, public SpeechService {
 public:
  [[nodiscard]] virtual Status shutdown() = 0;
};

// How retiring the terminals' command network policy ended.
enum class CommandPolicyRetirement : std::uint8_t {
  done,
  request_invalid,
  retirement_unconfirmed,
  transition_busy,
  revision_changed,
  capacity_reached,
};

// The session's agent shells, their commands, command networks, attestations
// and the command policies around them. Every operation a manager does not
// serve answers as not wired: the terminal error or policy code
// "runtime_control_unavailable", so each reply keeps its own kind while the
// service is missing.
class TerminalProcessManager {
 public:
  static constexpr std::string_view kUnavailable = "runtime_control_unavailable";
  virtual ~TerminalProcessManager() = default;
  [[nodiscard]] virtual CommandPolicyRetirement retire_command_policy() = 0;
  // Cancels every running command with the grace time and closes every
  // session; a failure carries the terminal error's reason code.
  [[nodiscard]] virtual Status cancel_all(std::uint32_t grace_ms) = 0;

  // ---- starts
  [[nodiscard]] virtual TerminalAnswer<TerminalOutcome> start_with_network_outcome_and_environment(
      TerminalStartRequest request, std::optional<OneTimeTerminalSecret> secret, std::vector<std::string> sandbox_excluded_paths,
      std::optional<CommandControls> controls, std::shared_ptr<ManagedStart> managed,
      std::optional<UserEnvironment> user_environment);
  [[nodiscard]] virtual TerminalAnswer<TerminalOutcome> start_owned_outcome(
      CommandNetworkOwner owner, TerminalStartRequest request, std::optional<OneTimeTerminalSecret> secret,
      std::vector<std::string> sandbox_excluded_paths, std::optional<CommandControls> controls,
      std::optional<UserEnvironment> user_environment);
  [[nodiscard]] virtual TerminalAnswer<std::shared_ptr<ManagedStart>> managed_start(
      const TerminalStartRequest& request, const CommandNetworkAdmission& admission, bool action_timeout_present,
      std::uint64_t action_timeout_ms);

  // ---- session operations
  [[nodiscard]] virtual TerminalAnswer<TerminalOutcome> write_command_outcome(
      std::string_view session_id, std::string_view command_id, std::string input, std::uint64_t yield_time_ms,
      std::optional<CommandControls> controls);
  [[nodiscard]] virtual TerminalAnswer<TerminalOutcome> status_outcome(std::string_view session_id,
                                                                       std::string_view command_id,
                                                                       std::uint64_t yield_time_ms);
  [[nodiscard]] virtual TerminalAnswer<void> interrupt_wait(std::string_view session_id, std::string_view command_id);
  [[nodiscard]] virtual TerminalAnswer<TerminalWireResult> cancel_command(std::string_view session_id,
                                                                          std::string_view command_id,
                                                                          std::uint64_t timeout_ms);
  [[nodiscard]] virtual TerminalAnswer<TerminalWireResult> close_session(std::string_view session_id,
                                                                         std::uint64_t timeout_ms);
  [[nodiscard]] virtual TerminalAnswer<TerminalWireResult> resize(std::string_view session_id, std::uint16_t rows,
                                                                  std::uint16_t cols);
  [[nodiscard]] virtual TerminalAnswer<std::vector<TerminalWireResult>> cancel_run_keeping(
      std::string_view run_id, std::uint64_t timeout_ms, std::vector<std::string> keep_session_ids);
  // Every session closed and its result; the bridge's stop uses cancel_all.
  [[nodiscard]] virtual TerminalAnswer<std::vector<TerminalWireResult>> cancel_all_results(std::uint64_t timeout_ms);

  // ---- held connections of a command; a missing state or an invalid source
  // is false, a failure only when the manager is not wired.
  [[nodiscard]] virtual TerminalAnswer<std::optional<CommandNetworkSource>> command_network_pending(
      std::string_view session_id, std::string_view command_id, std::uint64_t generation, std::string_view run_id,
      std::string_view call_id);
  [[nodiscard]] virtual Result<bool> observe_command_network(const CommandNetworkSource& source);
  [[nodiscard]] virtual Result<bool> resolve_command_network(const CommandNetworkSource& source,
                                                             ConnectionDecision decision, std::string_view request_id);
  [[nodiscard]] virtual Result<bool> retire_command_network(const CommandNetworkSource& source);

  // ---- attestation
  [[nodiscard]] virtual TerminalAnswer<CommandAttestationTicket> prepare_command_attestation_with_environment(
      TerminalStartRequest request, const CommandAttestationBinding& binding, LaunchParts launch,
      std::optional<CommandControls> controls, std::optional<CommandNetworkAdmission> admission,
      std::optional<UserEnvironment> user_environment);
  [[nodiscard]] virtual TerminalAnswer<TerminalOutcome> consume_command_attestation_with_deadline_and_environment(
      const CommandAttestationTicket& ticket, TerminalStartRequest request, LaunchParts launch,
      std::optional<CommandControls> controls, std::optional<CommandNetworkAdmission> admission,
      std::optional<Deadline> deadline, std::optional<UserEnvironment> user_environment);
  [[nodiscard]] virtual TerminalAnswer<bool> observe_command_attestation(const CommandAttestationTicket& ticket);
  [[nodiscard]] virtual TerminalAnswer<bool> retire_command_attestation(const CommandAttestationTicket& ticket);

  // ---- command policy; a failure is one of the five policy codes
  [[nodiscard]] virtual Status prepare_temporary_reach(const TemporaryReachPrepare& request,
                                                       std::string_view runtime_session_id);
  [[nodiscard]] virtual Status revoke_temporary_reach(const TemporaryReachRevoke& request);
  [[nodiscard]] virtual Result<PolicyFreezeTicket> freeze_command_policy(const CommandNetworkOwner& owner,
                                                                         std::uint64_t policy_revision,
                                                                         std::string_view transition_id);
  [[nodiscard]] virtual Status finish_command_policy(const PolicyFreezeTicket& ticket,
                                                     std::uint64_t confirmed_revision);
  [[nodiscard]] virtual Result<PolicyFreezeTicket> prepare_destination_amendment(
      const DestinationAmendment& amendment);
  [[nodiscard]] virtual Status finish_destination_amendment(const PolicyFreezeTicket& ticket,
                                                            std::uint64_t confirmed_revision);
  [[nodiscard]] virtual Result<bool> destination_policy_compatible(const DestinationCompatibility& request);
  [[nodiscard]] virtual Result<PolicyFreezeTicket> freeze_shared_policy(const CommandNetworkOwner& owner,
                                                                        const SharedDestinationPolicy& policy,
                                                                        std::string_view transition_id);
  [[nodiscard]] virtual Status sync_shared_policy(const CommandNetworkOwner& owner,
                                                  const SharedDestinationPolicy& policy,
                                                  std::string_view transition_id, bool reconciled);
  // The registry the manager's policies live in; null while none is wired.
  [[nodiscard]] virtual const network_policy::CommandPolicyRegistry* command_policy_registry() const {
    return nullptr;
  }

  // ---- toolchain of the agent shells
  // "terminal_toolchain_available" or the reason no capture can be made.
  [[nodiscard]] virtual std::string toolchain_capability() { return std::string(kUnavailable); }
  [[nodiscard]] virtual ToolchainCapture capture_toolchain(const std::vector<std::string>& include_names);
};

// The session's code-intelligence servers. As with the terminal manager, an
// operation that is not served answers "runtime_control_unavailable".
class CodeIntelligenceProcessManager {
 public:
  static constexpr std::string_view kUnavailable = "runtime_control_unavailable";
  virtual ~CodeIntelligenceProcessManager() = default;
  [[nodiscard]] virtual Status stop_all() = 0;
  // The terminal manager is passed so that a policy is registered with its
  // command policy registry.
  [[nodiscard]] virtual Result<CodeResult> start_with_policy(CodeStartRequest request,
                                                             TerminalProcessManager& terminals) {
    (void)request;
    (void)terminals;
    return refusal<CodeIntelligenceProcessManager>();
  }
  [[nodiscard]] virtual Result<CodeResult> write(std::string_view session_id, std::string bytes) {
    (void)session_id;
    (void)bytes;
    return refusal<CodeIntelligenceProcessManager>();
  }
  [[nodiscard]] virtual Result<CodeResult> read(std::string_view session_id, std::uint64_t timeout_ms) {
    (void)session_id;
    (void)timeout_ms;
    return refusal<CodeIntelligenceProcessManager>();
  }
  [[nodiscard]] virtual Result<CodeResult> stop(std::string_view session_id) {
    (void)session_id;
    return refusal<CodeIntelligenceProcessManager>();
  }
  [[nodiscard]] virtual Status stop_workspace(const CommandNetworkOwner& owner, std::string_view workspace_root) {
    (void)owner;
    (void)workspace_root;
    return refusal<CodeIntelligenceProcessManager>();
  }
};

// Browsers launched for the user. They are never stopped: shutdown lets go
// of the ones still running.
class ChromeProcessManager {
 public:
  static constexpr std::string_view kUnavailable = "runtime_control_unavailable";
  virtual ~ChromeProcessManager() = default;
  [[nodiscard]] virtual Status shutdown() = 0;
  // A failure carries the launch's reason code ("chrome_browser_...").
  [[nodiscard]] virtual Result<ChromeLaunchResult> launch(const ChromeLaunchRequest& request) {
    (void)request;
    return refusal<ChromeProcessManager>();
  }
};

// What a session's browser process manager is made from.
struct BrowserManagerStart {
  std::string session_id;
  runtime::controller::AppHandle app_handle;
  bool packaged = false;
  // A full runtime's manager also takes the external browser endpoint and
  // credential host from the desktop's environment; a preparation-only one
  // starts empty.
  bool full_runtime = true;
  Environment desktop_environment;
};

class BrowserProcessManager {
 public:
  virtual ~BrowserProcessManager() = default;
  [[nodiscard]] virtual Status initialize_credential_history(
      const std::filesystem::path& app_state_dir) = 0;
  [[nodiscard]] virtual Status shutdown() = 0;
  // Whether a recovery of the owner's in-app browser profile is pending.
  [[nodiscard]] virtual Result<bool> credential_browser_recovery_pending(const credentials::CredentialOwner& owner) = 0;
  // Whether scripts drove that browser profile (it has a credential script
  // history); a failure when the history cannot be read.
  [[nodiscard]] virtual Result<bool> credential_scripted_profile(std::string_view profile_id) = 0;
};

// The browser task policy as person signing and the task route reach it.
class BrowserTaskPolicy {
 public:
  virtual ~BrowserTaskPolicy() = default;
  // Re-observes a pending task's source; a reason code when it changed.
  [[nodiscard]] virtual Status verify_source(BridgeInner& bridge,
                                             const PendingTaskPreparation& preparation) = 0;
  // The task host's answer, or nothing when the task view is gone.
  [[nodiscard]] virtual std::optional<Result<BrowserSurfaceResponse>> task_surface_route(
      BridgeInner& bridge, const BrowserSurfaceRequest& request) = 0;
};

// Admits the script cell engine of a launch, or gives the reason it is
// refused.
class ScriptRuntimeAdmitter {
 public:
  static constexpr std::string_view kUnavailable = "script_runtime_unavailable";
  virtual ~ScriptRuntimeAdmitter() = default;
  [[nodiscard]] virtual Result<std::shared_ptr<ScriptRuntimeOwner>> admit(
      const runtime::controller::RuntimeLaunchSpec& spec) = 0;
};

// What a session's family services are made for: the session, its build
// mode, the desktop's environment value and the shell's handle (null
// without a shell).
struct FamilySessionStart {
  std::string_view session_id;
  bool packaged = false;
  std::shared_ptr<SharedEnvironment> environment;
  runtime::controller::AppHandle app_handle;
  // The session's credential broker, made before its families.
  std::shared_ptr<SessionCredentialBroker> credentials;
};

// The services one session holds, every one required.
struct SessionServices {
  Required<SessionCredentialBroker> credentials;
  Required<SessionSpeechManager> speech;
  Required<TerminalProcessManager> terminals;
  Required<CodeIntelligenceProcessManager> code_intelligence;
  Required<ChromeProcessManager> chrome;
  Required<managed::GatewayListener> gateway_listener;
  Required<BrowserTaskPolicy> browser_tasks;
  Required<ScriptRuntimeAdmitter> script_runtime;
  Required<BrowserProcessManager> browser_processes;
};

// What the bridge creates each session from. The composition root implements
// it, answering for every service the real one or Unavailable<I>; the bridge
// calls it in its start's fixed order, the family handlers last, before any
// listener runs, so a session's services never change once it serves.
class SessionFactory {
 public:
  virtual ~SessionFactory() = default;
  [[nodiscard]] virtual std::shared_ptr<SessionCredentialBroker> credential_broker(std::string_view session_id) = 0;
  [[nodiscard]] virtual std::shared_ptr<TerminalProcessManager> terminals(
      const std::shared_ptr<SessionCredentialBroker>& credentials) = 0;
  // Sweeps the browser task cache; its outcome is not looked at.
  virtual void reconcile_task_cache_recovery() = 0;
  [[nodiscard]] virtual std::shared_ptr<SessionSpeechManager> speech() = 0;
  [[nodiscard]] virtual std::shared_ptr<CodeIntelligenceProcessManager> code_intelligence() = 0;
  // The browsers it starts get the desktop's environment value.
  [[nodiscard]] virtual std::shared_ptr<ChromeProcessManager> chrome(
      const std::shared_ptr<SharedEnvironment>& desktop_environment) = 0;
  [[nodiscard]] virtual std::shared_ptr<managed::GatewayListener> gateway_listener() = 0;
  [[nodiscard]] virtual std::shared_ptr<BrowserTaskPolicy> browser_tasks() = 0;
  [[nodiscard]] virtual std::shared_ptr<ScriptRuntimeAdmitter> script_runtime() = 0;
  // The services of the families the channel serves itself (managed
  // services, credential management, the secret-store bootstrap, ...).
  [[nodiscard]] virtual FamilyServices family_services(const FamilySessionStart& start) = 0;
  [[nodiscard]] virtual std::shared_ptr<BrowserProcessManager> browser_processes(const BrowserManagerStart& start) = 0;
  // The handler of every family row, each given only its own context; the
  // session's services are in place when this is asked.
  [[nodiscard]] virtual FamilyHandlers family_handlers(BridgeInner& session) = 0;
  // Starts the viewer-file watcher of the session with a clone of the
  // handle; a failure to start it is not the start's.
  virtual void spawn_viewer_file_watch(const RuntimeControlBridge& bridge) = 0;
};

}  // namespace kelto::runtime_control
