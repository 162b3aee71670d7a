#pragma once

// The listener loop of one lane.

#include <memory>

#include "kelto_core/result.hpp"
#include "runtime/channel/dispatch/channel_session.hpp"
#include "runtime/channel/transport/socket.hpp"

namespace kelto::runtime_control::transport {

inline constexpr std::size_t kMaxConnections = 8;

// Runs until the session stops (lanes 1 and 2 go on while the shutdown
// export runs). Fails with "runtime_control_thread_failed" when a connection
// ended by an exception, a connection thread could not start or accepting
// failed; it then sets the session's stopping flag itself, so every lane
// ends.
[[nodiscard]] Status run_listener(Socket listener, std::shared_ptr<ChannelSession> bridge, Lane lane);

}  // namespace kelto::runtime_control::transport
