#pragma once

// The composition root: the one place that picks, for every service of the
// desktop, the real implementation or its Unavailable<I> stand-in. The picks
// are a value (Services) that product() fills as the product ships and that
// a test host may change before compose() builds the shell's subsystems and
// worker modes from it. What each runtime session creates, and the handler
// of every family of the control channel, is the root's per-session half
// (session_root/session_root.hpp).

#include <chrono>
#include <functional>
#include <string_view>

#include "kelto_core/env.hpp"
#include "kelto_core/required.hpp"
#include "launch/launch_services.hpp"
#include "main/integration/subsystems.hpp"
#include "main/startup/startup_diagnostics.hpp"
#include "runtime/controller/services.hpp"

namespace kelto::composition_root {

struct Services {
  // Each runtime session's services, with its control bridge.
  runtime::controller::RuntimeSessionServices session;
  // The secret-store bootstrap check before a runtime launch, made for
  // each launch path.
  Required<launch::VaultBootstraps> vault;
  Required<AppRemovalTasks> app_removal;
  // The shell's subsystems beside the runtime, which compose() makes.
  Required<ViewerSubsystem> viewer;
  Required<NotificationSubsystem> notifications;
  Required<BrowserSurfaceSubsystem> browser_surface;
  Required<ConnectorWidgetLifecycle> connector_widgets;
  Required<PrivateInferenceSubsystem> private_inference;
  Required<SessionPorts> session_ports;
  Required<credential_commands::EditorServices> credential_editors;
  // The worker modes beside the native command line, which compose() makes.
  Required<ManagedLifetimeWorker> managed_lifetime;
  Required<SystemProxyWorker> system_proxy;
  Required<CommandNetworkDnsWorker> command_network_dns;
  Required<ImportHelperHost> import_helper_host;
  Required<ChromeNativeHost> chrome_native_host;
};

// The product's picks: each runtime session's control bridge is the real one
// over the desktop's sessions; the runtime controller, the supervisor mode,
// the native command line and the port plan are the real ones; every other
// service is its stand-in until its subsystem is built.
[[nodiscard]] Services product();

// What the runtime subsystem reports through besides its services.
struct Reporting {
  // The start-up log the launch records into (the process's when null).
  startup_diagnostics::Recorder* recorder = nullptr;
  // Standard-error lines of the launch and the exit (fd 2 when empty).
  std::function<void(std::string_view)> stderr_line = {};
  std::chrono::milliseconds backend_timeout = std::chrono::seconds(180);
};

// The shell's subsystems and worker modes made from the picks: the runtime
// subsystem over the runtime controller, and the native command line over
// the same session services, bootstrap check and viewer store, with `env`
// (the process's environment as entry read it) as its environment.
[[nodiscard]] Subsystems compose(Services services, const Environment& env, Reporting reporting = {});

}  // namespace kelto::composition_root
