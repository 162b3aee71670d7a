#pragma once

// The central dispatcher: lane check, admission (or the worker-authority
// path), then routing by the operation's index to the family that serves it.

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "kelto_core/unique_fd.hpp"
#include "runtime/channel/bridge_inner.hpp"
#include "runtime/channel/protocol/wire_request.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control {

// What the connection handler placed beside the request: a duplicate of the
// connection for the worker authority's address check, closed with the
// context. A credential request carries its cancelled flag and socket in its
// payload.
struct ConnectionContext {
  UniqueFd socket_duplicate;
};

[[nodiscard]] WireResponse dispatch_request_on_lane(WireRequest request, BridgeInner& bridge,
                                                    Lane lane, ConnectionContext context = {});

// The managed service kind of a model-server lane name ("main" when absent;
// white space around it ignored), or "runtime_control_request_invalid".
[[nodiscard]] Result<std::string_view> llama_service_kind(std::optional<std::string_view> lane);

}  // namespace kelto::runtime_control
