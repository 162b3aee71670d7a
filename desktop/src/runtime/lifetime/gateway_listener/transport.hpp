#pragma once

// One client connection of the gateway listener: its request heads decide
// between a byte-for-byte relay to the gateway edge and a guarded WebSocket.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "kelto_core/unique_fd.hpp"

namespace kelto::gateway_listener::transport {

// No-delay on, and the relay's socket time-outs (read 25 ms, write 2 s);
// a setting that cannot be applied is left as it is.
void configure_socket(int fd) noexcept;

// Writes everything to a non-blocking socket within 2 s; false when the
// peer fails or the time runs out.
[[nodiscard]] bool write_all(int fd, std::string_view data);

// The body of a connection thread. Returns when the connection is closed.
void handle_connection(UniqueFd client, std::uint16_t upstream_port, const std::atomic<bool>& stop);

}  // namespace kelto::gateway_listener::transport
