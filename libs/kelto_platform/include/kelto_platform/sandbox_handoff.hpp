#pragma once

// One descriptor across a Unix socket (SCM_RIGHTS) with one byte of data:
// how the listener step inside a sandbox hands its listener to the proxy
// outside.

#include <optional>

#include "kelto_core/unique_fd.hpp"

namespace kelto::platform {

// Only write(2)-level calls: the listener step uses it before the command
// runs. False when the peer is gone or refused it.
[[nodiscard]] bool send_descriptor(int socket, int fd) noexcept;

// The descriptor of the next message on the socket, without waiting;
// nothing when the message carries no single descriptor (or none came).
[[nodiscard]] std::optional<UniqueFd> receive_descriptor(int socket) noexcept;

}  // namespace kelto::platform
