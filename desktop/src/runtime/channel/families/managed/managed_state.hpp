#pragma once

// The managed-service state of one runtime session: the services table
// behind the services lock, what the bridge configured for the session, the
// services of other subsystems the supervisor calls, and the computer-use
// hand-off source the bridge registers. The operation family reaches the
// rest of the session (identifier, tokens, stopping flag) through its
// BridgeInner.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kelto_core/env.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_core/sync.hpp"
#include "kelto_platform/gpu_memory.hpp"
#include "runtime/channel/families/managed/catalog.hpp"
#include "runtime/channel/families/managed/unavailable_ports.hpp"

namespace kelto::runtime_control::managed {

inline constexpr std::string_view kPoisoned = "runtime_control_poisoned";

struct ManagedConfig {
  // The desktop's own environment, from which every child inherits the safe
  // variables and against which CUDA selections are compared (when the
  // session has no environment value of its own).
  Environment desktop_environment;
  // The executable that carries the supervisor mode; empty means this
  // process's own executable.
  std::filesystem::path supervisor_executable;
  // The runtime's logs directory: every service log lies inside it. Without
  // one, the desktop's absolute "KELTO_LOGS_DIR", else "KELTO_DATA_ROOT"/logs;
  // without those, no log path is accepted.
  std::optional<std::filesystem::path> logs_directory;
  // "KELTO_APP_STATE_DIR"/managed_processes: where the secret store's lease
  // is written, when the session names none; without one the secret store
  // cannot start.
  std::optional<std::filesystem::path> managed_process_state_dir;
  // The endpoint of the secret-store bootstrap listener handed to the
  // backend beside its token, when the session has none of its own.
  std::string vault_bootstrap_endpoint;
  // "KELTO_PERSON_PROOF_PUBLIC_KEYS" of the backend and the gateway edge,
  // when the session has no person signer of its own.
  std::optional<std::string> person_proof_public_keys;
  // "KELTO_BACKEND_GATEWAY_AUTHORITY" of the backend and the gateway edge,
  // when the session has none of its own.
  std::optional<SecretString> backend_gateway_authority;
  // The development checkout the source backend is attested from.
  std::optional<SourceBackendAuthority> source_backend_authority;
  // The owner text the runtime controller gives the runtime.
  std::string runtime_owner{runtime::controller::kRuntimeOwnerLabel};
  // The development application's bundle identifier.
  std::string development_bundle_identifier;
  // How long a stop waits for the child after SIGKILL before it reports the
  // child as not stopped.
  std::chrono::milliseconds kill_wait{5'000};
};

struct ManagedState {
  explicit ManagedState(ManagedConfig config_in, ManagedPorts ports_in = {},
                        std::shared_ptr<platform::GpuMemoryPlatform> gpu_in = platform::linux_gpu_memory_platform())
      : config(std::move(config_in)), ports(std::move(ports_in)), gpu(std::move(gpu_in)) {
    if (!ports.gateway_listener) ports.gateway_listener = loopback_gateway_listener();
  }

  const ManagedConfig config;
  ManagedPorts ports;
  std::shared_ptr<platform::GpuMemoryPlatform> gpu;
  Guarded<ManagedServices> services;
  // Registered by the bridge; read under its own lock, never together with
  // the services lock.
  Guarded<std::optional<ComputerUseHandoffSource>> computer_use_source;
};

}  // namespace kelto::runtime_control::managed
