#pragma once

// Owned socket descriptors and the few socket calls the control listeners
// make; blocking sockets whose every wait is bounded with poll.

#include <chrono>
#include <cstdint>
#include <string>

#include "kelto_core/result.hpp"
#include "kelto_core/unique_fd.hpp"

namespace kelto::runtime_control::transport {

using Socket = UniqueFd;

struct BoundListener {
  Socket socket;
  std::uint16_t port = 0;
};

// A TCP listener on 127.0.0.1 with a port the system chooses, non-blocking.
// Fails with "runtime_control_bind_failed".
[[nodiscard]] Result<BoundListener> bind_loopback_listener();

// A second descriptor on the same connection (close-on-exec).
[[nodiscard]] Result<Socket> duplicate(const Socket& socket);

[[nodiscard]] bool set_blocking(int fd);
void set_send_timeout(int fd, std::chrono::milliseconds timeout);

// Waits up to `timeout` for the descriptor to become readable: 1 readable,
// 0 timed out, -1 failed (an interrupted wait counts as timed out).
int wait_readable(int fd, std::chrono::milliseconds timeout);

// Writes every byte or gives up at the first error (the send time-out
// included); never raises SIGPIPE.
bool send_all(int fd, std::string_view bytes);

// Shuts down the sending side and reads (and drops) what the peer still
// sends for at most 100 ms or 4 MiB, so a refusal is read rather than lost to
// a reset.
void shutdown_and_drain(int fd);

// The logical thread name is kept in code; Linux shows at most 15 bytes.
void name_this_thread(std::string_view name);

}  // namespace kelto::runtime_control::transport
