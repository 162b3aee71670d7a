#pragma once

// The start-up hooks that process entry calls before anything else exists
// (no window, thread or runtime state): when one claims the process, entry
// exits at once with the returned code.

#include <functional>
#include <optional>

namespace kelto::kelto_desktop {

// The managed-lifetime supervisor mode: claims the process exactly when
// argv[1] is "--private-managed-runtime-supervisor".
[[nodiscard]] std::optional<int> run_managed_lifetime_entry_if_requested(int argc, char** argv);

// One worker-mode check of the command network proxy: nothing when its
// switch is not argv[1], else the exit code of the mode it ran.
using WorkerModeEntry = std::function<std::optional<int>(int argc, char** argv)>;

struct CommandNetworkWorkerEntries {
  WorkerModeEntry system_proxy;   // "--private-system-proxy-standalone", "--private-system-proxy-resolve"
  WorkerModeEntry network_proxy;  // "--private-command-network-dns"
};

// Stand-ins until the command network proxy is built: they claim their
// switches, so a worker launch never falls through into the application,
// and end with exit code 2 (the workers' refusal) without running anything.
[[nodiscard]] CommandNetworkWorkerEntries unwired_command_network_worker_entries();

// Asks the system-proxy entry first and, only when it did not claim the
// process, the network-proxy entry.
[[nodiscard]] std::optional<int> run_command_network_worker_if_requested(
    int argc, char** argv, const CommandNetworkWorkerEntries& entries);

}  // namespace kelto::kelto_desktop
