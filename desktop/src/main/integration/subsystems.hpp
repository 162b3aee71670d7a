#pragma once

// Every subsystem the shell calls through a seam, in one bundle that start-up
// receives. Every member is required: the composition root places the real
// subsystem or its Unavailable<I> stand-in (unavailable_subsystems.hpp).

#include "kelto_core/required.hpp"
#include "main/integration/runtime.hpp"
#include "main/integration/services.hpp"
#include "main/integration/worker_modes.hpp"

namespace kelto {

struct Subsystems {
  Required<RuntimeSubsystem> runtime;
  Required<ViewerSubsystem> viewer;
  Required<NotificationSubsystem> notifications;
  Required<BrowserSurfaceSubsystem> browser_surface;
  Required<ConnectorWidgetLifecycle> connector_widgets;
  Required<PrivateInferenceSubsystem> private_inference;
  Required<SessionPorts> session_ports;
  WorkerModes workers;
};

}  // namespace kelto
