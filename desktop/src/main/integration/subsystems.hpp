#pragma once

// Every subsystem the shell calls through a seam, in one bundle that start-up
// receives. unwired_subsystems() answers with the unavailable stand-ins;
// wiring a subsystem means replacing its member with the real one.

#include <memory>

#include "main/integration/runtime.hpp"
#include "main/integration/services.hpp"
#include "main/integration/worker_modes.hpp"
#include "main/startup/startup_diagnostics.hpp"

namespace kelto {

struct Subsystems {
  std::shared_ptr<RuntimeSubsystem> runtime;
  std::shared_ptr<ViewerSubsystem> viewer;
  std::shared_ptr<NotificationSubsystem> notifications;
  std::shared_ptr<BrowserSurfaceSubsystem> browser_surface;
  std::shared_ptr<ConnectorWidgetLifecycle> connector_widgets;
  std::shared_ptr<PrivateInferenceSubsystem> private_inference;
  std::shared_ptr<SessionPorts> session_ports;
  std::shared_ptr<WorkerModes> workers;
};

// `recorder`: where the stand-in runtime records its unavailable launch
// (the process's recorder when null).
[[nodiscard]] Subsystems unwired_subsystems(startup_diagnostics::Recorder* recorder = nullptr);

}  // namespace kelto
