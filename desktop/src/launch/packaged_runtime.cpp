#include "launch/packaged_runtime.hpp"

#include <cstdio>

#include "kelto_core/json.hpp"
#include "kelto_packaged_runtime/manifest.hpp"
#include "launch/desktop_runtime_environment.hpp"
#include "launch/runtime_files.hpp"
#include "launch/shutdown_diagnostics.hpp"
#include "launch/source_runtime.hpp"
#include "launch/startup_recovery.hpp"

namespace kelto {

namespace {

namespace fs = std::filesystem;
using runtime::controller::path_text;

constexpr std::string_view kLockVariable = "KELTO_RUNTIME_LOCK_PATH";
constexpr std::string_view kStatusVariable = "KELTO_PACKAGED_RUNTIME_STATUS_PATH";

void set_pair(SharedEnvironment& env, std::string_view a, std::string_view b, std::string_view value) {
  env.set(a, value);
  env.set(b, value);
}

}  // namespace

namespace kelto_desktop {

std::optional<fs::path> packaged_data_root(const SharedEnvironment& env) {
  for (auto name : {"KELTO_PACKAGED_DATA_ROOT", "KELTO_HOME", "KELTO_DATA_ROOT"}) {
    if (auto value = env.trimmed(name)) return fs::path(*value);
  }
  if (auto home = env.trimmed("HOME")) return fs::path(*home) / ".kelto";
  return std::nullopt;
}

fs::path installed_runtime_folder(const fs::path& data_root) {
  return data_root / "runtime" / "desktop-release" / std::string(runtime::controller::kAppVersion) /
         "arm64";
}

std::array<fs::path, 2> packaged_launcher_script_candidates(const fs::path& resource_dir) {
  return {resource_dir / "bootstrap" / "launch_kelto.sh",
          resource_dir / "resources" / "macos" / "bootstrap" / "launch_kelto.sh"};
}

void write_packaged_runtime_status_for_packaged_startup_preparation(const SharedEnvironment& env) {
  (void)runtime_files::write_packaged_runtime_status(
      env, runtime_files::packaged_runtime_status_path(env), "preparing_runtime", std::nullopt,
      std::nullopt);
}

void write_packaged_runtime_invalid_session_status(const SharedEnvironment& env) {
  (void)runtime_files::write_packaged_runtime_status(
      env, runtime_files::packaged_runtime_status_path(env), "failed",
      "packaged_runtime_session_id_invalid",
      "KELTO desktop was not able to establish a valid session for the local runtime.");
}

}  // namespace kelto_desktop

namespace packaged_runtime {

LaunchResult<fs::path> packaged_launcher_script_path(const fs::path& resource_dir) {
  auto candidates = kelto_desktop::packaged_launcher_script_candidates(resource_dir);
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return launch_not_found("KELTO packaged launcher bootstrap script is missing. Checked: " +
                          path_text(candidates[0]) + ", " + path_text(candidates[1]));
}

LaunchResult<PreparedRuntime> prepare_macos_runtime(PackagedLaunchHost& host,
                                                    std::string_view lock_variable,
                                                    std::string_view status_variable,
                                                    std::string_view default_backend_url) {
  auto& env = *host.env;
  auto resource_dir = host.resource_dir();
  if (!resource_dir) return launch_failure(resource_dir.error().code());
  auto script = packaged_launcher_script_path(*resource_dir);
  if (!script) return std::unexpected(script.error());
  std::error_code ec;
  if (!fs::exists(*script, ec)) {
    return launch_not_found("KELTO packaged launcher bootstrap script is missing: " + path_text(*script));
  }
  if (!script->has_parent_path()) return launch_failure("packaged_runtime_bootstrap_root_missing");
  auto bootstrap = script->parent_path();
  auto verified = verify_packaged_runtime_with_manifest_digest(bootstrap, kDesktopTarget,
                                                               build_manifest_sha256());
  if (!verified) return launch_failure(verified.error().code());

  env.set("KELTO_PACKAGED_BOOTSTRAP_ROOT", path_text(bootstrap));
  env.set("KELTO_PACKAGED_MANIFEST_SHA256", build_manifest_sha256());
  auto data_root = kelto_desktop::packaged_data_root(env);
  if (!data_root) return launch_failure("packaged_runtime_home_unavailable");
  for (auto name : {"KELTO_PACKAGED_DATA_ROOT", "KELTO_HOME", "KELTO_DATA_ROOT"}) {
    env.set(name, path_text(*data_root));
  }
  auto state_dir = runtime_files::packaged_app_state_dir(env, "KELTO_PACKAGED_APP_STATE_DIR",
                                                         "KELTO_APP_STATE_DIR");
  if (state_dir) {
    env.set("KELTO_APP_STATE_DIR", path_text(*state_dir));
    auto lock = path_text(*state_dir / "packaged_desktop" / "runtime.lock");
    env.set("KELTO_PACKAGED_RUNTIME_LOCK_PATH", lock);
    env.set(lock_variable, lock);
  }
  auto session = desktop_runtime_environment::launch_packaged_runtime_session_id_from_env_or_generated(env);
  if (!session) {
    kelto_desktop::write_packaged_runtime_invalid_session_status(env);
    return std::unexpected(session.error());
  }
  env.set("KELTO_PACKAGED_RUNTIME_SESSION_ID", *session);

  auto local_path = runtime_files::packaged_local_api_token_path(env, true, runtime_files::kLocalApiTokenFile);
  if (local_path) {
    set_pair(env, "KELTO_PACKAGED_LOCAL_API_TOKEN_PATH", "KELTO_RUNTIME_LOCAL_API_TOKEN_PATH",
             path_text(*local_path));
  }
  auto gateway_path =
      runtime_files::packaged_gateway_access_token_path(env, true, runtime_files::kGatewayAccessTokenFile);
  if (gateway_path) {
    set_pair(env, "KELTO_PACKAGED_GATEWAY_ACCESS_TOKEN_PATH", "KELTO_RUNTIME_GATEWAY_ACCESS_TOKEN_PATH",
             path_text(*gateway_path));
  }
  if (auto status_path = runtime_files::packaged_runtime_status_path(env)) {
    env.set(status_variable, path_text(*status_path));
  }
  auto gateway_token = runtime_files::ensure_packaged_gateway_access_token(
      env, runtime_files::packaged_gateway_access_token_path(env, true, runtime_files::kGatewayAccessTokenFile),
      "KELTO_RUNTIME_GATEWAY_ACCESS_TOKEN_PATH");
  if (!gateway_token) return launch_failure("packaged_runtime_token_unavailable");
  set_pair(env, "KELTO_GATEWAY_ACCESS_TOKEN", "VITE_KELTO_GATEWAY_ACCESS_TOKEN", gateway_token->reveal());
  auto local_token = runtime_files::ensure_packaged_local_api_token(
      env, runtime_files::packaged_local_api_token_path(env, true, runtime_files::kLocalApiTokenFile),
      "KELTO_RUNTIME_LOCAL_API_TOKEN_PATH");
  if (!local_token) return launch_failure("packaged_runtime_token_unavailable");
  set_pair(env, "KELTO_LOCAL_API_TOKEN", "VITE_KELTO_LOCAL_API_TOKEN", local_token->reveal());

  env.set("KELTO_PACKAGED_APP", "1");
  auto backend = env.trimmed("KELTO_PACKAGED_BACKEND_URL").value_or(std::string(default_backend_url));
  set_pair(env, "KELTO_BACKEND_URL", "VITE_KELTO_BACKEND_URL", backend);
  env.set("KELTO_RUNTIME_BUILD_ID", verified->build_id);
  env.set("KELTO_RUNTIME_ARCHIVE_SHA256", verified->runtime_sha256);
  kelto_desktop::write_packaged_runtime_status_for_packaged_startup_preparation(env);
  return PreparedRuntime{*script, *session, *data_root};
}

Result<runtime::controller::RuntimeLaunchSpec> packaged_macos_runtime_spec(
    const fs::path& launcher_script, const std::string& session_id, const fs::path& data_root) {
  auto spec = KELTO_TRY(runtime::controller::RuntimeLaunchSpec::packaged_script(launcher_script, session_id));
  spec.bind_data_root(data_root);
  spec.env.emplace_back("KELTO_PACKAGED_DATA_ROOT", path_text(data_root));
  spec.env.emplace_back("KELTO_PACKAGED_RUNTIME_ROOT",
                        path_text(kelto_desktop::installed_runtime_folder(data_root)));
  return spec;
}

}  // namespace packaged_runtime


namespace kelto_desktop {

namespace {

void report_cleanup(const PackagedLaunchHost& host, const Reason& reason) {
  auto line = shutdown_diagnostics::runtime_cleanup_line(reason.code());
  if (host.stderr_line) {
    host.stderr_line(line);
  } else {
    std::fputs(line.c_str(), stderr);
  }
}

}  // namespace

LaunchResult<void> launch_packaged_macos_runtime(PackagedLaunchHost& host) {
  auto prepared = packaged_runtime::prepare_macos_runtime(host, kLockVariable, kStatusVariable,
                                                          packaged_runtime::kDefaultBackendUrl);
  if (!prepared) return std::unexpected(prepared.error());
  if (auto vault = host.vault->prepare_for_launch(true); !vault) {
    return launch_failure(vault.error().code());
  }
  auto controller = host.controller;
  auto spec = packaged_runtime::packaged_macos_runtime_spec(prepared->launcher_script,
                                                            prepared->session_id, prepared->data_root);
  if (!spec) return launch_failure(spec.error().code());
  if (auto started = controller.start(std::move(*spec)); !started) {
    return launch_failure(started.error().code());
  }
  if (auto ready = source_runtime::wait_for_runtime_backend(controller, host.backend_timeout, *host.env,
                                                            host.diagnostics.get(), host.stop);
      !ready) {
    return launch_failure(ready.error().code());
  }
  return {};
}

void handle_packaged_runtime_startup_failure(PackagedLaunchHost& host, const LaunchFailure& failure) {
  (void)host.diagnostics->failure("native_packaged_runtime", failure.text);
  desktop_runtime_environment::write_packaged_runtime_launch_failure_status(
      *host.env, runtime_files::packaged_runtime_status_path(*host.env));
  auto controller = host.controller;
  if (auto stopped = controller.stop(runtime::controller::kCallerGrace); !stopped) {
    report_cleanup(host, stopped.error());
  }
  (void)host.show_main_window();
}

std::jthread start_packaged_launch_for_setup(PackagedLaunchHost host,
                                             std::function<void(LaunchResult<void>)> finished) {
  return std::jthread([host = std::move(host), finished = std::move(finished)]() mutable {
    auto launched = launch_packaged_macos_runtime(host);
    if (!launched && !host.stop.stop_requested()) handle_packaged_runtime_startup_failure(host, launched.error());
    if (finished) finished(std::move(launched));
  });
}

void stop_packaged_macos_runtime(PackagedLaunchHost& host) {
  auto controller = host.controller;
  auto stopped = controller.shutdown(runtime::controller::kCallerGrace);
  if (stopped && *stopped) {
    (void)runtime_files::write_packaged_runtime_status(
        *host.env, runtime_files::packaged_runtime_status_path(*host.env), "failed",
        "packaged_graceful_shutdown_timeout",
        "KELTO had to force-stop the previous local session because graceful shutdown timed out.");
  } else if (!stopped) {
    report_cleanup(host, stopped.error());
  }
}

Status retry_packaged_runtime(PackagedLaunchHost& host, PackagedStartupRetryGate& gate,
                              std::string_view window_label, std::string_view expected_session_id) {
  if (window_label != "main") return fail("packaged_startup_retry_unavailable");
  std::unique_lock held(gate.lock, std::try_to_lock);
  if (!held.owns_lock()) return fail("packaged_startup_retry_in_progress");
  auto& env = *host.env;
  auto current = env.trimmed(runtime_files::kSessionIdVariable);
  auto status_path = runtime_files::packaged_runtime_status_path(env);
  auto record = runtime_files::read_packaged_runtime_status(env, status_path);
  KELTO_TRY_STATUS(startup_recovery::require_failed_attempt(
      current ? std::optional<std::string_view>(*current) : std::nullopt, expected_session_id,
      record ? std::optional<std::string_view>(*record) : std::nullopt));
  auto controller = host.controller;
  KELTO_TRY_STATUS(controller.confirm_stopped_for_retry(runtime::controller::kCallerGrace));
  auto fresh = KELTO_TRY(runtime::controller::generated_session_id(env.snapshot(), true));
  env.set("KELTO_PACKAGED_RUNTIME_SESSION_ID", fresh);
  env.set("KELTO_RUNTIME_SESSION_ID", fresh);
  if (launch_packaged_macos_runtime(host)) return ok();
  desktop_runtime_environment::write_packaged_runtime_launch_failure_status(
      env, runtime_files::packaged_runtime_status_path(env));
  (void)controller.stop(runtime::controller::kCallerGrace);
  return fail("packaged_startup_retry_failed");
}

}  // namespace kelto_desktop

}  // namespace kelto
