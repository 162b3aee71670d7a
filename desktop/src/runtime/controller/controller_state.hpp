#pragma once

// The shared state behind every RuntimeController handle (private to the
// controller's sources).

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include "kelto_core/sync.hpp"
#include "runtime/controller/lifecycle.hpp"
#include "runtime/controller/ownership_lock.hpp"

namespace kelto::runtime::controller {

inline constexpr std::string_view kPoisoned = "runtime_controller_poisoned";

struct RuntimeController::State {
  explicit State(RuntimeSessionServices services_in) : services(std::move(services_in)) {}

  Guarded<char> operation_lock{'\0'};
  std::atomic<bool> cleanup_unconfirmed{false};
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> shutdown_requested{false};
  Guarded<std::shared_ptr<NativeWidgetLifecycle>> widget_lifecycle;
  Guarded<std::optional<RuntimeChild>> child;
  Guarded<std::optional<RuntimeOwnershipLock>> ownership_lock;
  Guarded<std::shared_ptr<RuntimeControlBridge>> bridge;
  Guarded<std::shared_ptr<ChromeNativeBroker>> chrome_native_broker;
  Guarded<std::shared_ptr<ComputerUseManager>> computer_use;
  ViewerSessions viewer_sessions;
  Guarded<AppHandle> app_handle;
  Guarded<std::optional<RuntimeLaunchSpec>> last_launch_spec;

  std::shared_ptr<SharedEnvironment> environment;
  const RuntimeSessionServices services;
  std::atomic<std::size_t> handles{1};

  void mark_unconfirmed() { cleanup_unconfirmed.store(true, std::memory_order_release); }

  // Both run under the operation lock, taken by their callers.
  Result<bool> stop_inner(Duration grace);
  Result<RuntimeSessionInfo> start_inner(RuntimeLaunchSpec spec);
};

}  // namespace kelto::runtime::controller
