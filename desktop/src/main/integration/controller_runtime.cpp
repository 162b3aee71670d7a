#include "main/integration/controller_runtime.hpp"

#include <unistd.h>

#include <array>
#include <mutex>
#include <stop_token>
#include <thread>

#include "kelto_core/files.hpp"
#include "kelto_platform/native_dialogs.hpp"
#include "launch/packaged_runtime.hpp"
#include "launch/runtime_files.hpp"
#include "launch/source_runtime.hpp"
#include "main/context/app_context.hpp"
#include "main/integration/unavailable_subsystems.hpp"
#include "runtime/controller/lifecycle.hpp"
#include "runtime/controller/ownership_lock.hpp"

namespace kelto {

namespace {

namespace rc = runtime::controller;

constexpr std::string_view kRuntimeUnavailable = "runtime_control_unavailable";

// The one controller of the desktop behind the shell's seam. Its shut-down
// also cancels a packaged launch (or retry) still waiting for the backend,
// so that the exit is not held for the rest of that wait.
class ControllerAdapter final : public RuntimeController {
 public:
  // `launch_stop` is shared with the runtime subsystem, which cancels the
  // launch too when it goes before the exit did.
  ControllerAdapter(rc::RuntimeController handle, std::stop_source launch_stop)
      : handle_(std::move(handle)), launch_stop_(std::move(launch_stop)) {}

  // A copy of the handle: copies share the controller.
  [[nodiscard]] rc::RuntimeController handle() const { return handle_; }
  [[nodiscard]] std::stop_token launch_stop() const { return launch_stop_.get_token(); }
  void cancel_launch() { launch_stop_.request_stop(); }

  Status set_app_handle(std::weak_ptr<shell::Shell> app) override {
    return handle().set_app_handle(std::make_shared<rc::ApplicationHandle>(rc::ApplicationHandle{std::move(app)}));
  }
  // Voice input is not wired into the session's services yet.
  Result<std::shared_ptr<SpeechManager>> speech_manager() override {
    return fail("speech_capture_owner_unavailable");
  }
  Status stop(std::chrono::seconds grace) override {
    auto stopped = handle().stop(grace);
    if (!stopped) return fail(stopped.error());
    return ok();
  }
  Result<bool> shutdown(std::chrono::seconds grace) override {
    cancel_launch();
    return handle().shutdown(grace);
  }
  Result<std::shared_ptr<credentials::CredentialBroker>> credential_broker() override {
    auto front = KELTO_TRY(handle().credential_broker());
    auto store = front->store();
    if (!store) return fail("credential_owner_unavailable");
    return store;
  }
  Result<std::string> person_sign_with_approval_body(person_proof::PersonProofRequest request,
                                                     std::optional<std::string> approval_body) override {
    return handle().person_sign_with_approval_body(std::move(request), std::move(approval_body));
  }

 private:
  const rc::RuntimeController handle_;
  std::stop_source launch_stop_;
};

std::shared_ptr<ControllerAdapter> adapted_controller(shell::Shell& app) {
  auto state = app.states().get<RuntimeControllerState>();
  if (!state) return nullptr;
  return std::dynamic_pointer_cast<ControllerAdapter>(state->controller);
}

// The shell's start-up log as the launch files record into it.
class RecorderDiagnostics final : public launch::StartupDiagnostics {
 public:
  explicit RecorderDiagnostics(startup_diagnostics::Recorder& recorder) : recorder_(recorder) {}

  std::string failure(std::string_view stage, std::string_view reason) override {
    return recorder_.failure(stage_of(stage), reason);
  }
  bool installed() const override { return recorder_.installed() != nullptr; }
  Status write_with_exit(std::string_view stage, std::string_view status, std::string_view reason_code,
                         std::optional<int> exit_code) override {
    const auto* installed = recorder_.installed();
    if (installed == nullptr) return ok();
    return installed->write_with_exit(stage_of(stage), status, reason_code, exit_code);
  }

