#pragma once

// The runtime subsystem served by the runtime controller: the one controller
// of the desktop (over the session services the composition root picked),
// the packaged launch off the main thread with its failure handling and
// retry, the stop at exit, and the runtime files the renderer bootstrap
// reads.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "kelto_core/required.hpp"
#include "launch/launch_services.hpp"
#include "main/integration/runtime.hpp"
#include "main/startup/startup_diagnostics.hpp"
#include "runtime/controller/services.hpp"

namespace kelto {

struct ControllerRuntimeParts {
  // The services of each runtime session.
  runtime::controller::RuntimeSessionServices session_services;
  // The secret-store bootstrap check before a packaged launch, made over
  // the controller's environment with the shell's dialogs.
  Required<launch::VaultBootstraps> vault;
  // The removal of the application's local data, over the controller.
  Required<AppRemovalTasks> removal;
  // The start-up log the launch records into (the process's when null).
  startup_diagnostics::Recorder* recorder = nullptr;
  // Standard-error lines of the launch and the exit (fd 2 when empty).
  std::function<void(std::string_view)> stderr_line = {};
  std::chrono::milliseconds backend_timeout = std::chrono::seconds(180);
};

[[nodiscard]] std::shared_ptr<RuntimeSubsystem> controller_runtime(ControllerRuntimeParts parts);

}  // namespace kelto
