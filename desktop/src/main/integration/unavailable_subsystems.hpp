#pragma once

// The stand-ins for the shell's subsystems while they are not wired. Each
// answers what that subsystem answers when its service is unavailable; none
// pretends the feature works. The composition root places them; tests start
// from them and replace what they watch. The runtime stand-in's data-root,
// state-folder and status-record resolutions only read files and the
// environment: they are the runtime subsystem's own (RuntimeFileResolutions).

#include <chrono>
#include <string>

#include "kelto_core/unavailable.hpp"
#include "main/integration/runtime.hpp"
#include "main/integration/services.hpp"
#include "main/integration/worker_modes.hpp"
#include "main/startup/startup_diagnostics.hpp"

namespace kelto {

// No runtime was started, so there is nothing to stop: the stop is confirmed.
template <>
class Unavailable<RuntimeController> final : public RuntimeController {
 public:
  Status set_app_handle(std::weak_ptr<shell::Shell> app) override;
  Result<std::shared_ptr<SpeechManager>> speech_manager() override;
  Status stop(std::chrono::seconds) override { return ok(); }
  Result<bool> shutdown(std::chrono::seconds) override { return false; }

 private:
  std::weak_ptr<shell::Shell> app_;
};

template <>
class Unavailable<AppRemovalTask> final : public AppRemovalTask {
 public:
  Result<json::Value> start(const RemovalChoices&, std::weak_ptr<shell::Shell>,
                            const std::function<void()>&) override;
  json::Value status() override;
};

template <>
class Unavailable<AppRemovalTasks> final : public AppRemovalTasks {
 public:
  std::shared_ptr<AppRemovalTask> create(runtime::controller::RuntimeController) override {
    return std::make_shared<Unavailable<AppRemovalTask>>();
  }
};

// `recorder`: where the unavailable launch is recorded (the process's
// recorder when null).
template <>
class Unavailable<RuntimeSubsystem> final : public RuntimeFileResolutions {
 public:
  explicit Unavailable(startup_diagnostics::Recorder* recorder = nullptr) : recorder_(recorder) {}

  Result<std::filesystem::path> source_desktop_app_state_root(const SharedEnvironment&) override;
  std::shared_ptr<RuntimeController> create_controller(std::shared_ptr<ViewerFileSessionStore>,
                                                       std::shared_ptr<SharedEnvironment>) override;
  std::shared_ptr<AppRemovalTask> create_removal_task() override;
  bool source_frontend_is_ready() override { return false; }
  std::optional<StartupRefusal> source_desktop_startup_directive(std::string_view, bool, shell::Shell&) override {
    return std::nullopt;
  }
  Status create_deferred_source_desktop_window(shell::Shell&) override { return ok(); }
  void set_packaged_macos_application_icon(shell::Shell&) override {}
  void launch_packaged_macos_runtime_for_setup(shell::Shell& app, std::function<void(Status)> finished) override;
  void stop_packaged_macos_runtime(shell::Shell& app) override;
  Status retry_packaged_runtime(shell::Shell&, std::string_view window_label, std::string_view) override;
  std::optional<std::string> resolve_runtime_token(SharedEnvironment& env,
                                                   std::span<const std::string_view> names) override;
  std::optional<std::string> resolve_packaged_runtime_session_id_for_renderer(SharedEnvironment& env, bool,
                                                                              std::string_view name) override;

