#include "main/integration/session_root/session_root.hpp"

#include "kelto_platform/native_dialogs.hpp"
#include "main/integration/session_root/secret_store.hpp"
#include "main/integration/session_root/session_credentials.hpp"
#include "runtime/channel/bridge/family_contexts.hpp"
#include "runtime/channel/bridge/unavailable_session_services.hpp"
#include "runtime/channel/bridge_inner.hpp"
#include "runtime/channel/families/credential_management/entry/entry.hpp"
#include "runtime/channel/families/credential_management/handler.hpp"
#include "runtime/channel/families/local_tools/dispatch.hpp"
#include "runtime/channel/families/managed/development_tools.hpp"
#include "runtime/channel/families/managed/preparation_service.hpp"
#include "runtime/channel/families/managed/source_attestation.hpp"
#include "runtime/channel/families/managed/source_digests.hpp"
#include "runtime/channel/families/managed/supervisor.hpp"
#include "runtime/channel/families/managed/system_one/actor.hpp"
#include "runtime/channel/families/managed/unavailable_ports.hpp"
#include "runtime/channel/families/notifications/notification_operations.hpp"
#include "runtime/channel/families/recording_audio/handler.hpp"
#include "runtime/channel/families/speech/handler.hpp"
#include "runtime/chrome_process/chrome_process_manager.hpp"
#include "runtime/code_intelligence/manager.hpp"
#include "runtime/script_runtime_admission/script_runtime_owner.hpp"
#include "runtime/terminal/manager/manager.hpp"
#include "runtime/credentials/unavailable_services.hpp"
#include "runtime/terminal/terminal_helper/launch_services.hpp"

