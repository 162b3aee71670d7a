#pragma once

// Test doubles for the seams the shell calls: each records what it was asked
// and answers what the test scripted, delegating the rest to the stand-ins.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "main/integration/subsystems.hpp"

namespace kelto::test {

class RecordingSpeech final : public SpeechManager {
 public:
  std::vector<std::string> destroyed;
  int shortcuts = 0;
  int disabled = 0;
  void window_destroyed(std::string_view label) override { destroyed.emplace_back(label); }
  void handle_shortcut(shell::Shell&, const shell::Shortcut&, shell::ShortcutState) override { ++shortcuts; }
  void force_disable_controls(shell::Webview&) override { ++disabled; }
};

class RecordingController final : public RuntimeController {
 public:
  std::atomic<int> stops{0};
  std::atomic<int> shutdowns{0};
  std::optional<std::string> stop_error;
  std::optional<std::string> shutdown_error;
  std::shared_ptr<RecordingSpeech> speech;
  std::weak_ptr<shell::Shell> app;

  Status set_app_handle(std::weak_ptr<shell::Shell> handle) override {
    app = std::move(handle);
    return ok();
  }
  Result<std::shared_ptr<SpeechManager>> speech_manager() override {
    if (!speech) return fail("speech_capture_owner_unavailable");
    return std::shared_ptr<SpeechManager>(speech);
  }
  Status stop(std::chrono::seconds) override {
    stops.fetch_add(1);
    if (stop_error) return fail(*stop_error);
    return ok();
  }
  Result<bool> shutdown(std::chrono::seconds) override {
    shutdowns.fetch_add(1);
    if (shutdown_error) return fail(*shutdown_error);
    return false;
  }
};

// The runtime stand-in with selected answers replaced.
class ScriptedRuntime final : public RuntimeSubsystem {
 public:
  explicit ScriptedRuntime(std::shared_ptr<RuntimeSubsystem> base) : base_(std::move(base)) {}

  std::shared_ptr<RecordingController> controller = std::make_shared<RecordingController>();
  // Answers the launch at once, on the main thread; default: the
  // stand-in's failure.
  std::function<Status(shell::Shell&)> launch;
  std::optional<StartupRefusal> refusal;
  std::optional<std::string> deferred_window_error;
  std::atomic<int> packaged_stops{0};
  bool frontend_ready = false;
  std::optional<bool> seen_ready;

  std::optional<std::filesystem::path> packaged_data_root(const SharedEnvironment& env) override {
    return base_->packaged_data_root(env);
  }
  Result<std::filesystem::path> source_runtime_data_root_from_values(
      const std::optional<std::string>& a, const std::optional<std::string>& b,
      const std::optional<std::string>& c) override {
    return base_->source_runtime_data_root_from_values(a, b, c);
  }
  std::optional<std::filesystem::path> packaged_app_state_dir(const SharedEnvironment& env, std::string_view a,
                                                              std::string_view b) override {
    return base_->packaged_app_state_dir(env, a, b);
  }
  Result<std::filesystem::path> source_desktop_app_state_root(const SharedEnvironment& env) override {
    return base_->source_desktop_app_state_root(env);
  }
  std::shared_ptr<RuntimeController> create_controller(std::shared_ptr<ViewerFileSessionStore>,
                                                       std::shared_ptr<SharedEnvironment>) override {
    return controller;
  }
  std::shared_ptr<AppRemovalTask> create_removal_task() override { return base_->create_removal_task(); }
  bool source_frontend_is_ready() override { return frontend_ready; }
  std::optional<StartupRefusal> source_desktop_startup_directive(std::string_view, bool ready,
                                                                 shell::Shell&) override {
    seen_ready = ready;
    return refusal;
  }
  Status create_deferred_source_desktop_window(shell::Shell& app) override {
    if (deferred_window_error) return fail(*deferred_window_error);
    return base_->create_deferred_source_desktop_window(app);
  }
  void set_packaged_macos_application_icon(shell::Shell&) override {}
  void launch_packaged_macos_runtime_for_setup(shell::Shell& app,
                                               std::function<void(Status)> finished) override {
    if (!launch) return base_->launch_packaged_macos_runtime_for_setup(app, std::move(finished));
    auto launched = launch(app);
    if (finished) finished(launched);
  }
  void stop_packaged_macos_runtime(shell::Shell& app) override {
    packaged_stops.fetch_add(1);
    base_->stop_packaged_macos_runtime(app);
  }
  Status retry_packaged_runtime(shell::Shell& app, std::string_view label, std::string_view expected) override {
    return base_->retry_packaged_runtime(app, label, expected);
  }
  std::optional<std::string> resolve_runtime_token(SharedEnvironment& env,
                                                   std::span<const std::string_view> names) override {
    return base_->resolve_runtime_token(env, names);
  }
  std::optional<std::string> resolve_packaged_runtime_session_id_for_renderer(
      SharedEnvironment& env, bool packaged, std::string_view name) override {
    return base_->resolve_packaged_runtime_session_id_for_renderer(env, packaged, name);
  }
  std::optional<std::filesystem::path> packaged_runtime_status_path(const SharedEnvironment& env) override {
    return base_->packaged_runtime_status_path(env);
  }
  std::optional<std::string> read_packaged_runtime_status(
      const SharedEnvironment& env, const std::optional<std::filesystem::path>& path) override {
    return base_->read_packaged_runtime_status(env, path);
  }

