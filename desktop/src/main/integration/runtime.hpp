#pragma once

// What the shell needs of the runtime controller and packaged runtime
// launch, and of the voice-input subsystem reached through it. The shell
// calls them through these interfaces: controller_runtime.cpp serves them
// with the runtime controller, unavailable_subsystems.hpp with the runtime's
// unavailable reasons.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelto_core/env.hpp"
#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/shared_environment.hpp"
#include "kelto_core/sync.hpp"
#include "kelto_platform/shell.hpp"
#include "launch/packaged_runtime.hpp"
#include "launch/source_runtime.hpp"

namespace kelto::credentials {
class CredentialBroker;
}  // namespace kelto::credentials

namespace kelto {

class ViewerFileSessionStore;

// The speech manager of the running runtime session.
class SpeechManager {
 public:
  virtual ~SpeechManager() = default;
  // Releases what speech holds for a destroyed window.
  virtual void window_destroyed(std::string_view label) = 0;
  // Every global-shortcut event of the desktop.
  virtual void handle_shortcut(shell::Shell& app, const shell::Shortcut& shortcut,
                               shell::ShortcutState state) = 0;
  // Turns the speech controls of the main page off when it starts loading.
  virtual void force_disable_controls(shell::Webview& main_webview) = 0;
};

// The runtime controller: a bundle of shared handles; every holder refers
// to the same controller.
class RuntimeController {
 public:
  virtual ~RuntimeController() = default;
  // Keeps the application handle for later runtime work.
  virtual Status set_app_handle(std::weak_ptr<shell::Shell> app) = 0;
  // "speech_capture_owner_unavailable" when no runtime runs.
  [[nodiscard]] virtual Result<std::shared_ptr<SpeechManager>> speech_manager() = 0;
  // Stops the runtime's process tree, forcing what has not ended after the
  // grace period. Fails with a reason that runtime_cleanup_reason maps.
  virtual Status stop(std::chrono::seconds grace) = 0;
  // The final stop at exit; answers whether processes had to be forced.
  [[nodiscard]] virtual Result<bool> shutdown(std::chrono::seconds grace) = 0;
  // The running session's credential broker; "credential_owner_unavailable"
  // when no session runs.
  [[nodiscard]] virtual Result<std::shared_ptr<credentials::CredentialBroker>> credential_broker() {
    return fail("credential_owner_unavailable");
  }
};

// A refused development start.
struct StartupRefusal {
  std::int32_t exit_code = 1;
  std::string reason;
};

// The removal of the application's local data (its task runs elsewhere).
struct RemovalChoices {
  bool remove_models = false;
  bool remove_secrets = false;
  bool secrets_confirmed = false;
};

class AppRemovalTask {
 public:
  virtual ~AppRemovalTask() = default;
  // Blocks for the runtime's removal preview; calls `release_instance_lock`
  // just before it starts the removal thread. Answers the status record or
  // a refusal reason.
  [[nodiscard]] virtual Result<json::Value> start(const RemovalChoices& choices,
                                                  std::weak_ptr<shell::Shell> app,
                                                  const std::function<void()>& release_instance_lock) = 0;
  [[nodiscard]] virtual json::Value status() = 0;
};

// Makes the removal task over the desktop's runtime controller, once the
// controller exists.
class AppRemovalTasks {
 public:
  virtual ~AppRemovalTasks() = default;
  [[nodiscard]] virtual std::shared_ptr<AppRemovalTask> create(runtime::controller::RuntimeController controller) = 0;
};

// The start-up services of the runtime subsystem. Every environment named
// here is the desktop's one environment value: resolutions read it, and
// those that publish what they resolve (tokens, the session identifier)
// write it, never the process environment.
class RuntimeSubsystem {
 public:
  virtual ~RuntimeSubsystem() = default;

  // Data and state roots.
  [[nodiscard]] virtual std::optional<std::filesystem::path> packaged_data_root(
      const SharedEnvironment& env) = 0;
  [[nodiscard]] virtual Result<std::filesystem::path> source_runtime_data_root_from_values(
      const std::optional<std::string>& kelto_home, const std::optional<std::string>& kelto_data_root,
      const std::optional<std::string>& home) = 0;
  [[nodiscard]] virtual std::optional<std::filesystem::path> packaged_app_state_dir(
      const SharedEnvironment& env, std::string_view first, std::string_view second) = 0;
  [[nodiscard]] virtual Result<std::filesystem::path> source_desktop_app_state_root(
      const SharedEnvironment& env) = 0;

