// The stand-ins for subsystems that are not wired into the shell. Each
// answers what that subsystem answers when its service is unavailable; none
// pretends the feature works. The runtime's data-root, state-folder and
// status-record resolutions only read files and the environment: they are
// the runtime subsystem's own (RuntimeFileResolutions).

#include <unistd.h>

#include "kelto_core/files.hpp"
#include "launch/shutdown_diagnostics.hpp"
#include "main/integration/subsystems.hpp"
#include "main/startup/startup_diagnostics.hpp"

namespace kelto {

namespace {

constexpr std::string_view kRuntimeUnavailable = "runtime_control_unavailable";
constexpr auto kGrace = std::chrono::seconds(20);

class UnwiredController final : public RuntimeController {
 public:
  Status set_app_handle(std::weak_ptr<shell::Shell> app) override {
    app_ = std::move(app);
    return ok();
  }
  Result<std::shared_ptr<SpeechManager>> speech_manager() override {
    return fail("speech_capture_owner_unavailable");
  }
  // No runtime was started, so there is nothing to stop: the stop is
  // confirmed.
  Status stop(std::chrono::seconds) override { return ok(); }
  Result<bool> shutdown(std::chrono::seconds) override { return false; }

 private:
  std::weak_ptr<shell::Shell> app_;
};

class UnwiredRemoval final : public AppRemovalTask {
 public:
  Result<json::Value> start(const RemovalChoices&, std::weak_ptr<shell::Shell>,
                            const std::function<void()>&) override {
    return fail("app_removal_runtime_unavailable");
  }
  json::Value status() override {
    json::Object idle;
    idle.push_back(json::Member{"status", json::Value("idle")});
    return json::Value(std::move(idle));
  }
};

class UnwiredRuntime final : public RuntimeFileResolutions {
 public:
  explicit UnwiredRuntime(startup_diagnostics::Recorder* recorder) : recorder_(recorder) {}

  Result<std::filesystem::path> source_desktop_app_state_root(const SharedEnvironment&) override {
    return fail(kRuntimeUnavailable);
  }
  std::shared_ptr<RuntimeController> create_controller(std::shared_ptr<ViewerFileSessionStore>,
                                                       std::shared_ptr<SharedEnvironment>) override {
    return std::make_shared<UnwiredController>();
  }
  std::shared_ptr<AppRemovalTask> create_removal_task() override {
    return std::make_shared<UnwiredRemoval>();
  }
  bool source_frontend_is_ready() override { return false; }
  std::optional<StartupRefusal> source_desktop_startup_directive(std::string_view, bool,
                                                                 shell::Shell&) override {
    return std::nullopt;
  }
  Status create_deferred_source_desktop_window(shell::Shell&) override { return ok(); }
  void set_packaged_macos_application_icon(shell::Shell&) override {}
  // Nothing can be launched: the failure is handled at once, on the
  // calling thread.
  void launch_packaged_macos_runtime_for_setup(shell::Shell& app,
                                               std::function<void(Status)> finished) override {
    recorder().failure(StartupStage::native_packaged_runtime, kRuntimeUnavailable);
    if (auto state = app.states().get<RuntimeControllerState>(); state && state->controller) {
      if (auto stopped = state->controller->stop(kGrace); !stopped) {
        auto line = shutdown_diagnostics::runtime_cleanup_line(stopped.error().code());
        (void)files::write_all(STDERR_FILENO, line);
      }
    }
    if (auto main = app.window("main")) (void)main->show();
    if (finished) finished(fail(kRuntimeUnavailable));
  }
  void stop_packaged_macos_runtime(shell::Shell& app) override {
    auto state = app.states().get<RuntimeControllerState>();
    if (!state || !state->controller) return;
    if (auto stopped = state->controller->shutdown(kGrace); !stopped) {
      auto line = shutdown_diagnostics::runtime_cleanup_line(stopped.error().code());
      (void)files::write_all(STDERR_FILENO, line);
    }
  }
  Status retry_packaged_runtime(shell::Shell&, std::string_view window_label, std::string_view) override {
    if (window_label != "main") return fail("packaged_startup_retry_unavailable");
    return fail(kRuntimeUnavailable);
  }
  std::optional<std::string> resolve_runtime_token(SharedEnvironment& env,
                                                   std::span<const std::string_view> names) override {
    // Without the runtime's token file only a token given in the
    // environment can be had.
    for (auto name : names) {
      if (auto v = env.trimmed(name)) {
        for (auto other : names) env.set(other, *v);
        return v;
      }
    }
    return std::nullopt;
  }
  std::optional<std::string> resolve_packaged_runtime_session_id_for_renderer(
      SharedEnvironment& env, bool, std::string_view name) override {
    return env.trimmed(name);
  }

