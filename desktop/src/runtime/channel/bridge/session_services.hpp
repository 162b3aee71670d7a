#pragma once

// The services a runtime session creates at its start and stops at its end,
// as the control bridge reaches them. Each belongs to another subsystem; the
// bridge holds them through these interfaces and creates them through the
// factories below. A factory left empty gives the unwired service: it has
// nothing to start or stop, and every request to it is refused with that
// service's reason code for being unavailable.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/channel/bridge/browser_surface.hpp"
#include "runtime/channel/families/services.hpp"
#include "runtime/channel/families/managed/gateway_listener.hpp"
#include "runtime/channel/families/script_runtime/script_runtime.hpp"
#include "runtime/channel/families/vault_bootstrap/vault_services.hpp"
#include "runtime/controller/services.hpp"

namespace kelto::runtime_control {

struct BridgeInner;
struct FamilyServices;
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
};

// The facts of a development checkout from which the source backend is
// attested; absent for packaged builds.
class SourceBackendAuthority {
 public:
  virtual ~SourceBackendAuthority() = default;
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

// Factories of the session's services; an empty one gives the unwired
// service.
struct SessionServiceFactories {
  std::function<std::shared_ptr<SourceBackendAuthority>(bool packaged, const Environment& env)>
      source_backend_authority;
  std::function<std::shared_ptr<SessionCredentialBroker>(std::string_view session_id)>
      credential_broker;
  std::function<std::shared_ptr<TerminalProcessManager>(
      const std::shared_ptr<SessionCredentialBroker>& credentials)>
      terminals;
  // Sweeps the browser task cache; its outcome is not looked at.
  std::function<void()> reconcile_task_cache_recovery;
  std::function<std::shared_ptr<SessionSpeechManager>()> speech;
  std::function<std::shared_ptr<CodeIntelligenceProcessManager>()> code_intelligence;
  std::function<std::shared_ptr<ChromeProcessManager>()> chrome;
  std::function<std::shared_ptr<managed::GatewayListener>()> gateway_listener;
  std::function<std::shared_ptr<BrowserProcessManager>(const BrowserManagerStart& start)>
      browser_processes;
  std::function<std::shared_ptr<VaultBootstrapBroker>(bool packaged)> vault_bootstrap;
  // The channel's other families (managed services, viewer, local tools,
  // durable runs, gateway, browser, credential management, ...).
  std::function<FamilyServices()> families;
  std::function<std::shared_ptr<BrowserTaskPolicy>()> browser_tasks;
  // Admits the script cell engine of a launch, or the reason it is refused.
  std::function<Result<std::shared_ptr<ScriptRuntimeOwner>>(
      const runtime::controller::RuntimeLaunchSpec& spec)>
      script_runtime_for_launch;
  // Starts the viewer-file watcher of the session with a clone of the
  // handle; a failure to start it is not the start's.
  std::function<void(const RuntimeControlBridge& bridge)> spawn_viewer_file_watch;
};

// The unwired services, for whatever a factory set leaves empty.
[[nodiscard]] SessionServiceFactories with_unwired_defaults(SessionServiceFactories factories);

// The services one session holds.
struct SessionServices {
  std::shared_ptr<SourceBackendAuthority> source_backend_authority;
  std::shared_ptr<SessionCredentialBroker> credentials;
  std::shared_ptr<SessionSpeechManager> speech;
  std::shared_ptr<TerminalProcessManager> terminals;
  std::shared_ptr<CodeIntelligenceProcessManager> code_intelligence;
  std::shared_ptr<ChromeProcessManager> chrome;
  std::shared_ptr<managed::GatewayListener> gateway_listener;
  std::shared_ptr<BrowserProcessManager> browser_processes;
  std::shared_ptr<BrowserTaskPolicy> browser_tasks;
  std::function<Result<std::shared_ptr<ScriptRuntimeOwner>>(
      const runtime::controller::RuntimeLaunchSpec& spec)>
      script_runtime_for_launch;
};

}  // namespace kelto::runtime_control
