#pragma once

// The listener loop of one lane, and the three listeners of a session.

#include <array>
#include <memory>
#include <string>
#include <thread>

#include "kelto_core/result.hpp"
#include "runtime/control/bridge_inner.hpp"
#include "runtime/control/transport/socket.hpp"

namespace kelto::runtime_control::transport {

inline constexpr std::size_t kMaxConnections = 8;

// Runs until the session stops (lanes 1 and 2 go on while the shutdown
// export runs). Fails with "runtime_control_thread_failed" when a connection
// ended by an exception, a connection thread could not start or accepting
// failed; it then sets the session's stopping flag itself, so every lane
// ends.
[[nodiscard]] Status run_listener(Socket listener, std::shared_ptr<BridgeInner> bridge, Lane lane);

// The three listeners of one session on loopback ports the system chose,
// each on its own thread. Sets the session's control endpoint.
class ControlListeners {
 public:
  [[nodiscard]] static Result<ControlListeners> start(std::shared_ptr<BridgeInner> bridge);

  ControlListeners(ControlListeners&&) noexcept = default;
  ControlListeners& operator=(ControlListeners&&) noexcept = default;
  // Joins whatever still runs (after setting the stopping flag).
  ~ControlListeners();

  [[nodiscard]] std::uint16_t port(Lane lane) const { return ports_[static_cast<std::size_t>(lane)]; }
  [[nodiscard]] std::string endpoint(Lane lane) const;

  // Waits for the three threads; "runtime_control_thread_failed" when one of
  // them failed. The caller sets the flags that make them end.
  [[nodiscard]] Status join();

 private:
  ControlListeners() = default;
  std::shared_ptr<BridgeInner> bridge_;
  std::array<std::uint16_t, 3> ports_{};
  std::array<std::thread, 3> threads_;
  std::array<std::shared_ptr<std::atomic<bool>>, 3> failed_;
};

}  // namespace kelto::runtime_control::transport
