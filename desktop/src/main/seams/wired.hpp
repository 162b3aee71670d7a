#pragma once

// The seams already served by their subsystems: the private worker modes
// (the managed-runtime supervisor, the command-network entries, the native
// command line) and the session's port plan.

#include <memory>

#include "kelto_core/env.hpp"
#include "main/seams/services.hpp"
#include "main/seams/worker_modes.hpp"

namespace kelto {

// The native-messaging hosts are still the unwired stand-ins.
[[nodiscard]] std::shared_ptr<WorkerModes> wired_worker_modes(const Environment& env);
[[nodiscard]] std::shared_ptr<SessionPorts> wired_session_ports();

}  // namespace kelto