 private:
  std::shared_ptr<RuntimeSubsystem> base_;
};

class RecordingWidgets final : public ConnectorWidgetLifecycle {
 public:
  std::optional<std::string> install_error;
  std::vector<std::string> registered;
  std::vector<std::string> retired;
  std::vector<std::string> retired_owned;
  Status install(shell::Shell& app, RuntimeController&) override {
    if (install_error) return fail(*install_error);
    app.states().manage(std::make_shared<NativeConnectorWidgets>());
    return ok();
  }
  void register_window(shell::Shell&, std::string_view label, const shell::NativeWindowHandle&) override {
    registered.emplace_back(label);
  }
  void retire_window(shell::Shell&, std::string_view label) override { retired.emplace_back(label); }
  void retire_owned_window(shell::Shell&, std::string_view label, const shell::NativeWindowHandle&) override {
    retired_owned.emplace_back(label);
  }
};

class CountingViewerStore final : public ViewerFileSessionStore {
 public:
  std::atomic<int> revokes{0};
  bool fails = false;
  Status revoke_all() override {
    revokes.fetch_add(1);
    if (fails) return fail("viewer_store_poisoned");
    return ok();
  }
};

class ScriptedViewer final : public ViewerSubsystem {
 public:
  std::shared_ptr<CountingViewerStore> store = std::make_shared<CountingViewerStore>();
  std::shared_ptr<ViewerFileSessionStore> create_store() override { return store; }
  shell::AssetResponse protocol_response(shell::Shell&, const shell::SchemeRequest& request) override {
    shell::AssetResponse r;
    r.body = "viewer:" + request.url;
    return r;
  }
};

class RecordingNotifications final : public NotificationSubsystem {
 public:
  struct State final : NativeNotificationState {};
  std::atomic<int> setups{0};
  std::atomic<int> prepared{0};
  std::vector<std::vector<std::string>> activations;
  std::shared_ptr<NativeNotificationState> from_app_state_root(
      const std::optional<std::filesystem::path>&) override {
    return std::make_shared<State>();
  }
  void setup(shell::Shell&, NativeNotificationState&) override { setups.fetch_add(1); }
  void prepare_for_exit(shell::Shell&) override { prepared.fetch_add(1); }
  void handle_activation_args(shell::Shell&, NativeNotificationState&,
                              const std::vector<std::string>& args) override {
    activations.push_back(args);
  }
};

}  // namespace kelto::test
