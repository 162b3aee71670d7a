#pragma once

// How a command's traffic leaves the machine: straight to the pinned
// addresses, through one configured proxy, or through the proxy the
// system's settings give for each destination, with a no-proxy exception
// list for the last two. Every refusal here is
// ProxyFailure::proxy_unavailable.

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/record.hpp"
#include "kelto_platform/url.hpp"
#include "runtime/terminal/network_proxy/proxy_failure.hpp"
#include "runtime/terminal/system_proxy/system_proxy.hpp"

namespace kelto::network_proxy {

// The "network_routing" of a command's user environment.
struct Routing {
  std::string mode;  // "direct", "manual", "system" or "unavailable"
  std::optional<std::string> proxy_url;
  std::string no_proxy;  // comma-separated exception list
  // Per-scheme proxies of the system mode: "all", "http", "https".
  std::map<std::string, std::string> environment;
  std::optional<std::string> reason_code;  // why mode "unavailable" has no proxy

  static constexpr auto keys = json::keys(
      json::required("mode", &Routing::mode), json::nullable("proxy_url", &Routing::proxy_url),
      json::defaulted("no_proxy", &Routing::no_proxy), json::defaulted("environment", &Routing::environment),
      json::nullable("reason_code", &Routing::reason_code));
  static constexpr auto top_level = json::TopLevel::object_or_array;

  friend bool operator==(const Routing&, const Routing&) = default;

  // Whether the routing can be used at all: the fields its mode needs and
  // no others, proxy URLs that the system proxy rules accept, and a
  // well-formed exception list.
  [[nodiscard]] ProxyStatus checked() const;

  // The system's answer for a destination, as `system_proxy::resolve` gives it.
  using SystemResolver =
      std::function<system_proxy::Resolution(std::string_view url, const std::atomic<bool>& cancel)>;

  // The proxy for one destination URL, or nothing for a direct connection.
  // The system mode asks `system` only when its environment names no proxy
  // for the destination's scheme and none for "all".
  [[nodiscard]] ProxyResult<std::optional<url::Url>> select(std::string_view destination_url,
                                                            const std::atomic<bool>& cancel,
                                                            const SystemResolver& system = &system_proxy::resolve) const;
};

namespace upstream_route {

// Whether the exception list exempts a host (canonical; an IPv6 address
// without brackets) on a port. A malformed list is refused as a whole, even
// when an earlier entry matched.
[[nodiscard]] ProxyResult<bool> bypass(std::string_view list, std::string_view host, std::uint16_t port);

}  // namespace upstream_route

}  // namespace kelto::network_proxy
