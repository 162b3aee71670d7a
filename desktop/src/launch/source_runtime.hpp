#pragma once

// The development (source) arrangement: its data root, the readiness probe
// of the source front end, the start-up directive that lets a development
// desktop continue or exit (taking the one-per-user instance lock), and the
// wait for a started runtime's backend, which the packaged launch uses too.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"
#include "kelto_core/shared_environment.hpp"
#include "kelto_core/sync.hpp"
#include "launch/launch_services.hpp"
#include "runtime/controller/lifecycle.hpp"
#include "runtime/controller/ownership_lock.hpp"

namespace kelto::source_runtime {

inline constexpr std::string_view kFrontendAddress = "127.0.0.1:5173";
inline constexpr std::uint16_t kFrontendPort = 5173;

[[nodiscard]] Result<std::filesystem::path> source_runtime_data_root_from_values(
    std::optional<std::string_view> kelto_home, std::optional<std::string_view> kelto_data_root,
    std::optional<std::string_view> home);

// True when the source front end answered as the current session within 5
// seconds. `port` is the front end's port (5173; tests pass their own).
[[nodiscard]] bool source_frontend_is_ready(const SharedEnvironment& env,
                                            std::uint16_t port = kFrontendPort);

struct StartupDirective {
  std::string reason_code;
  int exit_code = 1;
};

// Holds the source desktop instance lock for the life of the process.
struct SourceDesktopInstanceState {
  Guarded<std::optional<runtime::controller::RuntimeOwnershipLock>> lock;
};

// Nothing for a release build or an admitted development desktop; else the
// reason and exit code with which the process must end.
[[nodiscard]] std::optional<StartupDirective> source_desktop_startup_directive(
    std::string_view bundle_identifier, std::string_view development_bundle_identifier,
    bool frontend_ready, SourceDesktopInstanceState& state, const SharedEnvironment& env);

// Waits until the runtime's backend (KELTO_BACKEND_URL, else
// VITE_KELTO_BACKEND_URL) accepts a TCP connection. A host name is resolved,
// and only its loopback addresses are probed. A stop request (the desktop
// exiting) ends the wait with "runtime_start_cancelled".
[[nodiscard]] Status wait_for_runtime_backend(runtime::controller::RuntimeController& controller,
                                              std::chrono::milliseconds timeout,
                                              const SharedEnvironment& env,
                                              launch::StartupDiagnostics* diagnostics = nullptr,
                                              std::stop_token stop = {});

// The probe address of a backend URL: host (IPv6 in brackets) and port.
struct BackendAddress {
  std::string host;  // without brackets
  std::uint16_t port = 0;
  bool ipv6 = false;
};
[[nodiscard]] Result<BackendAddress> backend_address(std::string_view url);

}  // namespace kelto::source_runtime
