#include "runtime/terminal/network_proxy/routing.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <vector>

#include "kelto_core/utf8.hpp"

namespace kelto::network_proxy {

namespace {

constexpr auto kRefused = ProxyFailure::proxy_unavailable;
// A host under the reserved top-level domain, to check a list's form alone.
constexpr std::string_view kPlaceholderHost = "routing-check.invalid";

bool white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    auto cp = utf8::decode(text, 0);
    if (!cp || !white_space(cp->value)) break;
    text.remove_prefix(cp->length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto cp = utf8::decode(text, start);
    if (!cp || !white_space(cp->value)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// A decimal number as the list writes prefix lengths and ports: one
// optional leading "+", then digits only.
std::optional<std::uint32_t> number(std::string_view text, std::uint32_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

struct Address {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
};

std::optional<Address> address(std::string_view text) {
  std::string z(text);
  Address a;
  if (::inet_pton(AF_INET, z.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (::inet_pton(AF_INET6, z.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

bool same_prefix(const Address& a, const Address& b, std::uint32_t bits) {
  std::size_t whole = bits / 8;
  if (std::memcmp(a.bytes.data(), b.bytes.data(), whole) != 0) return false;
  std::uint32_t rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

// One piece of the list: refused (nothing), or whether it matches.
std::optional<bool> piece_matches(std::string_view raw, std::string_view host, std::uint16_t port) {
  std::string piece(trim(raw));
  if (piece.empty()) return false;
  for (char& c : piece) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (piece == "*") return true;
  for (char c : piece) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F || c == '#' || c == '?' || c == '@' || c == '\\') return std::nullopt;
  }

  if (auto slash = piece.find('/'); slash != std::string::npos) {
    auto range = address(std::string_view(piece).substr(0, slash));
    if (!range) return std::nullopt;
    auto bits = number(std::string_view(piece).substr(slash + 1), range->family == AF_INET ? 32 : 128);
    if (!bits) return std::nullopt;
    auto target = address(host);
    return target && target->family == range->family && same_prefix(*target, *range, *bits);
  }

  std::string_view host_part;
  std::optional<std::uint32_t> piece_port;
  std::string_view view = piece;
  auto read_port = [&](std::string_view text) -> bool {
    if (text.empty()) return true;
    piece_port = number(text, 65535);
    return piece_port.has_value();
  };
  if (view.starts_with('[')) {
    auto close = view.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host_part = view.substr(1, close - 1);
    auto parsed = address(host_part);
    if (!parsed || parsed->family != AF_INET6) return std::nullopt;
    std::string_view after = view.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':' || !read_port(after.substr(1))) return std::nullopt;
    }
  } else {
    auto colon = view.find(':');
    if (colon != std::string_view::npos) {
      if (view.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
      host_part = view.substr(0, colon);
      if (!read_port(view.substr(colon + 1))) return std::nullopt;
    } else {
      host_part = view;
    }
  }
  if (host_part.empty() || host_part.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  if (piece_port && *piece_port != port) return false;
  if (host_part.size() > 1 && host_part.starts_with("*.")) return host.ends_with(host_part.substr(1));
  while (host_part.starts_with('.')) host_part.remove_prefix(1);
  if (host == host_part) return true;
  return host.size() > host_part.size() && host.ends_with(host_part) &&
         host[host.size() - host_part.size() - 1] == '.';
}

bool passed_through(std::string_view code) {
  return code == system_proxy::code::kCredentialsForbidden || code == system_proxy::code::kProtocolUnsupported ||
         code == system_proxy::code::kConfigInvalid;
}

}  // namespace

namespace upstream_route {

ProxyResult<bool> bypass(std::string_view list, std::string_view host, std::uint16_t port) {
  if (list.size() > 16384) return refuse(kRefused);
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    auto comma = list.find(',', start);
    pieces.push_back(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (pieces.size() > 256) return refuse(kRefused);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  bool matched = false;
  for (auto piece : pieces) {
    auto match = piece_matches(piece, host, port);
    if (!match) return refuse(kRefused);
    matched = matched || *match;
  }
  return matched;
}

}  // namespace upstream_route

ProxyStatus Routing::checked() const {
  if (mode == "unavailable") {
    if (proxy_url || !no_proxy.empty() || !environment.empty()) return refuse(kRefused);
    if (!reason_code || !passed_through(*reason_code)) return refuse(kRefused);
    return {};
  }
  if (mode != "direct" && mode != "manual" && mode != "system") return refuse(kRefused);
  if (reason_code) return refuse(kRefused);
  if (proxy_url.has_value() != (mode == "manual")) return refuse(kRefused);
  if (environment.size() > 3) return refuse(kRefused);
  for (const auto& [key, value] : environment) {
    if (key != "all" && key != "http" && key != "https") return refuse(kRefused);
  }
  if (!environment.empty() && mode != "system") return refuse(kRefused);
  if (mode == "direct" && !no_proxy.empty()) return refuse(kRefused);
  if (proxy_url && !system_proxy::proxy_url(*proxy_url)) return refuse(kRefused);
  for (const auto& [key, value] : environment) {
    if (!system_proxy::proxy_url(value)) return refuse(kRefused);
  }
  if (!upstream_route::bypass(no_proxy, kPlaceholderHost, 443)) return refuse(kRefused);
  return {};
}

ProxyResult<std::optional<url::Url>> Routing::select(std::string_view destination_url,
                                                     const std::atomic<bool>& cancel,
                                                     const SystemResolver& system) const {
  if (mode == "unavailable") return refuse(kRefused);
  auto target = system_proxy::destination(destination_url);
  if (!target) return refuse(kRefused);
  std::string_view host = target->url.host;
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  const std::uint16_t port = target->url.port.value_or(target->url.scheme == "https" ? 443 : 80);
  if (host.empty() || port == 0) return refuse(kRefused);
  if (mode == "direct") return std::optional<url::Url>();

  auto exempt = upstream_route::bypass(no_proxy, host, port);
  if (!exempt) return refuse(exempt.error());
  if (*exempt) return std::optional<url::Url>();

  std::string proxy_text;
  if (mode == "manual") {
    if (!proxy_url) return std::optional<url::Url>();
    proxy_text = *proxy_url;
  } else if (auto scheme = environment.find(target->url.scheme); scheme != environment.end()) {
    proxy_text = scheme->second;
  } else if (auto all = environment.find("all"); all != environment.end()) {
    proxy_text = all->second;
  } else {
    auto answer = system(destination_url, cancel);
    if (!answer) return refuse(kRefused);
    if (!*answer) return std::optional<url::Url>();
    proxy_text = std::move(**answer);
  }
  auto parsed = url::parse(proxy_text);
  if (!parsed) return refuse(kRefused);
  return std::optional<url::Url>(std::move(*parsed));
}

}  // namespace kelto::network_proxy