 private:
  startup_diagnostics::Recorder& recorder() {
    return recorder_ != nullptr ? *recorder_ : startup_diagnostics::process();
  }
  startup_diagnostics::Recorder* recorder_;
};

class EmptyViewerStore final : public ViewerFileSessionStore {
 public:
  // No viewer session can exist without the viewer subsystem.
  Status revoke_all() override { return ok(); }
};

class UnwiredViewer final : public ViewerSubsystem {
 public:
  std::shared_ptr<ViewerFileSessionStore> create_store() override {
    return std::make_shared<EmptyViewerStore>();
  }
  shell::AssetResponse protocol_response(shell::Shell&, const shell::SchemeRequest&) override {
    shell::AssetResponse response;
    response.status = 404;
    response.headers.emplace_back("Content-Type", "text/plain");
    response.body = "viewer files are not available";
    return response;
  }
};

class UnwiredNotificationState final : public NativeNotificationState {};

class UnwiredNotifications final : public NotificationSubsystem {
 public:
  std::shared_ptr<NativeNotificationState> from_app_state_root(
      const std::optional<std::filesystem::path>&) override {
    return std::make_shared<UnwiredNotificationState>();
  }
  void setup(shell::Shell&, NativeNotificationState&) override {}
  void prepare_for_exit(shell::Shell&) override {}
  void handle_activation_args(shell::Shell&, NativeNotificationState&,
                              const std::vector<std::string>&) override {}
};

class NoBrowserSurfaces final : public BrowserSurfaceState {
 public:
  // No surface is ever presented without the browser subsystem.
  Status hide_for_renderer_reload() override { return ok(); }
  Status revoke_for_renderer_reload(RuntimeController&) override { return ok(); }
  Status retry_pending_cleanup(RuntimeController&) override { return ok(); }
  void refresh_display_cadence_for_window_event(shell::Window&, const shell::WindowEvent&) override {}
};

class NoLocalStreams final : public LocalStreamCarrierState {
 public:
  explicit NoLocalStreams(std::string url) : url_(std::move(url)) {}
  const std::string& backend_url() const override { return url_; }
  void close_window(std::string_view) override {}

 private:
  std::string url_;
};

class UnwiredBrowserSurface final : public BrowserSurfaceSubsystem {
 public:
  std::shared_ptr<BrowserSurfaceState> create_state() override {
    return std::make_shared<NoBrowserSurfaces>();
  }
  std::shared_ptr<LocalStreamCarrierState> create_stream_carrier(std::string backend_url) override {
    return std::make_shared<NoLocalStreams>(std::move(backend_url));
  }
};

class NoConnectorWidgets final : public NativeConnectorWidgets {};

class UnwiredConnectorWidgets final : public ConnectorWidgetLifecycle {
 public:
  Status install(shell::Shell& app, RuntimeController&) override {
    app.states().manage(std::make_shared<NoConnectorWidgets>());
    return ok();
  }
  void register_window(shell::Shell&, std::string_view, const shell::NativeWindowHandle&) override {}
  void retire_window(shell::Shell&, std::string_view) override {}
  void retire_owned_window(shell::Shell&, std::string_view, const shell::NativeWindowHandle&) override {}
};

class UnwiredPrivateInference final : public PrivateInferenceSubsystem {
 public:
  void install_tray(shell::Shell&, std::shared_ptr<RuntimeController>) override {}
};

class UnwiredSessionPorts final : public SessionPorts {
 public:
  void prepare(bool, SharedEnvironment&) override {}
};

void print(std::string_view line) { (void)files::write_all(STDERR_FILENO, line); }

class UnwiredWorkers final : public WorkerModes {
 public:
  std::optional<int> managed_lifetime(std::span<const std::string> args) override {
    if (args.empty() || args[0] != "--private-managed-runtime-supervisor") return std::nullopt;
    print("[KELTO] managed_runtime_lifetime_unavailable. Reopen the verified installation.\n");
    return 125;
  }
  std::optional<int> system_proxy(std::span<const std::string> args) override {
    if (args.empty()) return std::nullopt;
    if (args[0] == "--private-system-proxy-standalone" || args[0] == "--private-system-proxy-resolve") {
      return 2;  // the resolver's status for every failure
    }
    return std::nullopt;
  }
  std::optional<int> command_network_dns(std::span<const std::string> args) override {
    if (args.empty() || args[0] != "--private-command-network-dns") return std::nullopt;
    // With a further argument nothing runs and the status is 2; without
    // one, the worker is not available here and fails with the same status.
    return 2;
  }
  std::optional<int> native_cli(std::span<const std::string> args) override {
    if (args.empty()) return std::nullopt;
    bool headless = args[0] == "--headless";
    if (!headless && args[0] != "--client") return std::nullopt;
    print("[KELTO] headless_runtime_unavailable. Open KELTO for setup/unlock, or use a fresh "
          "Settings Local Clients invitation. An active runtime must be stopped by its current "
          "owner before a new headless launch.\n");
    return headless && args.size() == 1 ? 1 : 2;
  }
  bool import_helper_host(std::span<const std::string>) override {
    // No helper identity is registered, so no origin is the helper's.
    return false;
  }
  bool chrome_native_host(std::span<const std::string> args) override {
    if (args.empty() || !args[0].starts_with("chrome-extension://")) return false;
    print("KELTO Chrome native host rejected an unauthorized extension origin.\n");
    return true;
  }
};

}  // namespace

Subsystems unwired_subsystems(startup_diagnostics::Recorder* recorder) {
  Subsystems s;
  s.runtime = std::make_shared<UnwiredRuntime>(recorder);
  s.viewer = std::make_shared<UnwiredViewer>();
  s.notifications = std::make_shared<UnwiredNotifications>();
  s.browser_surface = std::make_shared<UnwiredBrowserSurface>();
  s.connector_widgets = std::make_shared<UnwiredConnectorWidgets>();
  s.private_inference = std::make_shared<UnwiredPrivateInference>();
  s.session_ports = std::make_shared<UnwiredSessionPorts>();
  s.workers = std::make_shared<UnwiredWorkers>();
  return s;
}

}  // namespace kelto
