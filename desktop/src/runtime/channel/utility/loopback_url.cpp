#include "runtime/channel/utility/loopback_url.hpp"

#include <arpa/inet.h>

#include <array>
#include <utility>
#include <vector>

#include "kelto_core/text.hpp"
#include "kelto_platform/url.hpp"

namespace kelto::runtime_control::loopback_url {

namespace {

constexpr std::string_view kInvalid = "url_invalid";

using text::ascii_lower;

bool c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The special schemes that carry an authority, with their default ports.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

bool single_dot(std::string_view segment) {
  return segment == "." || segment == "%2e" || segment == "%2E";
}

bool double_dot(std::string_view segment) {
  if (segment.size() < 2) return false;
  std::string s(segment);
  for (char& c : s) c = ascii_lower(c);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

std::string resolve_path(std::string_view path) {
  std::vector<std::string_view> out;
  auto segments = split(path, '/');
  // The input starts with the separator: the first piece is empty.
  segments.erase(segments.begin());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    if (double_dot(segments[i])) {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else if (single_dot(segments[i])) {
      if (last) out.emplace_back();
    } else {
      out.push_back(segments[i]);
    }
  }
  std::string serialised;
  for (auto segment : out) {
    serialised.push_back('/');
    serialised.append(segment);
  }
  return serialised.empty() ? "/" : serialised;
}

}  // namespace

Result<ParsedUrl> parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines
  // anywhere are dropped.
  while (!raw.empty() && c0_or_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && c0_or_space(raw.back())) raw.remove_suffix(1);
  std::string input;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  ParsedUrl url;
  const std::size_t colon = input.find(':');
  if (colon == std::string::npos || colon == 0 || !ascii_alpha(input[0])) return fail(kInvalid);
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = input[i];
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return fail(kInvalid);
    url.scheme.push_back(ascii_lower(c));
  }
  // Only URLs with an authority of the usual kind are read here.
  const auto scheme_port = default_port(url.scheme);
  if (!scheme_port) return fail(kInvalid);

  std::string_view rest = std::string_view(input).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const std::size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    const auto separator = userinfo.find(':');
    url.has_username = !userinfo.substr(0, separator).empty();
    url.has_password = separator != std::string_view::npos && !userinfo.substr(separator + 1).empty();
    authority.remove_prefix(at + 1);
  }

  std::string_view host_text;
  std::optional<std::string_view> port_text;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(kInvalid);
    host_text = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(kInvalid);
      port_text = after.substr(1);
    }
  } else {
    const auto port_colon = authority.find(':');
    host_text = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) port_text = authority.substr(port_colon + 1);
  }
  if (host_text.empty()) return fail(kInvalid);

  if (host_text.front() == '[') {
    auto host = url::parse_host(host_text);
    if (!host) return fail(kInvalid);
    url.host_kind = ParsedUrl::HostKind::ipv6;
    url.host = url::serialize_host(*host);
  } else {
    // The URL rules percent-decode a name before reading it, which the
    // platform's host reader leaves to its caller; a bracket that only
    // decoding produced is a forbidden code point, not an IPv6 address.
    const std::string decoded = url::percent_decode(host_text);
    if (decoded.starts_with('[')) return fail(kInvalid);
    auto host = url::parse_host(decoded);
    if (!host) return fail(kInvalid);
    url.host_kind = host->kind == url::Host::Kind::ipv4 ? ParsedUrl::HostKind::ipv4 : ParsedUrl::HostKind::domain;
    url.host = url::serialize_host(*host);
  }

  if (port_text && !port_text->empty()) {
    std::uint32_t port = 0;
    for (char c : *port_text) {
      if (!ascii_digit(c)) return fail(kInvalid);
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return fail(kInvalid);
    }
    if (port != *scheme_port) url.port = static_cast<std::uint16_t>(port);
  }

  std::string_view path = tail.substr(0, tail.find_first_of("?#"));
  tail.remove_prefix(path.size());
  std::string normalised(path);
  for (char& c : normalised) {
    if (c == '\\') c = '/';
  }
  url.path = normalised.empty() ? "/" : resolve_path(normalised);
  if (!tail.empty() && tail.front() == '?') {
    const auto hash = tail.find('#');
    url.query = std::string(tail.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
    tail = hash == std::string_view::npos ? std::string_view{} : tail.substr(hash);
  }
  if (!tail.empty() && tail.front() == '#') url.fragment = std::string(tail.substr(1));
  return url;
}

Result<SocketAddress> parse_socket_address(std::string_view text) {
  constexpr std::string_view kBad = "socket_address_invalid";
  SocketAddress out;
  std::string_view address;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return fail(kBad);
    address = text.substr(1, close - 1);
    port = text.substr(close + 2);
    std::string inner(address);
    in6_addr parsed{};
    if (inner.find('%') != std::string::npos || ::inet_pton(AF_INET6, inner.c_str(), &parsed) != 1) {
      return fail(kBad);
    }
    std::array<char, INET6_ADDRSTRLEN> canonical{};
    ::inet_ntop(AF_INET6, &parsed, canonical.data(), canonical.size());
    out.address = canonical.data();
    out.ipv6 = true;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail(kBad);
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
    auto octets = split(address, '.');
    if (octets.size() != 4) return fail(kBad);
    for (auto octet : octets) {
      if (octet.empty() || octet.size() > 3 || (octet.size() > 1 && octet[0] == '0')) return fail(kBad);
      int value = 0;
      for (char c : octet) {
        if (c < '0' || c > '9') return fail(kBad);
        value = value * 10 + (c - '0');
      }
      if (value > 255) return fail(kBad);
    }
    out.address = std::string(address);
  }
  if (port.empty() || port.size() > 5) return fail(kBad);
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return fail(kBad);
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return fail(kBad);
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

bool is_loopback(const SocketAddress& address) {
  if (address.ipv6) return address.address == "::1";
  return address.address.starts_with("127.");
}

}  // namespace kelto::runtime_control::loopback_url
