// Until the upstream route and the inspection transport are wired in, the
// road connects only directly and refuses what it would have to inspect.

#include "runtime/terminal/network_proxy/road.hpp"

#include <fcntl.h>

namespace kelto::network_proxy::road_seams {

ProxyResult<Wire> connect_upstream(const Upstream*, const request::ProxyRequest&, const PinnedDestination& pin,
                                   const network_controls::ManagedNetworkPolicy&, CommandDeadline deadline,
                                   const std::atomic<bool>& cancel, const ConnectionGuard& guard,
                                   const EffectHolder& hold, const ProxySelected&, const ResolveName&) {
  ProxyFailure last = ProxyFailure::transport_unavailable;
  for (const auto& address : pin.addresses) {
    auto socket = connect_macos::connect(address, pin.port, deadline, cancel, guard, hold);
    if (socket) return Wire::make(std::move(*socket));
    last = socket.error();
    if (last != ProxyFailure::transport_unavailable) break;
  }
  return refuse(last);
}

ProxyFailure pump(UniqueFd client, Wire upstream, WipedText to_upstream, WipedText to_client,
                  CommandDeadline deadline, const std::atomic<bool>& cancel, const UpstreamChecks& checks,
                  const EffectHolder& hold) {
  // The direct connection above never stacks a TLS layer, so the wire's
  // socket is the whole upstream.
  if (upstream.layers() != 0) return ProxyFailure::inspection_unavailable;
  UniqueFd socket(::fcntl(upstream.socket(), F_DUPFD_CLOEXEC, 0));
  if (!socket) return ProxyFailure::transport_unavailable;
  { auto released = std::move(upstream); }
  return transport::pump_tcp(std::move(client), std::move(socket), std::move(to_upstream), std::move(to_client),
                             deadline, cancel, checks, hold);
}

ProxyStatus inspect(UniqueFd, Wire, socks5::FirstRequest, const network_controls::requests::RequestPolicy&,
                    const network_inspection::CommandInspection*, CommandDeadline, const std::atomic<bool>&,
                    const ConnectionGuard&, const EffectHolder&, int, const PeerAddress&) {
  return refuse(ProxyFailure::inspection_unavailable);
}

}  // namespace kelto::network_proxy::road_seams