 private:
  static StartupStage stage_of(std::string_view name) {
    for (auto stage : {StartupStage::native_launch_owner, StartupStage::native_configuration,
                       StartupStage::native_setup, StartupStage::native_source_admission,
                       StartupStage::native_window, StartupStage::native_source_runtime,
                       StartupStage::native_packaged_runtime, StartupStage::native_startup_receipt,
                       StartupStage::native_shell_build}) {
      if (startup_diagnostics::stage_name(stage) == name) return stage;
    }
    return StartupStage::native_packaged_runtime;
  }
  startup_diagnostics::Recorder& recorder_;
};

class ControllerRuntime final : public RuntimeFileResolutions {
 public:
  explicit ControllerRuntime(ControllerRuntimeParts parts)
      : parts_(std::move(parts)),
        diagnostics_(std::make_shared<RecorderDiagnostics>(
            parts_.recorder != nullptr ? *parts_.recorder : startup_diagnostics::process())) {}

  // A launch still running gives up before its thread is joined.
  ~ControllerRuntime() override { launch_stop_.request_stop(); }

  Result<std::filesystem::path> source_desktop_app_state_root(const SharedEnvironment& env) override {
    return rc::source_desktop_app_state_root(env.snapshot());
  }

  std::shared_ptr<RuntimeController> create_controller(std::shared_ptr<ViewerFileSessionStore> viewer_store,
                                                       std::shared_ptr<SharedEnvironment> env) override {
    env_ = env;
    auto controller = std::make_shared<ControllerAdapter>(
        rc::RuntimeController::with_viewer_sessions(std::move(viewer_store), std::move(env), parts_.session_services),
        launch_stop_);
    controller_ = controller;
    return controller;
  }
  // The task needs the controller; without one nothing can be removed.
  std::shared_ptr<AppRemovalTask> create_removal_task() override {
    auto controller = controller_.lock();
    if (!controller) return std::make_shared<Unavailable<AppRemovalTask>>();
    return parts_.removal->create(controller->handle());
  }

  bool source_frontend_is_ready() override {
    return env_ && source_runtime::source_frontend_is_ready(*env_);
  }
  std::optional<StartupRefusal> source_desktop_startup_directive(std::string_view identifier,
                                                                 bool frontend_ready, shell::Shell& app) override {
    auto state = app.states().get<SourceDesktopInstanceState>();
    if (!state || !env_) return StartupRefusal{1, "source_desktop_instance_lock_unavailable"};
    auto development = std::string(app_context::bundle_identifier()) + std::string(app_context::kDevelopmentSuffix);
    auto directive =
        source_runtime::source_desktop_startup_directive(identifier, development, frontend_ready, *state, *env_);
    if (!directive) return std::nullopt;
    return StartupRefusal{directive->exit_code, directive->reason_code};
  }
  // The shell creates every configured window when its loop starts; a
  // development build only needs its configuration to have the main window.
  Status create_deferred_source_desktop_window(shell::Shell& app) override {
    auto identifier = trim_unicode_whitespace(app.context().config.identifier);
    if (!identifier || !app_context::is_development_identifier(*identifier)) return ok();
    if (app.window("main")) return ok();
    for (const auto& window : app.context().config.windows) {
      if (window.label == "main") return ok();
    }
    return fail("source_desktop_window_config_missing");
  }
  // There is no application icon to set outside an application bundle.
  void set_packaged_macos_application_icon(shell::Shell&) override {}

  void launch_packaged_macos_runtime_for_setup(shell::Shell& app,
                                               std::function<void(Status)> finished) override {
    // A development build gets its runtime from the source checkout; the
    // controller launches none.
    if (app_context::is_development_identifier(app.context().config.identifier)) {
      if (finished) finished(ok());
      return;
    }
    auto controller = adapted_controller(app);
    if (!controller) {
      if (finished) finished(fail(kRuntimeUnavailable));
      return;
    }
    std::weak_ptr<shell::Shell> handle = app.weak_from_this();
    auto host = launch_host(app, *controller);
    auto worker = kelto_desktop::start_packaged_launch_for_setup(
        std::move(host), [handle, finished = std::move(finished)](LaunchResult<void> launched) {
          Status outcome = ok();
          if (!launched) outcome = fail(launched.error().text);
          auto live = handle.lock();
          if (!live || !finished) return;
          (void)live->run_on_main_thread([finished, outcome] { finished(outcome); });
        });
    std::lock_guard lock(launch_mutex_);
    launch_ = std::move(worker);
  }

