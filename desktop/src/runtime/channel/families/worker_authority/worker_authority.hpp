#pragma once

// Signed requests of managed workers. They carry a signature instead of a
// bearer token; the channel checks session, stop state, the connection the
// worker names and the service it claims, and the managed side verifies the
// instance and signs the answer.

#include <string_view>

#include <memory>

#include "runtime/channel/bridge_inner.hpp"
#include "runtime/channel/dispatch/family_handler.hpp"
#include "runtime/channel/protocol/wire_request.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control {

// `socket_duplicate` is the connection the request came on (or -1); it is
// only read, never closed here.
[[nodiscard]] WireResponse serve_worker_authority(WireRequest request, BridgeInner& bridge,
                                                  int socket_duplicate);

// The family's handler: the requests are self-admitted, so it receives the
// credentials they presented in its request context.
[[nodiscard]] std::shared_ptr<FamilyHandler> worker_authority_handler(BridgeInner& session);

// Whether a worker's endpoint and the endpoint recorded for its instance
// name the same place: identical texts, or "http://localhost:P" against a
// loopback URL ("127.0.0.1", "::1", "[::1]") with the explicit port P.
[[nodiscard]] bool same_worker_endpoint(std::string_view requested, std::string_view bound);

// The explicit port of a URL ("scheme://host:port[/...]"), if it has one.
[[nodiscard]] std::optional<std::uint16_t> explicit_url_port(std::string_view url);

}  // namespace kelto::runtime_control
