#pragma once

// The seams already served by their subsystems: the runtime controller and
// packaged runtime launch, the private worker modes (the managed-runtime
// supervisor, the command-network entries, the native command line) and the
// session's port plan.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "kelto_core/env.hpp"
#include "launch/launch_services.hpp"
#include "main/integration/runtime.hpp"
#include "main/integration/services.hpp"
#include "main/integration/worker_modes.hpp"
#include "main/startup/startup_diagnostics.hpp"
#include "runtime/channel/bridge/session_services.hpp"
#include "runtime/controller/services.hpp"

namespace kelto {

// The native-messaging hosts are still the unwired stand-ins.
[[nodiscard]] std::shared_ptr<WorkerModes> wired_worker_modes(const Environment& env);
[[nodiscard]] std::shared_ptr<SessionPorts> wired_session_ports();

struct WiredRuntimeOptions {
  // The services of each runtime session other than its control bridge,
  // which is always the real one.
  std::shared_ptr<runtime::controller::RuntimeSessionServices> session_services =
      runtime::controller::unwired_runtime_session_services();
  // The services each session's control bridge creates; what is left empty
  // is the unwired service, except the channel's families, whose managed
  // family is then a managed-service supervisor of the session's own.
  runtime_control::SessionServiceFactories bridge_factories = {};
  // The secret-store bootstrap check before a packaged launch.
  std::shared_ptr<launch::VaultBootstrap> vault = launch::unwired_vault_bootstrap();
  // The start-up log the launch records into (the process's when null).
  startup_diagnostics::Recorder* recorder = nullptr;
  // Standard-error lines of the launch and the exit (fd 2 when empty).
  std::function<void(std::string_view)> stderr_line;
  std::chrono::milliseconds backend_timeout = std::chrono::seconds(180);
};

// The runtime subsystem served by the runtime controller: the one
// controller of the desktop (with the real control bridge for each session),
// the packaged launch off the main thread with its failure handling and
// retry, the stop at exit, and the runtime files the renderer bootstrap
// reads.
[[nodiscard]] std::shared_ptr<RuntimeSubsystem> wired_runtime(WiredRuntimeOptions options = {});

}  // namespace kelto