  // The one controller of the desktop, over the shared viewer store and the
  // desktop's environment (which every runtime child is built from).
  [[nodiscard]] virtual std::shared_ptr<RuntimeController> create_controller(
      std::shared_ptr<ViewerFileSessionStore> viewer_store, std::shared_ptr<SharedEnvironment> env) = 0;
  [[nodiscard]] virtual std::shared_ptr<AppRemovalTask> create_removal_task() = 0;

  // Set-up.
  [[nodiscard]] virtual bool source_frontend_is_ready() = 0;
  [[nodiscard]] virtual std::optional<StartupRefusal> source_desktop_startup_directive(
      std::string_view identifier, bool frontend_ready, shell::Shell& app) = 0;
  virtual Status create_deferred_source_desktop_window(shell::Shell& app) = 0;
  virtual void set_packaged_macos_application_icon(shell::Shell& app) = 0;
  // Launches the packaged runtime off the main thread (a development build
  // launches none). A failed launch is handled there too: start-up log,
  // status record, runtime stop, main window shown. `finished` then runs on
  // the shell's main thread with the launch's outcome, unless the shell has
  // stopped running by then.
  virtual void launch_packaged_macos_runtime_for_setup(shell::Shell& app,
                                                       std::function<void(Status)> finished) = 0;
  // At exit: cancels a launch still under way and shuts the runtime down.
  virtual void stop_packaged_macos_runtime(shell::Shell& app) = 0;

  // The body of retry_packaged_runtime_command.
  [[nodiscard]] virtual Status retry_packaged_runtime(shell::Shell& app, std::string_view window_label,
                                                      std::string_view expected_session_id) = 0;

  // Runtime files read by the renderer bootstrap. The token and session
  // resolutions publish what they resolve in `env`.
  [[nodiscard]] virtual std::optional<std::string> resolve_runtime_token(
      SharedEnvironment& env, std::span<const std::string_view> names) = 0;
  [[nodiscard]] virtual std::optional<std::string> resolve_packaged_runtime_session_id_for_renderer(
      SharedEnvironment& env, bool packaged, std::string_view name) = 0;
  [[nodiscard]] virtual std::optional<std::filesystem::path> packaged_runtime_status_path(
      const SharedEnvironment& env) = 0;
  [[nodiscard]] virtual std::optional<std::string> read_packaged_runtime_status(
      const SharedEnvironment& env, const std::optional<std::filesystem::path>& path) = 0;
};

// The resolutions of the runtime subsystem that read only the environment
// and the runtime's small files: the same whether the controller is wired
// or not.
class RuntimeFileResolutions : public RuntimeSubsystem {
 public:
  [[nodiscard]] std::optional<std::filesystem::path> packaged_data_root(const SharedEnvironment& env) override;
  [[nodiscard]] Result<std::filesystem::path> source_runtime_data_root_from_values(
      const std::optional<std::string>& kelto_home, const std::optional<std::string>& kelto_data_root,
      const std::optional<std::string>& home) override;
  [[nodiscard]] std::optional<std::filesystem::path> packaged_app_state_dir(
      const SharedEnvironment& env, std::string_view first, std::string_view second) override;
  [[nodiscard]] std::optional<std::filesystem::path> packaged_runtime_status_path(
      const SharedEnvironment& env) override;
  [[nodiscard]] std::optional<std::string> read_packaged_runtime_status(
      const SharedEnvironment& env, const std::optional<std::filesystem::path>& path) override;
};

// ------------------------------------------------------------------ managed states

// Holds a clone of the runtime controller; registered first.
struct RuntimeControllerState {
  std::shared_ptr<RuntimeController> controller;
};

// One packaged start-up retry at a time.
using PackagedStartupRetryGate = kelto_desktop::PackagedStartupRetryGate;

// The development desktop's instance lock, held only in a development build
// once the desktop was admitted.
using SourceDesktopInstanceState = source_runtime::SourceDesktopInstanceState;

struct AppRemovalState {
  std::shared_ptr<AppRemovalTask> task;
};

}  // namespace kelto
