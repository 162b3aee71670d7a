#pragma once

// Connections carried at the HTTP level rather than as opaque bytes: a plain
// HTTP forward request, always, and a CONNECT tunnel whose destination must
// be inspected (request rules name it, or a saved token is bound to it).
// For a tunnel the proxy answers the CONNECT itself, terminates the
// command's TLS with a leaf from the profile's authority and opens its own
// TLS to the destination, verified against the trust roots alone. Either
// way exactly one request is read, checked against the request policy,
// given its saved tokens, sent on, and its response streamed back (through
// the reflection watch when tokens went out); then the connection ends.
// Nothing but the CONNECT answer and the relayed response is ever written to
// the command: a failure just closes the connection.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include "kelto_core/unique_fd.hpp"
#include "runtime/terminal/network_controls/requests.hpp"
#include "runtime/terminal/network_inspection/command_inspection.hpp"
#include "runtime/terminal/network_proxy/proxy_failure.hpp"
#include "runtime/terminal/network_proxy/request.hpp"
#include "runtime/terminal/network_proxy/tls_wire.hpp"
#include "runtime/terminal/network_proxy/wiped.hpp"

namespace kelto::network_proxy::inspection_transport {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kConnectAnswer = "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::chrono::seconds kStepBound{30};

// What the checks before every step need from the connection road.
struct StepContext {
  // The road's connection guard: may the connection still go on?
  std::function<ProxyStatus()> guard;
  // The upstream socket and the peer address recorded right after it
  // connected; a different peer now means the connection was redirected.
  int upstream_socket = -1;
  sockaddr_storage upstream_peer{};
  socklen_t upstream_peer_length = 0;
};

// Runs one step's I/O with the command's destination effect held, so a
// retirement falls between two writes, never inside one; its failure ends
// the connection with that code.
using EffectHold = std::function<ProxyStatus(const std::function<ProxyStatus()>& io)>;

// The request the front end read, with the bytes it read beyond the head.
struct InspectedRequest {
  request::ProxyRequest request;
  WipedText leftover;
};

// Cancellation, deadline, the road's guard and the upstream peer, then
// whether the authority (when inspecting) is still usable.
[[nodiscard]] ProxyStatus checked_guard(std::optional<Clock::time_point> deadline, const std::atomic<bool>& stopping,
                                        const StepContext& context,
                                        const network_inspection::CommandInspection* inspection);

// Owns and closes the client socket and the upstream wire.
[[nodiscard]] ProxyStatus forward(UniqueFd client, Wire upstream, InspectedRequest inspected,
                                  const network_controls::requests::RequestPolicy& policy,
                                  const network_inspection::CommandInspection* inspection,
                                  std::optional<Clock::time_point> deadline, const std::atomic<bool>& stopping,
                                  const StepContext& context, const EffectHold& hold);

}  // namespace kelto::network_proxy::inspection_transport
