// RuntimeController::start: clears what an earlier session left, takes the
// ownership lock, starts the session's services, spawns the runtime in its
// own process group and records the session.

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "kelto_core/utf8.hpp"
#include "runtime/controller/controller_state.hpp"

namespace kelto::runtime::controller {

namespace {

// Variables the runtime must never inherit, even when the desktop itself did.
constexpr std::string_view kHiddenFromRuntime[] = {
    "SSLKEYLOGFILE",
    "KELTO_ELECTRON_BROWSER_ENDPOINT",
    "KELTO_ELECTRON_BROWSER_TOKEN",
    "KELTO_ELECTRON_HOST_ENDPOINT",
    "KELTO_ELECTRON_HOST_TOKEN",
    "KELTO_ELECTRON_BROWSER_INCARNATION",
    "KELTO_ELECTRON_BROWSER_RECOVERY_NONCE",
    "KELTO_BROWSER_HOST_INCARNATION",
};

// The launch environment's first pair of any of `names`, else the desktop's
// own value of the first of `names` it has.
std::optional<std::string> launch_or_desktop(const RuntimeLaunchSpec& spec, const Environment& env,
                                             std::initializer_list<std::string_view> names) {
  if (auto value = spec.first_of(names)) return std::string(*value);
  for (auto name : names) {
    if (auto value = env.get(name)) return std::string(*value);
  }
  return std::nullopt;
}

struct NativeMessagingInputs {
  std::filesystem::path app_state_dir;
  std::string backend_url;
  SecretString local_api_token;
};

}  // namespace

Result<RuntimeSessionInfo> RuntimeController::start(RuntimeLaunchSpec spec) {
  auto& state = *state_;
  auto operation = KELTO_TRY(state.operation_lock.lock(kPoisoned));
  if (state.shutdown_requested.load(std::memory_order_acquire)) {
    return fail("runtime_start_cancelled");
  }
  if (state.cleanup_unconfirmed.load(std::memory_order_acquire)) {
    return fail("runtime_cleanup_unconfirmed");
  }
  {
    auto slot = KELTO_TRY(state.child.lock(kPoisoned));
    if (*slot) {
      auto exited = KELTO_TRY(observe_root_exit((*slot)->process));
      if (!exited) return fail("runtime_session_already_running");
    }
  }
  KELTO_TRY(state.stop_inner(kOwnGrace));
  if (state.cleanup_unconfirmed.load(std::memory_order_acquire)) {
    return fail("runtime_cleanup_unconfirmed");
  }
  RuntimeLaunchSpec kept = spec;
  auto started = state.start_inner(std::move(spec));
  if (!started) {
    (void)state.stop_inner(kOwnGrace);
    return started;
  }
  if (auto slot = state.last_launch_spec.lock(kPoisoned)) **slot = std::move(kept);
  return started;
}

Result<RuntimeSessionInfo> RuntimeController::State::start_inner(RuntimeLaunchSpec spec) {
  const Environment env = environment->snapshot();

  // Held until the child is recorded, so session_id() callers wait for the
  // whole start and never see a bridge without its child.
  auto child_slot = KELTO_TRY(child.lock(kPoisoned));

  std::optional<NativeMessagingInputs> native_messaging;
  if (services.chrome_native->chrome_native_identity(spec.packaged)) {
    NativeMessagingInputs inputs;
    auto state_dir = launch_or_desktop(spec, env, {"KELTO_APP_STATE_DIR"});
    if (!state_dir) return fail("chrome_native_app_state_unavailable");
    inputs.app_state_dir = *state_dir;
    auto url = launch_or_desktop(spec, env, {"KELTO_BACKEND_URL"});
    if (!url || !utf8::valid(*url)) return fail("chrome_native_backend_invalid");
    inputs.backend_url = *url;
    auto token = launch_or_desktop(spec, env, {"KELTO_LOCAL_API_TOKEN"});
    if (!token || !utf8::valid(*token)) return fail("chrome_native_backend_auth_unavailable");
    inputs.local_api_token = SecretString::take(*token);
    native_messaging = std::move(inputs);
  }

  auto named_lock =
      launch_or_desktop(spec, env, {"KELTO_RUNTIME_LOCK_PATH", "KELTO_PACKAGED_RUNTIME_LOCK_PATH"});
  std::filesystem::path lock_path =
      named_lock ? std::filesystem::path(*named_lock) : default_runtime_lock_path(env, spec.packaged);
  // Released by its destructor on every failure until it is stored.
  std::optional<RuntimeOwnershipLock> owned_lock(
      KELTO_TRY(RuntimeOwnershipLock::acquire_at(lock_path, "runtime_session_already_owned")));

  std::optional<std::filesystem::path> runtime_root =
      launch_or_desktop(spec, env, {"KELTO_PACKAGED_RUNTIME_ROOT"});
  if (spec.packaged && runtime_root) {
    KELTO_TRY_STATUS(services.agent_tools->prepare_packaged_agent_tools(*runtime_root));
    KELTO_TRY_STATUS(services.agent_tools->prepare_packaged_node(*runtime_root));
  }

  AppHandle handle;
  {
    auto slot = KELTO_TRY(app_handle.lock(kPoisoned));
    handle = *slot;
  }
  auto preparation = spec.last("KELTO_RUNTIME_PREPARATION_ONLY");
  bool preparation_only = preparation && *preparation == "1";

  auto session_bridge = KELTO_TRY(services.control_bridge->start_control_bridge(ControlBridgeStart{
      spec.session_id, spec.packaged, viewer_sessions, handle, !preparation_only, environment}));
  {
    auto slot = KELTO_TRY(bridge.lock(kPoisoned));
    *slot = session_bridge;
  }
  session_bridge->configure_script_runtime(spec);

  std::shared_ptr<NativeWidgetLifecycle> lifecycle;
  {
    auto slot = KELTO_TRY(widget_lifecycle.lock(kPoisoned));
    lifecycle = *slot;
  }
  auto widget_backend = session_bridge->configure_connector_widget_backend(spec);
  if (lifecycle) {
    KELTO_TRY_STATUS(widget_backend);
    auto identity = KELTO_TRY(session_bridge->connector_widget_backend_identity());
    auto handoff = KELTO_TRY(lifecycle->prepare_session(spec.session_id, identity));
    KELTO_TRY_STATUS(session_bridge->install_connector_widget_handoff(std::move(handoff)));
  }

  auto credential_broker = session_bridge->credential_broker();
  std::optional<std::filesystem::path> data_root =
      launch_or_desktop(spec, env, {"KELTO_HOME", "KELTO_DATA_ROOT"});
  if (data_root) {
    if (!credential_broker) return fail("credential_control_unavailable");
    KELTO_TRY_STATUS(credential_broker->bind_run_store(*data_root));
    session_bridge->bind_runtime_data_root(*data_root);
  }

  // The same launch pair as the data root, but the desktop's own data root
  // comes before its home here.
  std::optional<std::filesystem::path> capture_root =
      launch_or_desktop(spec, env, {"KELTO_DATA_ROOT", "KELTO_HOME"});

  std::shared_ptr<CaptureOwner> capture_owner;
  std::error_code ec;
  if (capture_root && std::filesystem::exists(*capture_root, ec)) {
    if (auto owner = services.computer_use->reserve_capture_owner(spec.packaged, runtime_root, *capture_root)) {
      capture_owner = *owner;
      if (auto speech = session_bridge->speech_manager()) {
        (void)speech->configure_macos_screenshots_with_capture_owner(capture_owner);
      }
    }
  }

  // Computer use is optional: a session without it still runs.
  std::shared_ptr<ComputerUseManager> manager;
  UniqueFd computer_use_handoff;
  {
    auto computer_use_start =
        capture_owner
            ? services.computer_use->start_computer_use_with_capture_owner(spec.session_id, *capture_root,
                                                              capture_owner)
            : services.computer_use->start_computer_use(spec.session_id, spec.packaged, runtime_root,
                                           capture_root);
    if (computer_use_start) {
      manager = std::move(computer_use_start->manager);
      computer_use_handoff = std::move(computer_use_start->child_handoff);
      if (manager) manager->bind_viewer_sources(viewer_sessions);
    }
  }
  auto stop_manager = [&] {
    if (manager && !manager->stop()) mark_unconfirmed();
    manager.reset();
  };
  if (manager && data_root) (void)manager->bind_history_runtime(*data_root, credential_broker);
  if (manager && !session_bridge->install_computer_use_handoff_factory(manager->handoff_factory())) {
    stop_manager();
  }
  if (manager) {
    auto attached = credential_broker ? credential_broker->attach_capture_coordinator(manager)
                                      : Status(fail("credential_control_unavailable"));
    if (!attached) {
      stop_manager();
      return fail(attached.error());
    }
  }
  // The runtime itself gets no computer-use descriptor.
  computer_use_handoff.reset();

  auto command = spec.command(env);
  for (auto pairs : {session_bridge->environment(), session_bridge->browser_environment(),
                     session_bridge->vault_bootstrap_environment()}) {
    for (const auto& [name, value] : pairs) command.environment.set(name, value);
  }
  for (auto name : kHiddenFromRuntime) command.environment.remove(name);
  auto handoff = session_bridge->prepare_launcher_secret_handoff(command);

  auto stop_services = [&] {
    stop_manager();
    if (!session_bridge->stop()) mark_unconfirmed();
  };
  auto spawned = platform::spawn(command);
  if (!spawned) {
    stop_services();
    return fail(spawned.error());
  }
  ChildProcess process;
  process.pid = spawned->pid;
  UniqueFd stdin_pipe = std::move(spawned->stdin_pipe);

  auto identity = [&]() -> Result<platform::ProcessGroup> {
    KELTO_TRY_STATUS(
        session_bridge->deliver_launcher_secret_handoff(std::move(stdin_pipe), std::move(handoff)));
    if (process.pid < 2) return fail("runtime_child_identity_invalid");
    return verified_process_group(process.pid);
  }();
  if (!identity) {
    mark_unconfirmed();
    if (process.pid >= 2) {
      (void)::kill(process.pid, SIGKILL);
      (void)process.wait();
    }
    stop_services();
    return fail(identity.error());
  }

  stop_requested.store(false, std::memory_order_release);
  pid_t pid = process.pid;
  *child_slot = RuntimeChild{spec.session_id, std::move(process), std::move(*identity)};
  { auto released = std::move(child_slot); }

  {
    auto slot = KELTO_TRY(bridge.lock(kPoisoned));
    *slot = session_bridge;
  }
  if (manager) {
    auto slot = KELTO_TRY(computer_use.lock(kPoisoned));
    *slot = manager;
  }
  {
    auto slot = KELTO_TRY(ownership_lock.lock(kPoisoned));
    *slot = std::move(owned_lock);
  }

  if (native_messaging) {
    auto stop_for = [&](Reason reason) -> Result<RuntimeSessionInfo> {
      if (!stop_inner(kOwnGrace)) mark_unconfirmed();
      return fail(std::move(reason));
    };
    auto broker = services.chrome_native->start_chrome_native_broker(ChromeNativeBrokerStart{
        spec.packaged, native_messaging->app_state_dir, native_messaging->backend_url,
        native_messaging->local_api_token, viewer_sessions});
    if (!broker) return stop_for(broker.error());
    // Stored before it is connected, so that a failure below still has it
    // stopped by the clean-up that follows every failed start.
    {
      auto slot = KELTO_TRY(chrome_native_broker.lock(kPoisoned));
      *slot = *broker;
    }
    {
      auto slot = KELTO_TRY(bridge.lock(kPoisoned));
      if (!*slot) return fail("credential_control_unavailable");
      auto credentials = (*slot)->credential_broker();
      if (!credentials) return fail("credential_control_unavailable");
      auto authority = KELTO_TRY(credentials->attach_chrome_authority());
      KELTO_TRY_STATUS((*broker)->attach_credential_bridge(authority));
    }
    auto checkpoint = services.browser_checkpoint->browser_session_checkpoint(native_messaging->backend_url,
                                                           native_messaging->local_api_token);
    if (!checkpoint) return stop_for(checkpoint.error());
    Status stored = [&]() -> Status {
      auto slot = KELTO_TRY(bridge.lock(kPoisoned));
      if (!*slot) return fail("credential_control_unavailable");
      return (*slot)->set_browser_session_checkpoint(*checkpoint);
    }();
    if (!stored) return stop_for(stored.error());
  }
  return RuntimeSessionInfo{spec.session_id, static_cast<std::uint32_t>(pid)};
}

}  // namespace kelto::runtime::controller