namespace kelto::composition_root {

namespace rc = runtime_control;

namespace {

// The entry over the session's own broker, browser manager and relay
// bindings; the dialogs are the shell's, shown on its main thread.
rc::management::EntryContext credential_entry_context(rc::BridgeInner& s) {
  namespace mg = rc::management;
  std::weak_ptr<shell::Shell> app = s.app_handle ? s.app_handle->shell : std::weak_ptr<shell::Shell>{};
  return mg::EntryContext{
      .broker = s.session.credentials->store(),
      .browser = s.session.browser_processes.shared(),
      .relay_bindings = s.relay_bindings,
      .confirmations = {.windows = platform::shell_credential_windows(app),
                        .run_on_main =
                            [app](std::function<void()> job) {
                              auto live = app.lock();
                              return live && live->run_on_main_thread(std::move(job)).has_value();
                            }},
      .stopping = &s.stopping,
      .destinations = unavailable<mg::DestinationSurfaces>(),
      .sign_in = unavailable<mg::SignInSurfaces>(),
      .autofill = unavailable<mg::AutofillSurfaces>(),
      .changes = unavailable<mg::CredentialChanges>(),
  };
}

}  // namespace

rc::FamilyHandlers family_handlers(rc::BridgeInner& s) {
  const rc::FamilyServices& services = s.services;
  return rc::FamilyHandlers{
      .private_inference = rc::private_inference_handler(rc::private_inference_context(s)),
      .script_runtime = rc::script_runtime_handler(rc::script_runtime_context(s)),
      .recording_audio = rc::recording_audio_handler(services.recording_audio),
      .speech = rc::speech_handler(s.session.speech.shared()),
      .credential_management = rc::credential_management_handler(rc::management::make_management_entry(credential_entry_context(s))),
      .managed = rc::managed_handler(rc::managed_context(s)),
      .worker_authority = rc::worker_authority_handler(rc::worker_authority_context(s)),
      // The desktop application's notification state is not reachable from
      // a session.
      .notifications = rc::unavailable_family("native_notification_runtime_unavailable"),
      .keep_awake = rc::keep_awake_handler(rc::keep_awake_context(s)),
      // The families served wholly by subsystems not built yet.
      .viewer = rc::unavailable_family("runtime_control_unavailable"),
      .viewer_library = rc::unavailable_family("runtime_control_unavailable"),
      .vault_bootstrap = rc::vault_bootstrap_handler(rc::vault_bootstrap_context(s)),
      // The session's managers answer; one not built yet is its stand-in,
      // which answers each operation's own kind as not available.
      .local_tools = rc::local_tools_handler(rc::local_tools_context(s)),
      .browser = rc::unavailable_family("browser_policy_unavailable"),
      .durable = rc::durable::durable_handler(rc::durable_context(s)),
      .gateway = rc::gateway_handler(rc::gateway_context(s)),
  };
}

// One broker per session: the bridge, the controller and the bootstrap
// lane's secret-store sessions all reach this one.
std::shared_ptr<rc::SessionCredentialBroker> DesktopSessions::credential_broker(std::string_view session_id) {
  return session_credential_broker(credentials::CredentialBroker::create(credential_broker_options(session_id)));
}

// The broker is held weakly: the session's agent shells never keep its
// credentials alive.
std::shared_ptr<rc::TerminalProcessManager> DesktopSessions::terminals(
    const std::shared_ptr<rc::SessionCredentialBroker>& credentials) {
  return terminal::TerminalProcessManager::with_credentials(credentials,
                                                            std::make_shared<terminal::PlainShellCommand>());
}

// Without the browser task cache there is nothing to sweep.
void DesktopSessions::reconcile_task_cache_recovery() {}

std::shared_ptr<rc::SessionSpeechManager> DesktopSessions::speech() {
  return unavailable<rc::SessionSpeechManager>();
}

// Each session runs its own language servers, sandboxed as each start asks.
std::shared_ptr<rc::CodeIntelligenceProcessManager> DesktopSessions::code_intelligence() {
  return std::make_shared<code_intelligence::CodeIntelligenceManager>();
}

// Only the installed, root-owned browsers are started, with the desktop's
// environment value as it is at each launch.
std::shared_ptr<rc::ChromeProcessManager> DesktopSessions::chrome(
    const std::shared_ptr<SharedEnvironment>& desktop_environment) {
  return std::make_shared<chrome_process::ChromeProcessManager>(chrome_process::ChromeProcessManagerOptions{
      .table = chrome_process::BrowserTable::installed(),
      .environment = [desktop_environment] {
        return desktop_environment ? desktop_environment->snapshot() : Environment::from_process();
      },
  });
}

std::shared_ptr<rc::managed::GatewayListener> DesktopSessions::gateway_listener() {
  return unavailable<rc::managed::GatewayListener>();
}

std::shared_ptr<rc::BrowserTaskPolicy> DesktopSessions::browser_tasks() {
  return unavailable<rc::BrowserTaskPolicy>();
}

// The engine is admitted against the digests pinned into this build; a
// source build has none and never admits one.
std::shared_ptr<rc::ScriptRuntimeAdmitter> DesktopSessions::script_runtime() {
  return std::make_shared<script_runtime_admission::EngineAdmitter>(script_runtime_admission::AdmissionSettings::built(
      KELTO_BUNDLE_IDENTIFIER, KELTO_DEVELOPMENT_BUNDLE_IDENTIFIER));
}

// Each session runs a managed-service supervisor of its own, so every
// service the runtime asks for runs under this executable's supervisor mode;
// the supervisor's gateway edge has the desktop's own loopback listener.
// The secret-store bootstrap lane answers from the mode's keychain store,
// and the credential broker of the session holds its secret-store sessions.
launch::BootstrapServicesFor DesktopSessions::bootstrap_services(const rc::FamilySessionStart& start) {
  std::weak_ptr<shell::Shell> app = start.app_handle ? start.app_handle->shell : std::weak_ptr<shell::Shell>();
  return launch::production_bootstrap_services(start.environment, platform::shell_dialogs(std::move(app)));
}

// The credential broker's parts that are not built yet are its hooks'
// stand-in; a session is activated once the session's start opened the
// credential journals (it needs an application state directory).
credentials::CredentialBrokerOptions DesktopSessions::credential_broker_options(std::string_view session_id) {
  return credentials::CredentialBrokerOptions{
      .runtime_session_id = std::string(session_id),
      .session = {},
      .renewal_interval = std::chrono::seconds(1),
      .hooks = unavailable<credentials::BrokerHooks>(),
      .entropy = system_entropy(),
  };
}

// A development build started as its checkout's own kelto-desktop finds the
// source backend authority here, once for the session's life.
rc::FamilyServices DesktopSessions::family_services(const rc::FamilySessionStart& start) {
  namespace managed = rc::managed;
  auto digests = managed::make_source_digests();
  managed::ManagedConfig config;
  config.source_backend_authority = managed::source_attestation::discover_source_backend_authority(
      start.packaged, start.environment ? start.environment->trimmed("KELTO_REPO_ROOT") : std::nullopt,
      {.bundle = KELTO_DEVELOPMENT_BUNDLE}, *digests);
  config.development_bundle_identifier = KELTO_DEVELOPMENT_BUNDLE_IDENTIFIER;
  managed::ManagedPorts ports{
      .model_preparation = managed::make_model_preparation_service(),
      .system_one = managed::system_one::make_system_one_actor(),
      .source_digests = digests,
      .source_attestation = managed::source_attestation::make_source_backend_attestor(
          managed::development_tools::make_development_tools()),
      .gateway_listener = managed::loopback_gateway_listener(),
      .browser = unavailable<managed::BrowserBackendHooks>(),
      .computer_use = unavailable<managed::ComputerUseBroker>(),
  };
  return rc::FamilyServices{
      .managed = managed::make_managed_supervisor(std::move(config), std::move(ports)),
      .recording_audio = unavailable<rc::RecordingAudioService>(),
      .crypto_broker = unavailable<rc::CryptoBrokerFactory>(),
      .vault_bootstrap =
          channel_bootstrap_broker(launch::session_bootstrap_broker(bootstrap_services(start), start.packaged)),
      .credential_sessions = start.credentials->credential_sessions(),
      .terminal_launch = std::make_shared<terminal_helper::HelperLaunchServices>(),
  };
}

std::shared_ptr<rc::BrowserProcessManager> DesktopSessions::browser_processes(const rc::BrowserManagerStart&) {
  return unavailable<rc::BrowserProcessManager>();
}

rc::FamilyHandlers DesktopSessions::family_handlers(rc::BridgeInner& session) {
  return composition_root::family_handlers(session);
}

// Without the viewer subsystem there are no viewer files to watch.
void DesktopSessions::spawn_viewer_file_watch(const rc::RuntimeControlBridge&) {}

}  // namespace kelto::composition_root
