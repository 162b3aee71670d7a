#pragma once

// The packaged launch: find the bundle's launcher script, verify the
// packaged runtime against its manifest, prepare the environment the runtime
// inherits and the web user interface reads (roots, state folder, lock and
// status paths, session identifier, tokens, backend URL, build identity),
// record "preparing_runtime", start the runtime and wait for its backend.
// Also the failure handling of a set-up launch, the retry of a failed one,
// and the stop at exit.
//
// Every function here blocks (hashing the runtime archive, up to 180 s for
// the backend, 20 s stop graces): the shell runs them off its main thread,
// through start_packaged_launch_for_setup and the retry command's blocking
// worker.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "kelto_core/required.hpp"
#include "kelto_core/shared_environment.hpp"
#include "launch/launch_failure.hpp"
#include "launch/launch_services.hpp"
#include "runtime/controller/lifecycle.hpp"

namespace kelto {

// What the shell hands to its launch paths.
struct PackagedLaunchHost {
  std::shared_ptr<SharedEnvironment> env;
  runtime::controller::RuntimeController controller;
  // The shell's resource directory; its failure text is passed on.
  std::function<Result<std::filesystem::path>()> resource_dir;
  Required<launch::VaultBootstrap> vault;
  Required<launch::StartupDiagnostics> diagnostics;
  // Shows the window labelled "main" when it exists (posted to the shell's
  // main thread by the shell); false when it could not be shown.
  std::function<bool()> show_main_window = [] { return false; };
  // Where the shell's standard-error lines go (an unconfirmed stop).
  std::function<void(std::string_view)> stderr_line = {};
  std::chrono::milliseconds backend_timeout = std::chrono::seconds(180);
  // Requested when the desktop exits: a launch still waiting for the
  // backend gives up with "runtime_start_cancelled" instead of holding the
  // exit for the rest of its wait.
  std::stop_token stop = {};
};

namespace packaged_runtime {

inline constexpr std::string_view kDefaultBackendUrl = "http://127.0.0.1:8765";

struct PreparedRuntime {
  std::filesystem::path launcher_script;
  std::string session_id;
  std::filesystem::path data_root;
};

// The first existing candidate of the two, or kind "not found" naming both.
[[nodiscard]] LaunchResult<std::filesystem::path> packaged_launcher_script_path(
    const std::filesystem::path& resource_dir);

[[nodiscard]] LaunchResult<PreparedRuntime> prepare_macos_runtime(PackagedLaunchHost& host,
                                                                  std::string_view lock_variable,
                                                                  std::string_view status_variable,
                                                                  std::string_view default_backend_url);

[[nodiscard]] Result<runtime::controller::RuntimeLaunchSpec> packaged_macos_runtime_spec(
    const std::filesystem::path& launcher_script, const std::string& session_id,
    const std::filesystem::path& data_root);

}  // namespace packaged_runtime

namespace kelto_desktop {

// KELTO_PACKAGED_DATA_ROOT, KELTO_HOME, KELTO_DATA_ROOT, else HOME/.kelto.
[[nodiscard]] std::optional<std::filesystem::path> packaged_data_root(const SharedEnvironment& env);
[[nodiscard]] std::filesystem::path installed_runtime_folder(const std::filesystem::path& data_root);
[[nodiscard]] std::array<std::filesystem::path, 2> packaged_launcher_script_candidates(
    const std::filesystem::path& resource_dir);

void write_packaged_runtime_status_for_packaged_startup_preparation(const SharedEnvironment& env);
void write_packaged_runtime_invalid_session_status(const SharedEnvironment& env);

// The launch of the shell's set-up and of the retry (identical steps).
[[nodiscard]] LaunchResult<void> launch_packaged_macos_runtime(PackagedLaunchHost& host);

// A failed set-up launch: start-up log, status record (unless the launch
// recorded a more specific failure), runtime stop, main window shown.
void handle_packaged_runtime_startup_failure(PackagedLaunchHost& host, const LaunchFailure& failure);

// The set-up launch and, on failure, its handling, on a worker thread;
// `finished` is called on that thread with the launch's outcome once
// everything, the failure handling included, is done. A launch cancelled
// through the host's stop token (the desktop exiting) is not handled as a
// start-up failure: the exit stops the runtime itself.
[[nodiscard]] std::jthread start_packaged_launch_for_setup(
    PackagedLaunchHost host, std::function<void(LaunchResult<void>)> finished);

// At exit: shut the runtime down with a 20-second grace; a forced kill is
// recorded in the status record, another failure on standard error.
void stop_packaged_macos_runtime(PackagedLaunchHost& host);

// One retry at a time, never queued.
struct PackagedStartupRetryGate {
  std::mutex lock;
};

// The body of retry_packaged_runtime_command for the calling window's label
// and the session identifier the page saw.
[[nodiscard]] Status retry_packaged_runtime(PackagedLaunchHost& host, PackagedStartupRetryGate& gate,
                                            std::string_view window_label,
                                            std::string_view expected_session_id);

}  // namespace kelto_desktop

}  // namespace kelto
