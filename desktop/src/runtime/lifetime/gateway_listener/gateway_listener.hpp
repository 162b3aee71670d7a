#pragma once

// The gateway listener: a loopback listener in front of the runtime's gateway
// edge. Every connection to it is passed through to the gateway edge, plain
// HTTP byte for byte and WebSocket connections on "/ws" message by message
// through the frame guard. One listener thread accepts; each connection gets
// a thread of its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "kelto_core/result.hpp"
#include "kelto_core/sync.hpp"

namespace kelto::gateway_listener {

// The port of an "http://127.0.0.1:<port>" URL with an explicit port (so not
// 80, the scheme's default), an empty or "/" path, and no query, fragment or
// user information; anything else is "managed_gateway_listener_endpoint_invalid".
[[nodiscard]] Result<std::uint16_t> parse_loopback_endpoint(std::string_view url);

class GatewayListenerManager {
 public:
  GatewayListenerManager();
  GatewayListenerManager(const GatewayListenerManager&) = delete;
  GatewayListenerManager& operator=(const GatewayListenerManager&) = delete;
  // Stops a running listener.
  ~GatewayListenerManager();

  // Binds the listen endpoint on 127.0.0.1 and starts the listener thread
  // relaying to the upstream endpoint (the gateway edge). Codes:
  // "managed_gateway_listener_endpoint_invalid" (also for equal ports),
  // "..._already_running", "..._endpoint_occupied", "..._launch_failed",
  // "..._unavailable" (the manager's lock was poisoned).
  [[nodiscard]] Status start(std::string_view listen_endpoint, std::string_view upstream_endpoint);

  // Stops the listener and waits up to 3 seconds for its connections to end;
  // succeeds at once when none runs. The manager is idle afterwards in every
  // case. Codes: "managed_gateway_listener_stop_failed", "..._unavailable".
  [[nodiscard]] Status stop();

  // The port the running listener is bound to (the one the system chose
  // when the listen endpoint asked for port 0).
  [[nodiscard]] std::optional<std::uint16_t> listen_port();

 private:
  struct ListenerState;
  Guarded<std::unique_ptr<ListenerState>> state_;
};

}  // namespace kelto::gateway_listener
