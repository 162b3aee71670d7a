#include "runtime/channel/bridge/runtime_control_bridge.hpp"

#include <array>
#include <span>

#include "kelto_core/shared_environment.hpp"
#include "kelto_private_control_bridge/private_control_bridge.hpp"
#include "runtime/channel/bridge/environment_scrub.hpp"
#include "runtime/channel/bridge/launcher_handoff.hpp"
#include "runtime/channel/bridge/widget_binding.hpp"
#include "runtime/channel/bridge_inner.hpp"
#include "runtime/channel/dispatch/session_private_control.hpp"
#include "runtime/channel/bridge/family_contexts.hpp"
#include "runtime/channel/transport/listener.hpp"
#include "runtime/channel/transport/socket.hpp"
#include "runtime/lifetime/managed_process_lease.hpp"
#include "runtime/vault_bootstrap/keychain_removal.hpp"

namespace kelto::runtime_control {

namespace fs = std::filesystem;
namespace rc = runtime::controller;
namespace pcb = private_control_bridge;

namespace {

constexpr std::string_view kEntropy = "runtime_control_entropy_unavailable";
constexpr std::string_view kLoopback = "http://127.0.0.1:";

std::string endpoint_of(std::uint16_t port) { return std::string(kLoopback) + std::to_string(port); }

// A fresh token of 32 bytes (64 hex digits) from the session's entropy.
Result<SecretString> fresh_secret(const EntropySource& entropy) {
  auto token = fresh_token(32, entropy);
  if (!token) return fail(kEntropy);
  return SecretString::take(*token);
}

// The application state directory, when the managed state directory has a
// parent.
std::optional<fs::path> app_state_dir_of(const std::optional<fs::path>& managed_state_dir) {
  if (!managed_state_dir || !managed_state_dir->has_parent_path()) return std::nullopt;
  return managed_state_dir->parent_path();
}

Result<std::shared_ptr<ListenerThreadSlot>> start_listener_thread(transport::Socket socket,
                                                                  std::shared_ptr<BridgeInner> inner,
                                                                  Lane lane) {
  auto failed = std::make_shared<std::atomic<bool>>(false);
  try {
    std::jthread thread([socket = std::move(socket), inner = std::move(inner), lane, failed]() mutable {
      if (!transport::run_listener(std::move(socket), std::move(inner), lane)) {
        failed->store(true, std::memory_order_release);
      }
    });
    return std::make_shared<ListenerThreadSlot>(ListenerThread{std::move(thread), failed});
  } catch (const std::system_error&) {
    return fail("runtime_control_thread_failed");
  }
}

// Ends the listener threads already started by a start that fails later.
void abandon_started(BridgeInner& inner, std::initializer_list<ListenerThreadSlot*> slots) {
  inner.stopping.store(true, std::memory_order_release);
  for (auto* slot : slots) {
    if (slot == nullptr) continue;
    auto held = slot->lock("runtime_control_poisoned");
    if (!held) continue;
    std::optional<ListenerThread>& thread = **held;
    if (thread) thread->thread.join();
    thread.reset();
  }
}

}  // namespace

std::string_view private_control_error_code(pcb::BridgeOutcome outcome) noexcept {
  switch (outcome) {
    case pcb::BridgeOutcome::receipt_invalid: return "invalid_session_receipt";
    case pcb::BridgeOutcome::session_mismatch: return "session_binding_mismatch";
    case pcb::BridgeOutcome::sequence_invalid: return "sequence_out_of_order";
    case pcb::BridgeOutcome::frame_refused: return "request_or_cancel_frame_required";
    case pcb::BridgeOutcome::backpressure: return "backpressure_exhausted";
    case pcb::BridgeOutcome::closed: return "worker_control_channel_closed";
    case pcb::BridgeOutcome::cancelled: return "request_cancelled";
    case pcb::BridgeOutcome::cancel_target_unknown: return "cancellation_target_not_found";
    case pcb::BridgeOutcome::queue_empty: return "no_pending_request";
    case pcb::BridgeOutcome::deadline_exceeded: return "deadline_exceeded";
    case pcb::BridgeOutcome::payload_unexpected: return "opaque_operation_payload";
    case pcb::BridgeOutcome::kind_mismatch: return "invalid_typed_operation";
    case pcb::BridgeOutcome::cancel_invalid: return "invalid_worker_control_frame";
    case pcb::BridgeOutcome::accepted: break;
  }
  return "invalid_worker_control_frame";
}

Result<RuntimeControlBridge> RuntimeControlBridge::start_with_native_callbacks(
    const rc::ControlBridgeStart& request, const BridgeDependencies& dependencies) {
  SessionFactory& factory = *dependencies.sessions;
  const std::string_view session_id = request.session_id;
  const bool packaged = request.packaged;
  auto desktop_environment = request.environment
                                 ? request.environment
                                 : std::make_shared<SharedEnvironment>(Environment::from_process());
  const Environment env = desktop_environment->snapshot();
  const EntropySource& entropy = dependencies.entropy;

  // An identifier of white space only names no session; the identifier
  // itself is kept exactly as given.
  if (auto trimmed = trim_unicode_whitespace(session_id); trimmed && trimmed->empty()) {
    return fail("runtime_control_session_required");
  }

  // The three listeners, each non-blocking on a port the system chose.
  auto control_listener = KELTO_TRY(transport::bind_loopback_listener());
  auto bootstrap_listener = KELTO_TRY(transport::bind_loopback_listener());
  auto browser_listener = KELTO_TRY(transport::bind_loopback_listener());
  auto bootstrap_endpoint = std::make_shared<const std::string>(endpoint_of(bootstrap_listener.port));
  auto browser_endpoint = std::make_shared<const std::string>(endpoint_of(browser_listener.port));

  // What the steps below make is held here until the session's state is
  // built from it; a failure drops it whole, which wipes what it holds and
  // closes what it owns.

  // The session receipt over a fresh nonce, and the private control
  // bridge over a copy of it.
  pcb::Binding nonce{};
  if (!entropy(std::span<std::uint8_t>(nonce))) return fail(kEntropy);
  auto receipt = pcb::SessionReceipt::try_new(session_id, nonce);
  secure_wipe(nonce.data(), nonce.size());
  if (!receipt) return fail(private_control_error_code(receipt.error()));
  auto private_bridge = pcb::PrivateControlBridge::try_new(*receipt, 16);
  if (!private_bridge) return fail(private_control_error_code(private_bridge.error()));
  auto private_control = wrap_session_private_control(*receipt, std::move(*private_bridge));
  auto session_receipt = std::make_shared<const pcb::SessionReceipt>(std::move(*receipt));

  // The managed services' state directory.
  auto managed_state_dir = managed_process_lease::configured_managed_process_state_dir(env);
  const auto app_state_dir = app_state_dir_of(managed_state_dir);

  // The credential broker, with its journals when the application
  // state directory is known.
  std::shared_ptr<SessionCredentialBroker> credentials = factory.credential_broker(session_id);
  if (app_state_dir) {
    using Identity = ::kelto::vault_bootstrap::VaultBootstrapIdentity;
    auto exposure_root =
        ::kelto::vault_bootstrap::identity_vault_root(packaged ? Identity::release : Identity::development, env);
    if (!exposure_root) return fail("credential_exposure_storage_unavailable");
    KELTO_TRY_STATUS(credentials->initialize_credential_journals(*app_state_dir, *exposure_root));
  }

  // Terminals over the broker; the browser task cache is swept.
  std::shared_ptr<TerminalProcessManager> terminals = factory.terminals(credentials);
  factory.reconcile_task_cache_recovery();

  // The lane tokens.
  SessionTokens tokens;
  SecretString worker_http_authority_key;
  for (SecretString* slot :
       {&tokens.control, &tokens.inference, &worker_http_authority_key, &tokens.policy, &tokens.terminal,
        &tokens.code, &tokens.script, &tokens.viewer, &tokens.browser, &tokens.vault_bootstrap_runtime,
        &tokens.vault_bootstrap_backend}) {
    *slot = KELTO_TRY(fresh_secret(entropy));
  }

  // The speech manager and the session's clock.
  std::shared_ptr<SessionSpeechManager> speech = factory.speech();
  const auto started_at = std::chrono::steady_clock::now();

  // The person signer and its audience.
  auto signer = person_proof::PersonSigner::generate(std::string(person_proof::kDesktopPrincipal));
  if (!signer) return fail("person_proof_key_unavailable");
  auto audience = person_proof::new_audience();
  if (!audience) return fail("person_proof_key_unavailable");

  // The backend gateway authority.
  auto backend_gateway_authority = KELTO_TRY(fresh_secret(entropy));

  // The process managers, the operation families' services (the
  // secret-store bootstrap broker among them) and the browser processes.
  std::shared_ptr<CodeIntelligenceProcessManager> code_intelligence = factory.code_intelligence();
  std::shared_ptr<ChromeProcessManager> chrome = factory.chrome(desktop_environment);
  std::shared_ptr<managed::GatewayListener> gateway_listener = factory.gateway_listener();
  std::shared_ptr<BrowserTaskPolicy> browser_tasks = factory.browser_tasks();
  std::shared_ptr<ScriptRuntimeAdmitter> script_runtime = factory.script_runtime();
  FamilyServices families = factory.family_services(FamilySessionStart{
      .session_id = session_id,
      .packaged = packaged,
      .environment = desktop_environment,
      .app_handle = request.app_handle,
      .credentials = credentials});
  std::shared_ptr<BrowserProcessManager> browser_processes = factory.browser_processes(
      BrowserManagerStart{std::string(session_id), request.app_handle, packaged, request.full_launch, env});

  // The session's state.
  auto inner = std::make_shared<BridgeInner>(
      SessionServices{.credentials = std::move(credentials),
                      .speech = std::move(speech),
                      .terminals = std::move(terminals),
                      .code_intelligence = std::move(code_intelligence),
                      .chrome = std::move(chrome),
                      .gateway_listener = std::move(gateway_listener),
                      .browser_tasks = std::move(browser_tasks),
                      .script_runtime = std::move(script_runtime),
                      .browser_processes = std::move(browser_processes)},
      std::move(families));
  inner->session_id = std::string(session_id);
  inner->packaged = packaged;
  inner->keep_awake = dependencies.keep_awake != nullptr ? dependencies.keep_awake : &power::process_owner();
  inner->desktop_environment = desktop_environment;
  {
    auto gate = KELTO_TRY(inner->private_control.lock("runtime_control_poisoned"));
    *gate = std::move(private_control);
  }
  inner->session_receipt = std::move(session_receipt);
  inner->managed_state_dir = std::move(managed_state_dir);
  inner->control_endpoint = endpoint_of(control_listener.port);
  inner->tokens = std::move(tokens);
  inner->worker_http_authority_key = std::move(worker_http_authority_key);
  inner->vault_bootstrap_endpoint = *bootstrap_endpoint;
  inner->started_at = started_at;
  inner->person_signer = std::make_shared<const person_proof::PersonSigner>(std::move(*signer));
  inner->person_audience = std::move(*audience);
  inner->backend_gateway_authority = std::move(backend_gateway_authority);
  inner->viewer_sessions = request.viewer_sessions;
  inner->app_handle = request.app_handle;

  // The browser's credential history.
  if (app_state_dir) {
    KELTO_TRY_STATUS(inner->session.browser_processes->initialize_credential_history(*app_state_dir));
  }

  // Every family's handler, over the services now in place.
  inner->register_handlers(factory.family_handlers(*inner));

  // One thread per listener; a thread that cannot start ends the
  // ones before it.
  auto control_thread =
      KELTO_TRY(start_listener_thread(std::move(control_listener.socket), inner, Lane::runtime_control));
  auto bootstrap_thread = start_listener_thread(std::move(bootstrap_listener.socket), inner, Lane::vault_bootstrap);
  if (!bootstrap_thread) {
    abandon_started(*inner, {control_thread.get()});
    return fail(bootstrap_thread.error());
  }
  auto browser_thread = start_listener_thread(std::move(browser_listener.socket), inner, Lane::browser_control);
  if (!browser_thread) {
    abandon_started(*inner, {control_thread.get(), bootstrap_thread->get()});
    return fail(browser_thread.error());
  }

  // The handle.
  RuntimeControlBridge bridge;
  bridge.inner_ = inner;
  bridge.control_thread_ = std::move(control_thread);
  bridge.bootstrap_endpoint_ = std::move(bootstrap_endpoint);
  bridge.bootstrap_thread_ = std::move(*bootstrap_thread);
  bridge.browser_endpoint_ = std::move(browser_endpoint);
  bridge.browser_thread_ = std::move(*browser_thread);

  // The connector-widget and browser-host variables leave the desktop's
  // environment (the value, and the values in the initial block).
  if (request.full_launch) {
    (void)environment_scrub::scrub_desktop_environment(*desktop_environment);
    (void)environment_scrub::overwrite_initial_environment_values(
        environment_scrub::removed_after_full_start);
  }

  // The viewer-file watcher.
  factory.spawn_viewer_file_watch(bridge);
  return bridge;
}

RuntimeControlBridge::~RuntimeControlBridge() {
  if (inner_ && inner_.use_count() == 1) (void)stop();
}

Status RuntimeControlBridge::install_computer_use_handoff_factory(
    std::shared_ptr<rc::ComputerUseHandoffFactory> factory) {
  auto slot = inner_->computer_use_handoff_factory.lock("computer_broker_unavailable");
  if (!slot) return fail(slot.error());
  **slot = std::move(factory);
  return ok();
}

void RuntimeControlBridge::stop_private_inference_hosting() {
  auto slot = inner_->private_inference_broker.lock("runtime_control_poisoned");
  if (slot && **slot) (**slot)->stop_hosting();
}

bool RuntimeControlBridge::private_inference_background_hosting() {
  auto slot = inner_->private_inference_broker.lock("runtime_control_poisoned");
  return slot && **slot && (**slot)->background_hosting();
}

Status RuntimeControlBridge::set_browser_session_checkpoint(
    std::shared_ptr<rc::BrowserSessionCheckpoint> checkpoint) {
  auto slot = KELTO_TRY(inner_->browser_checkpoint.lock("runtime_control_poisoned"));
  *slot = std::move(checkpoint);
  return ok();
}

std::shared_ptr<rc::CredentialBroker> RuntimeControlBridge::credential_broker() {
  return inner_->session.credentials.shared();
}

std::shared_ptr<rc::SpeechManager> RuntimeControlBridge::speech_manager() { return inner_->session.speech.shared(); }

std::string_view RuntimeControlBridge::session_id() const { return inner_->session_id; }

rc::EnvPairs RuntimeControlBridge::environment() {
  const BridgeInner& b = *inner_;
  rc::EnvPairs pairs;
  const std::pair<std::string_view, const SecretString*> lanes[] = {
      {"CONTROL", &b.tokens.control}, {"POLICY", &b.tokens.policy},   {"TERMINAL", &b.tokens.terminal},
      {"CODE", &b.tokens.code},       {"VIEWER", &b.tokens.viewer},
  };
  for (const auto& [lane, token] : lanes) {
    const std::string prefix = "KELTO_RUNTIME_" + std::string(lane);
    pairs.emplace_back(prefix + "_ENDPOINT", b.control_endpoint);
    pairs.emplace_back(prefix + "_TOKEN", std::string(token->reveal()));
    pairs.emplace_back(prefix + "_SESSION_ID", b.session_id);
  }
  return pairs;
}

rc::EnvPairs RuntimeControlBridge::browser_environment() {
  return {{"KELTO_RUNTIME_BROWSER_ENDPOINT", *browser_endpoint_},
          {"KELTO_RUNTIME_BROWSER_TOKEN", std::string(inner_->tokens.browser.reveal())},
          {"KELTO_RUNTIME_BROWSER_SESSION_ID", inner_->session_id}};
}

rc::EnvPairs RuntimeControlBridge::vault_bootstrap_environment() {
  return {{"KELTO_RUNTIME_VAULT_BOOTSTRAP_ENDPOINT", *bootstrap_endpoint_},
          {"KELTO_RUNTIME_VAULT_BOOTSTRAP_TOKEN", std::string(inner_->tokens.vault_bootstrap_runtime.reveal())},
          {"KELTO_RUNTIME_VAULT_BOOTSTRAP_SESSION_ID", inner_->session_id}};
}

void RuntimeControlBridge::bind_runtime_data_root(const std::filesystem::path& data_root) {
  inner_->runtime_data_root.set(data_root);
}

void RuntimeControlBridge::configure_script_runtime(const rc::RuntimeLaunchSpec& spec) {
  BridgeInner& b = *inner_;
  const bool own_session = spec.session_id == b.session_id;
  // The managed-service state keeps its own lock; the script runtime slot is
  // taken only after the managed call returned, never both at once.
  b.services.managed->record_runtime_launch(spec, own_session);
  auto slot = b.script_runtime.lock("script_runtime_unavailable");
  if (!slot) return;
  if (!own_session) {
    **slot = ScriptRuntimeSlot::unavailable();
    return;
  }
  auto admitted = b.session.script_runtime->admit(spec);
  if (admitted && *admitted) {
    **slot = ScriptRuntimeSlot{std::move(*admitted), {}};
  } else {
    **slot = ScriptRuntimeSlot{nullptr, admitted ? std::string("script_runtime_unavailable")
                                                 : admitted.error().code()};
  }
}

Status RuntimeControlBridge::configure_connector_widget_backend(const rc::RuntimeLaunchSpec& spec) {
  BridgeInner& b = *inner_;
  auto slot = KELTO_TRY(b.widget_backend_binding.lock(kWidgetBackendUnavailable));
  if (b.stopping.load(std::memory_order_acquire) || spec.session_id != b.session_id || *slot) {
    return fail(kWidgetBackendUnavailable);
  }
  const Environment env = b.desktop_environment ? b.desktop_environment->snapshot() : Environment();
  *slot = KELTO_TRY(WidgetBackendBinding::for_launch(spec, env));
  return ok();
}

Result<rc::ConnectorWidgetBackendIdentity> RuntimeControlBridge::connector_widget_backend_identity() {
  BridgeInner& b = *inner_;
  if (b.stopping.load(std::memory_order_acquire)) return fail("connector_widget_session_ended");
  auto slot = KELTO_TRY(b.widget_backend_binding.lock(kWidgetBackendUnavailable));
  const auto& binding = *slot;
  if (!binding || !binding->backend_port()) return fail(kWidgetBackendUnavailable);
  if (binding->session_id() != b.session_id || b.stopping.load(std::memory_order_acquire)) {
    return fail("connector_widget_session_ended");
  }
  return rc::ConnectorWidgetBackendIdentity{"127.0.0.1:" + std::to_string(*binding->backend_port())};
}

Status RuntimeControlBridge::install_connector_widget_handoff(rc::ConnectorWidgetHandoff handoff) {
  BridgeInner& b = *inner_;
  KELTO_TRY_STATUS(widget_binding::validate_handoff(handoff.endpoint, handoff.token.reveal()));
  auto slot = KELTO_TRY(b.connector_widget_handoff.lock(kWidgetBackendUnavailable));
  if (b.stopping.load(std::memory_order_acquire) || *slot) return fail(kWidgetBackendUnavailable);
  *slot = ConnectorWidgetHandoff{std::move(handoff.endpoint), std::move(handoff.token), b.session_id};
  return ok();
}

rc::SecretHandoff RuntimeControlBridge::prepare_launcher_secret_handoff(platform::SpawnOptions& command) {
  return launcher_handoff::prepare(*inner_, command);
}

Status RuntimeControlBridge::deliver_launcher_secret_handoff(UniqueFd stdin_pipe, rc::SecretHandoff handoff) {
  return launcher_handoff::deliver(std::move(stdin_pipe), std::move(handoff));
}

Result<std::string> RuntimeControlBridge::store_one_time_terminal_secret(std::string request_id,
                                                                          std::string password) {
  auto stored =
      runtime_control::store_one_time_terminal_secret(terminal_secrets_context(*inner_), request_id, password);
  secure_wipe(request_id);
  secure_wipe(password);
  return stored;
}

browser_owner_transport::OwnedWidgetTransports RuntimeControlBridge::connector_widget_transport_owned(
    WidgetHostOwner owner, std::shared_ptr<ProfileHostHandle> host, std::uint64_t generation,
    std::shared_ptr<const std::atomic<bool>> session_ended, WidgetTransport transport) const {
  return browser_owner_transport::connector_widget_owned(std::move(owner), inner_, std::move(session_ended),
                                                         std::move(host), generation, std::move(transport));
}

SurfaceTransport RuntimeControlBridge::task_route_transport() const {
  return browser_owner_transport::task_route(inner_);
}

Result<fs::path> validate_widget_backend_recipient(BridgeInner& bridge, const fs::path& executable,
                                                   const std::vector<std::string>& args,
                                                   const std::map<std::string, std::string>& env,
                                                   std::string_view backend_url) {
  auto slot = KELTO_TRY(bridge.widget_backend_binding.lock(kWidgetBackendUnavailable));
  if (!*slot) return fail(kWidgetBackendUnavailable);
  return (*slot)->validate_recipient(executable, args, env, backend_url);
}

}  // namespace kelto::runtime_control
