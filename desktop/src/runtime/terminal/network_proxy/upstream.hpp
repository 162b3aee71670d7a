#pragma once

// The connection that carries a command's bytes onward once its destination
// is pinned and allowed: straight to a pinned address, or through the
// upstream proxy its routing selects (HTTP or HTTPS with CONNECT, or
// SOCKS5). An upstream proxy is vetted and pinned like a destination, and it
// is only ever asked for a pinned address, never for a host name, so no
// resolver but the proxy's own decides where a command's bytes go. Every
// step runs under the attempt's deadline, the cancel flag and the road's
// re-check that the connection may still go on.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/result.hpp"
#include "runtime/terminal/child_ca/child_ca.hpp"
#include "runtime/terminal/network_controls/network_controls.hpp"
#include "runtime/terminal/network_proxy/pinning.hpp"
#include "runtime/terminal/network_proxy/request.hpp"
#include "runtime/terminal/network_proxy/routing.hpp"
#include "runtime/terminal/network_proxy/tls_wire.hpp"
#include "runtime/terminal/network_proxy/transport.hpp"
#include "runtime/terminal/network_proxy/wiped.hpp"

namespace kelto::network_proxy {

inline constexpr std::string_view kUserEnvironmentInvalid = "terminal_user_environment_invalid";
// The whole of one attempt, every proxy and address tried included.
inline constexpr std::chrono::seconds kUpstreamBudget{30};
// The longest CONNECT response head an upstream proxy may send.
inline constexpr std::size_t kMaxProxyResponseHead = 32768;

// What the connection's owner and road lend one upstream attempt.
struct UpstreamServices {
  // Name resolution for the upstream proxy's host (the owner's name worker).
  ResolveName resolve;
  // The road's re-check that the connection may go on (`none` when it may).
  ConnectionGuard guard;
  // The policy effect held for exactly one network step.
  EffectHolder hold;
  // Records the upstream proxy chosen for the connection: its host, port
  // and, for an HTTP or HTTPS proxy, its scheme.
  std::function<void(std::string_view host, std::uint16_t port, std::optional<std::string_view> scheme)>
      proxy_selected;
  // This machine's interface addresses, listed again before each use.
  std::function<ProxyResult<std::vector<IpAddress>>()> local_addresses = &destination::local_addresses;
  // The system's proxy settings, for a routing that follows them.
  Routing::SystemResolver system_proxy = &system_proxy::resolve;
};

// How the connections of one listener leave the machine; shared read-only
// by their forwarding threads.
class Upstream {
 public:
  // No routing: every connection goes direct. A routing must pass
  // `Routing::checked` ("terminal_user_environment_invalid"); a routing that
  // can use a proxy also gets the TLS client trust for HTTPS proxies, from
  // the system's roots and the user's bundle ("terminal_network_trust_unavailable").
  [[nodiscard]] static Result<std::shared_ptr<Upstream>> prepare(
      const std::optional<Routing>& routing, const std::optional<child_ca::PublicCaBundleReference>& bundle);
  [[nodiscard]] static Result<std::shared_ptr<Upstream>> prepare(
      const std::optional<Routing>& routing, const std::optional<child_ca::PublicCaBundleReference>& bundle,
      const child_ca::TrustSettingsSource& settings);

  // Opens the upstream wire for one request to its pinned destination:
  // direct to the first pinned address that accepts, or through the
  // selected proxy, tried again with a new connection for each pinned
  // address the proxy cannot reach. Past a proxy's handshake the wire
  // carries the command's bytes to the destination.
  [[nodiscard]] ProxyResult<Wire> connect(const request::ProxyRequest& request, const PinnedDestination& destination,
                                          const network_controls::ManagedNetworkPolicy& policy, PinDeadline deadline,
                                          const std::atomic<bool>& cancel, const UpstreamServices& services) const;

  [[nodiscard]] const std::optional<Routing>& routing() const noexcept { return routing_; }
  [[nodiscard]] const child_ca::SharedClientConfig& trust() const noexcept { return trust_; }

 private:
  Upstream(std::optional<Routing> routing, child_ca::SharedClientConfig trust)
      : routing_(std::move(routing)), trust_(std::move(trust)) {}

  std::optional<Routing> routing_;
  child_ca::SharedClientConfig trust_;
};

namespace upstream {

using Deadline = std::chrono::steady_clock::time_point;

// The destination URL routing decides on: "https://host:port/" for a
// tunnel (whatever its port), else "http://host:port" and the request's path.
[[nodiscard]] std::string destination_url(const request::ProxyRequest& request, std::string_view host,
                                          std::uint16_t port);

// Asks an HTTP (or, over the wire's TLS layer, HTTPS) proxy for a tunnel to
// one address: true when it is established, false when the proxy could not
// reach that address (502, 503, 504), else a failure.
[[nodiscard]] ProxyResult<bool> http_connect(Wire& wire, const IpAddress& address, std::uint16_t port,
                                             Deadline deadline, const std::atomic<bool>& cancel,
                                             const UpstreamServices& services);

// The same through a SOCKS5 proxy: false for network or host unreachable,
// refused and TTL expired.
[[nodiscard]] ProxyResult<bool> socks_connect(Wire& wire, const IpAddress& address, std::uint16_t port,
                                              Deadline deadline, const std::atomic<bool>& cancel,
                                              const UpstreamServices& services);

// Sends `bytes` and reads back exactly `expected` bytes, never more.
[[nodiscard]] ProxyResult<WipedText> exchange(Wire& wire, std::string_view bytes, std::size_t expected,
                                              Deadline deadline, const std::atomic<bool>& cancel,
                                              const UpstreamServices& services);

// A proxy's CONNECT response head, its final empty line included: true for
// 200, false for 502, 503 and 504, "command_network_proxy_unavailable" for
// anything else or anything malformed.
[[nodiscard]] ProxyResult<bool> connect_response(std::string_view head);

}  // namespace upstream

}  // namespace kelto::network_proxy
