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

#include "kelto_core/env.hpp"
#include "kelto_core/required.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_core/shared_environment.hpp"
#include "runtime/channel/bridge/browser_surface.hpp"
#include "runtime/channel/dispatch/family_handlers.hpp"
#include "runtime/channel/families/services.hpp"
#include "runtime/channel/families/managed/gateway_listener.hpp"
#include "runtime/channel/families/script_runtime/script_runtime.hpp"
#include "runtime/channel/families/vault_bootstrap/vault_services.hpp"
#include "runtime/controller/services.hpp"

namespace kelto::credentials {
struct CredentialOwner;
}

namespace kelto::durable_run_store::cancellation {
struct CancellationScope;
}

namespace kelto::runtime_control {

struct BridgeInner;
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

class TerminalProcessManager {
 public:
  virtual ~TerminalProcessManager() = default;
  [[nodiscard]] virtual CommandPolicyRetirement retire_command_policy() = 0;
  // Cancels every running command with the grace time and closes every
  // session; a failure carries the terminal error's reason code.
  [[nodiscard]] virtual Status cancel_all(std::uint32_t grace_ms) = 0;
};

class CodeIntelligenceProcessManager {
 public:
  virtual ~CodeIntelligenceProcessManager() = default;
  [[nodiscard]] virtual Status stop_all() = 0;
};

class ChromeProcessManager {
 public:
  virtual ~ChromeProcessManager() = default;
  [[nodiscard]] virtual Status shutdown() = 0;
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