 private:
  startup_diagnostics::Recorder& recorder();
  startup_diagnostics::Recorder* recorder_;
};

// No viewer session can exist without the viewer subsystem.
template <>
class Unavailable<ViewerFileSessionStore> final : public ViewerFileSessionStore {
 public:
  Status revoke_all() override { return ok(); }
};

template <>
class Unavailable<ViewerSubsystem> final : public ViewerSubsystem {
 public:
  std::shared_ptr<ViewerFileSessionStore> create_store() override;
  shell::AssetResponse protocol_response(shell::Shell&, const shell::SchemeRequest&) override;
};

template <>
class Unavailable<NativeNotificationState> final : public NativeNotificationState {};

template <>
class Unavailable<NotificationSubsystem> final : public NotificationSubsystem {
 public:
  std::shared_ptr<NativeNotificationState> from_app_state_root(const std::optional<std::filesystem::path>&) override;
  void setup(shell::Shell&, NativeNotificationState&) override {}
  void prepare_for_exit(shell::Shell&) override {}
  void handle_activation_args(shell::Shell&, NativeNotificationState&, const std::vector<std::string>&) override {}
};

// No surface is ever presented without the browser subsystem.
template <>
class Unavailable<BrowserSurfaceState> final : public BrowserSurfaceState {
 public:
  Status hide_for_renderer_reload() override { return ok(); }
  Status revoke_for_renderer_reload(RuntimeController&) override { return ok(); }
  Status retry_pending_cleanup(RuntimeController&) override { return ok(); }
  void refresh_display_cadence_for_window_event(shell::Window&, const shell::WindowEvent&) override {}
};

// No local stream is ever carried without the browser subsystem.
template <>
class Unavailable<LocalStreamCarrierState> final : public LocalStreamCarrierState {
 public:
  explicit Unavailable(std::string url) : url_(std::move(url)) {}
  const std::string& backend_url() const override { return url_; }
  void close_window(std::string_view) override {}

 private:
  std::string url_;
};

template <>
class Unavailable<BrowserSurfaceSubsystem> final : public BrowserSurfaceSubsystem {
 public:
  std::shared_ptr<BrowserSurfaceState> create_state() override;
  std::shared_ptr<LocalStreamCarrierState> create_stream_carrier(std::string backend_url) override;
};

template <>
class Unavailable<NativeConnectorWidgets> final : public NativeConnectorWidgets {};

template <>
class Unavailable<ConnectorWidgetLifecycle> final : public ConnectorWidgetLifecycle {
 public:
  Status install(shell::Shell& app, RuntimeController&) override;
  void register_window(shell::Shell&, std::string_view, const shell::NativeWindowHandle&) override {}
  void retire_window(shell::Shell&, std::string_view) override {}
  void retire_owned_window(shell::Shell&, std::string_view, const shell::NativeWindowHandle&) override {}
};

template <>
class Unavailable<PrivateInferenceSubsystem> final : public PrivateInferenceSubsystem {
 public:
  void install_tray(shell::Shell&, std::shared_ptr<RuntimeController>) override {}
};

template <>
class Unavailable<SessionPorts> final : public SessionPorts {
 public:
  void prepare(bool, SharedEnvironment&) override {}
};

// The worker modes claim their switches, so a worker launch never falls
// through into the application, and end as their subsystems do when they
// are not available.
template <>
class Unavailable<ManagedLifetimeWorker> final : public ManagedLifetimeWorker {
 public:
  std::optional<int> run_if_requested(std::span<const std::string> args) override;
};

template <>
class Unavailable<SystemProxyWorker> final : public SystemProxyWorker {
 public:
  std::optional<int> run_if_requested(std::span<const std::string> args) override;
};

template <>
class Unavailable<CommandNetworkDnsWorker> final : public CommandNetworkDnsWorker {
 public:
  std::optional<int> run_if_requested(std::span<const std::string> args) override;
};

template <>
class Unavailable<NativeCommandLine> final : public NativeCommandLine {
 public:
  std::optional<int> run_if_requested(std::span<const std::string> args) override;
};

// No helper identity is registered, so no origin is the helper's.
template <>
class Unavailable<ImportHelperHost> final : public ImportHelperHost {
 public:
  bool serve_if_requested(std::span<const std::string>) override { return false; }
};

template <>
class Unavailable<ChromeNativeHost> final : public ChromeNativeHost {
 public:
  bool serve_if_requested(std::span<const std::string> args) override;
};

}  // namespace kelto
