// The road's calls into the upstream route and the inspection transport,
// each given the connection's checks in the form it takes.

#include <cstring>

#include "runtime/terminal/network_proxy/inspection.hpp"
#include "runtime/terminal/network_proxy/road.hpp"
#include "runtime/terminal/network_proxy/upstream.hpp"

namespace kelto::network_proxy::road_steps {

ProxyResult<Wire> connect_upstream(const Upstream& upstream, const request::ProxyRequest& request,
                                   const PinnedDestination& pin, const network_controls::ManagedNetworkPolicy& policy,
                                   CommandDeadline deadline, const std::atomic<bool>& cancel,
                                   const ConnectionGuard& guard, const EffectHolder& hold,
                                   const ProxySelected& proxy_selected, const ResolveName& resolve) {
  UpstreamServices services;
  services.resolve = resolve;
  services.guard = guard;
  services.hold = hold;
  // The route re-checks the guard before its next step, which now includes
  // the chosen proxy, so the hook's own verdict adds nothing here.
  services.proxy_selected = [&proxy_selected](std::string_view host, std::uint16_t port,
                                              std::optional<std::string_view> scheme) {
    (void)proxy_selected(host, port, scheme);
  };
  return upstream.connect(request, pin, policy, deadline, cancel, services);
}

ProxyStatus inspect(UniqueFd client, Wire upstream, socks5::FirstRequest first,
                    const network_controls::requests::RequestPolicy& policy,
                    const network_inspection::CommandInspection* inspection, CommandDeadline deadline,
                    const std::atomic<bool>& cancel, const ConnectionGuard& guard, const EffectHolder& hold,
                    int upstream_copy, const PeerAddress& upstream_peer) {
  inspection_transport::StepContext context;
  context.guard = [&guard]() -> ProxyStatus {
    const ProxyFailure verdict = guard();
    if (verdict != ProxyFailure::none) return refuse(verdict);
    return {};
  };
  context.upstream_socket = upstream_copy;
  std::memcpy(&context.upstream_peer, &upstream_peer.storage, sizeof(context.upstream_peer));
  context.upstream_peer_length = upstream_peer.size;
  const inspection_transport::EffectHold step_hold = [&hold](const std::function<ProxyStatus()>& io) -> ProxyStatus {
    auto held = hold();
    if (!held) return refuse(held.error());
    return io();
  };
  inspection_transport::InspectedRequest inspected{std::move(first.request), std::move(first.following)};
  return inspection_transport::forward(std::move(client), std::move(upstream), std::move(inspected), policy,
                                       inspection, deadline, cancel, context, step_hold);
}

}  // namespace kelto::network_proxy::road_steps
