// Until the upstream route and the inspection transport are wired in, the
// road connects only directly and refuses what it would have to inspect.

#include "runtime/terminal/network_proxy/road.hpp"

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

ProxyStatus inspect(UniqueFd, Wire, socks5::FirstRequest, const network_controls::requests::RequestPolicy&,
                    const network_inspection::CommandInspection*, CommandDeadline, const std::atomic<bool>&,
                    const ConnectionGuard&, const EffectHolder&, int, const PeerAddress&) {
  return refuse(ProxyFailure::inspection_unavailable);
}

}  // namespace kelto::network_proxy::road_seams