  void stop_packaged_macos_runtime(shell::Shell& app) override {
    auto controller = adapted_controller(app);
    if (!controller) return;
    controller->cancel_launch();
    auto host = launch_host(app, *controller);
    kelto_desktop::stop_packaged_macos_runtime(host);
    // The launch gives up at once now; its outcome is posted, never waited
    // for, so joining here cannot deadlock the main thread.
    std::jthread launch;
    {
      std::lock_guard lock(launch_mutex_);
      launch = std::move(launch_);
    }
    if (launch.joinable()) launch.join();
  }

  Status retry_packaged_runtime(shell::Shell& app, std::string_view window_label,
                                std::string_view expected_session_id) override {
    auto controller = adapted_controller(app);
    auto gate = app.states().get<PackagedStartupRetryGate>();
    if (!controller || !gate) return fail(kRuntimeUnavailable);
    auto host = launch_host(app, *controller);
    return kelto_desktop::retry_packaged_runtime(host, *gate, window_label, expected_session_id);
  }

  std::optional<std::string> resolve_runtime_token(SharedEnvironment& env,
                                                   std::span<const std::string_view> names) override {
    if (names.empty()) return std::nullopt;
    std::optional<SecretString> token;
    if (names.front() == "KELTO_GATEWAY_ACCESS_TOKEN") {
      token = runtime_files::resolve_gateway_access_token(env);
    } else if (names.front() == "KELTO_LOCAL_API_TOKEN") {
      token = runtime_files::resolve_local_api_token(env);
    }
    if (!token) return std::nullopt;
    return std::string(token->reveal());
  }
  std::optional<std::string> resolve_packaged_runtime_session_id_for_renderer(
      SharedEnvironment& env, bool packaged, std::string_view name) override {
    return runtime_files::resolve_packaged_runtime_session_id_for_renderer(env, packaged, name);
  }

 private:
  PackagedLaunchHost launch_host(shell::Shell& app, const ControllerAdapter& controller) {
    std::weak_ptr<shell::Shell> handle = app.weak_from_this();
    auto rc_handle = controller.handle();
    PackagedLaunchHost host{.env = rc_handle.environment(),
                            .controller = rc_handle,
                            .resource_dir = [handle]() -> Result<std::filesystem::path> {
                              auto live = handle.lock();
                              if (!live) return fail("shell_not_running");
                              return live->resource_dir();
                            },
                            .vault = parts_.vault->for_launch(rc_handle.environment(),
                                                              platform::shell_dialogs(handle)),
                            .diagnostics = diagnostics_};
    host.show_main_window = [handle] {
      auto live = handle.lock();
      if (!live) return false;
      std::weak_ptr<shell::Shell> again = live;
      return live
          ->run_on_main_thread([again] {
            if (auto shell = again.lock()) {
              if (auto main = shell->window("main")) (void)main->show();
            }
          })
          .has_value();
    };
    host.stderr_line = parts_.stderr_line;
    host.backend_timeout = parts_.backend_timeout;
    host.stop = controller.launch_stop();
    return host;
  }

  ControllerRuntimeParts parts_;
  std::shared_ptr<RecorderDiagnostics> diagnostics_;
  std::shared_ptr<SharedEnvironment> env_;
  std::weak_ptr<ControllerAdapter> controller_;
  std::stop_source launch_stop_;
  std::mutex launch_mutex_;
  std::jthread launch_;  // declared last: joined first
};

}  // namespace

std::shared_ptr<RuntimeSubsystem> controller_runtime(ControllerRuntimeParts parts) {
  return std::make_shared<ControllerRuntime>(std::move(parts));
}

}  // namespace kelto
