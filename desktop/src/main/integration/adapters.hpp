#pragma once

// The shell's seams served by subsystems that are built: the managed-runtime
// supervisor mode, the command network's DNS worker, the native command line
// over the runtime controller, and the session's port plan.

#include <functional>
#include <memory>

#include "launch/native_cli.hpp"
#include "main/integration/services.hpp"
#include "main/integration/worker_modes.hpp"

namespace kelto {

[[nodiscard]] std::shared_ptr<ManagedLifetimeWorker> managed_lifetime_worker();

[[nodiscard]] std::shared_ptr<CommandNetworkDnsWorker> command_network_dns_worker();

// The command-line modes with the services the composition root picked.
[[nodiscard]] std::shared_ptr<NativeCommandLine> native_command_line(native_cli::NativeCliServices services);

[[nodiscard]] std::shared_ptr<SessionPorts> session_port_plan();

}  // namespace kelto
