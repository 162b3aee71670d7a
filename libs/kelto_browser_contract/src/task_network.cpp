#include "kelto_browser_contract/task_network.hpp"

#include <algorithm>

#include "kelto_browser_contract/network_policy.hpp"

namespace kelto::task_network {

namespace {

constexpr std::size_t kMaxOrigins = 64;
constexpr std::size_t kMaxOriginBytes = 2048;

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "ws" || scheme == "http") return 80;
  if (scheme == "wss" || scheme == "https") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace

std::optional<Authority> canonical_authority(const url::Url& url) {
  if (url.host.empty()) return std::nullopt;
  Authority authority;
  if (url.host.starts_with('[')) {
    auto address = network_policy::parse_address(std::string_view(url.host).substr(1, url.host.size() - 2));
    if (!address) return std::nullopt;
    authority.host = network_policy::canonical_address(*address);
  } else {
    auto host = url::parse_special_host(url.host);
    if (!host) return std::nullopt;
    if (host->kind == url::Host::Kind::domain) {
      auto canonical = network_policy::canonical_host(host->domain);
      if (!canonical) return std::nullopt;
      authority.host = std::move(*canonical);
    } else {
      network_policy::IpAddress address;
      address.ipv4 = host->ipv4;
      authority.host = network_policy::canonical_address(address);
    }
  }
  if (url.port) {
    if (*url.port == 0) return std::nullopt;
    authority.port = *url.port;
  } else if (auto port = default_port(url.scheme)) {
    authority.port = *port;
  } else {
    return std::nullopt;
  }
  return authority;
}

Result<TaskOrigins> TaskOrigins::make(const std::vector<std::string>& origins) {
  if (origins.empty() || origins.size() > kMaxOrigins) return fail(kTaskPolicyInvalid);
  TaskOrigins out;
  for (const auto& origin : origins) {
    if (origin.size() > kMaxOriginBytes) return fail(kTaskPolicyInvalid);
    // Exactly its own origin: no path, credentials, query, fragment or
    // default port, and the host as the URL Standard writes it.
    auto serialised = url::canonical_origin(origin);
    if (!serialised || *serialised != origin) return fail(kTaskPolicyInvalid);
    auto parsed = url::parse(origin);
    if (!parsed || parsed->scheme != "https") return fail(kTaskPolicyInvalid);
    auto authority = canonical_authority(*parsed);
    if (!authority) return fail(kTaskPolicyInvalid);
    auto at = std::ranges::lower_bound(out.origins_, origin);
    if (at != out.origins_.end() && *at == origin) return fail(kTaskPolicyInvalid);
    out.origins_.insert(at, origin);
    out.authorities_.push_back(std::move(*authority));
  }
  return out;
}

}  // namespace kelto::task_network
