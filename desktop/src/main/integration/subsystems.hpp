#pragma once

// Every subsystem the shell calls through a seam, in one bundle that start-up
// receives. Every member is required: the composition root places the real
// subsystem or its Unavailable<I> stand-in (unavailable_subsystems.hpp).

#include "kelto_core/required.hpp"
#include "main/commands/credential_editors.hpp"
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
  // The broker's editors and import tickets behind the credential commands.
  Required<credential_commands::EditorServices> credential_editors;
  WorkerModes workers;
};

}  // namespace kelto
