#pragma once

// One connection of a control listener: read one request within 5 s and the
// lane's size limit, gate it on the session's stop state, serve it (under the
// listener's dispatch lock unless the operation runs without it) and write
// one answer line.

#include <cstddef>
#include <memory>
#include <variant>

#include "kelto_core/sync.hpp"
#include "runtime/channel/dispatch/channel_session.hpp"
#include "runtime/channel/protocol/wire_request.hpp"
#include "runtime/channel/protocol/wire_response.hpp"
#include "runtime/channel/transport/socket.hpp"

namespace kelto::runtime_control::transport {

// Serialises dispatch on one listener. A dispatch that ends by an exception
// leaves it poisoned: every later locked operation of that listener is then
// refused as unavailable.
using DispatchLock = Guarded<std::monostate>;

inline constexpr auto kReadDeadline = std::chrono::seconds(5);

// The size rule once the operation is known: its row's request size on the
// listener that serves it (see request_limit), else
// "runtime_control_request_too_large".
[[nodiscard]] Result<WireRequest> within_request_limit(WireRequest request, std::size_t size, Lane lane);

// Serves one accepted connection to its end. The socket is a blocking one, as
// accept4 without SOCK_NONBLOCK gives it. An exception escaping a
// dispatch propagates, so the listener learns that this connection failed.
void handle_connection(Socket socket, std::shared_ptr<ChannelSession> bridge, Lane lane,
                       std::shared_ptr<DispatchLock> dispatch_lock);

// One answer line: the response's text and a line feed; errors ignored, the
// buffer wiped. An unwritable response writes nothing.
void write_response(int fd, const WireResponse& response);

}  // namespace kelto::runtime_control::transport
