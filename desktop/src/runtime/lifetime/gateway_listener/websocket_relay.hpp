#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "kelto_core/unique_fd.hpp"

namespace kelto::gateway_listener::transport {

// Serves a client connection whose first unjudged bytes, `received`, are a
// complete WebSocket upgrade head: the path must be "/ws"; the server
// handshake is answered, a WebSocket to the gateway edge's "/ws" is opened,
// and messages pass both ways through a new frame guard until either side
// ends or `stop` is set. Returns when both connections are closed.
void relay_websocket(UniqueFd client, std::string received, std::uint16_t upstream_port,
                     const std::atomic<bool>& stop);

}  // namespace kelto::gateway_listener::transport
