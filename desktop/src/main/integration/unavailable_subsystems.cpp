#include "main/integration/unavailable_subsystems.hpp"

#include <unistd.h>

#include "kelto_core/files.hpp"
#include "launch/shutdown_diagnostics.hpp"

namespace kelto {

namespace {

constexpr std::string_view kRuntimeUnavailable = "runtime_control_unavailable";
constexpr auto kGrace = std::chrono::seconds(20);

void print(std::string_view line) { (void)files::write_all(STDERR_FILENO, line); }

}  // namespace

Status Unavailable<RuntimeController>::set_app_handle(std::weak_ptr<shell::Shell> app) {
  app_ = std::move(app);
  return ok();
}

Result<std::shared_ptr<SpeechManager>> Unavailable<RuntimeController>::speech_manager() {
  return fail("speech_capture_owner_unavailable");
}

Result<json::Value> Unavailable<AppRemovalTask>::start(const RemovalChoices&, std::weak_ptr<shell::Shell>,
                                                       const std::function<void()>&) {
  return fail("app_removal_runtime_unavailable");
}

json::Value Unavailable<AppRemovalTask>::status() {
  json::Object idle;
  idle.push_back(json::Member{"status", json::Value("idle")});
  return json::Value(std::move(idle));
}

Result<std::filesystem::path> Unavailable<RuntimeSubsystem>::source_desktop_app_state_root(const SharedEnvironment&) {
  return fail(kRuntimeUnavailable);
}

std::shared_ptr<RuntimeController> Unavailable<RuntimeSubsystem>::create_controller(
    std::shared_ptr<ViewerFileSessionStore>, std::shared_ptr<SharedEnvironment>) {
  return std::make_shared<Unavailable<RuntimeController>>();
}

std::shared_ptr<AppRemovalTask> Unavailable<RuntimeSubsystem>::create_removal_task() {
  return std::make_shared<Unavailable<AppRemovalTask>>();
}

// Nothing can be launched: the failure is handled at once, on the calling
// thread.
void Unavailable<RuntimeSubsystem>::launch_packaged_macos_runtime_for_setup(shell::Shell& app,
                                                                            std::function<void(Status)> finished) {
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

void Unavailable<RuntimeSubsystem>::stop_packaged_macos_runtime(shell::Shell& app) {
  auto state = app.states().get<RuntimeControllerState>();
  if (!state || !state->controller) return;
  if (auto stopped = state->controller->shutdown(kGrace); !stopped) {
    auto line = shutdown_diagnostics::runtime_cleanup_line(stopped.error().code());
    (void)files::write_all(STDERR_FILENO, line);
  }
}

Status Unavailable<RuntimeSubsystem>::retry_packaged_runtime(shell::Shell&, std::string_view window_label,
                                                             std::string_view) {
  if (window_label != "main") return fail("packaged_startup_retry_unavailable");
  return fail(kRuntimeUnavailable);
}

std::optional<std::string> Unavailable<RuntimeSubsystem>::resolve_runtime_token(
    SharedEnvironment& env, std::span<const std::string_view> names) {
  // Without the runtime's token file only a token given in the environment
  // can be had.
  for (auto name : names) {
    if (auto v = env.trimmed(name)) {
      for (auto other : names) env.set(other, *v);
      return v;
    }
  }
  return std::nullopt;
}

std::optional<std::string> Unavailable<RuntimeSubsystem>::resolve_packaged_runtime_session_id_for_renderer(
    SharedEnvironment& env, bool, std::string_view name) {
  return env.trimmed(name);
}

startup_diagnostics::Recorder& Unavailable<RuntimeSubsystem>::recorder() {
  return recorder_ != nullptr ? *recorder_ : startup_diagnostics::process();
}

std::shared_ptr<ViewerFileSessionStore> Unavailable<ViewerSubsystem>::create_store() {
  return std::make_shared<Unavailable<ViewerFileSessionStore>>();
}

shell::AssetResponse Unavailable<ViewerSubsystem>::protocol_response(shell::Shell&, const shell::SchemeRequest&) {
  shell::AssetResponse response;
  response.status = 404;
  response.headers.emplace_back("Content-Type", "text/plain");
  response.body = "viewer files are not available";
  return response;
}

std::shared_ptr<NativeNotificationState> Unavailable<NotificationSubsystem>::from_app_state_root(
    const std::optional<std::filesystem::path>&) {
  return std::make_shared<Unavailable<NativeNotificationState>>();
}

std::shared_ptr<BrowserSurfaceState> Unavailable<BrowserSurfaceSubsystem>::create_state() {
  return std::make_shared<Unavailable<BrowserSurfaceState>>();
}

std::shared_ptr<LocalStreamCarrierState> Unavailable<BrowserSurfaceSubsystem>::create_stream_carrier(
    std::string backend_url) {
  return std::make_shared<Unavailable<LocalStreamCarrierState>>(std::move(backend_url));
}

Status Unavailable<ConnectorWidgetLifecycle>::install(shell::Shell& app, RuntimeController&) {
  app.states().manage(std::make_shared<Unavailable<NativeConnectorWidgets>>());
  return ok();
}

std::optional<int> Unavailable<ManagedLifetimeWorker>::run_if_requested(std::span<const std::string> args) {
  if (args.empty() || args[0] != "--private-managed-runtime-supervisor") return std::nullopt;
  print("[KELTO] managed_runtime_lifetime_unavailable. Reopen the verified installation.\n");
  return 125;
}

std::optional<int> Unavailable<SystemProxyWorker>::run_if_requested(std::span<const std::string> args) {
  if (args.empty()) return std::nullopt;
  if (args[0] == "--private-system-proxy-standalone" || args[0] == "--private-system-proxy-resolve") {
    return 2;  // the resolver's status for every failure
  }
  return std::nullopt;
}

std::optional<int> Unavailable<CommandNetworkDnsWorker>::run_if_requested(std::span<const std::string> args) {
  if (args.empty() || args[0] != "--private-command-network-dns") return std::nullopt;
  // With a further argument nothing runs and the status is 2; without one,
  // the worker is not available here and fails with the same status.
  return 2;
}

std::optional<int> Unavailable<NativeCommandLine>::run_if_requested(std::span<const std::string> args) {
  if (args.empty()) return std::nullopt;
  bool headless = args[0] == "--headless";
  if (!headless && args[0] != "--client") return std::nullopt;
  print("[KELTO] headless_runtime_unavailable. Open KELTO for setup/unlock, or use a fresh "
        "Settings Local Clients invitation. An active runtime must be stopped by its current "
        "owner before a new headless launch.\n");
  return headless && args.size() == 1 ? 1 : 2;
}

bool Unavailable<ChromeNativeHost>::serve_if_requested(std::span<const std::string> args) {
  if (args.empty() || !args[0].starts_with("chrome-extension://")) return false;
  print("KELTO Chrome native host rejected an unauthorized extension origin.\n");
  return true;
}

}  // namespace kelto
