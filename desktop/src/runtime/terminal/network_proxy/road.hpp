#pragma once

// The steps of a connection's road that stand on their own modules: the
// upstream connection and the carrying of requests the proxy must read
// (plain HTTP, and tunnels it inspects), each handed the connection's checks
// in the form its module takes them.

#include <atomic>
#include <functional>
#include <optional>
#include <string_view>

#include "kelto_core/unique_fd.hpp"
#include "runtime/terminal/network_controls/requests.hpp"
#include "runtime/terminal/network_proxy/owner.hpp"
#include "runtime/terminal/network_proxy/pinning.hpp"
#include "runtime/terminal/network_proxy/request.hpp"
#include "runtime/terminal/network_proxy/socks5.hpp"
#include "runtime/terminal/network_proxy/tls_wire.hpp"
#include "runtime/terminal/network_proxy/transport.hpp"

namespace kelto::network_inspection {
class CommandInspection;
}

namespace kelto::network_proxy::road_steps {

// The hook the upstream route calls when it picks a proxy: the guard's
// verdict with that proxy included.
using ProxySelected =
    std::function<ProxyFailure(std::string_view host, std::uint16_t port, std::optional<std::string_view> protocol)>;

// The upstream wire of one request to its pinned destination.
[[nodiscard]] ProxyResult<Wire> connect_upstream(const Upstream& upstream, const request::ProxyRequest& request,
                                                 const PinnedDestination& pin,
                                                 const network_controls::ManagedNetworkPolicy& policy,
                                                 CommandDeadline deadline, const std::atomic<bool>& cancel,
                                                 const ConnectionGuard& guard, const EffectHolder& hold,
                                                 const ProxySelected& proxy_selected, const ResolveName& resolve);

// Carries one request the proxy reads itself: a plain HTTP request, or an
// inspected tunnel (`inspection` present). Consumes both ends.
[[nodiscard]] ProxyStatus inspect(UniqueFd client, Wire upstream, socks5::FirstRequest first,
                                  const network_controls::requests::RequestPolicy& policy,
                                  const network_inspection::CommandInspection* inspection, CommandDeadline deadline,
                                  const std::atomic<bool>& cancel, const ConnectionGuard& guard,
                                  const EffectHolder& hold, int upstream_copy, const PeerAddress& upstream_peer);

}  // namespace kelto::network_proxy::road_steps
