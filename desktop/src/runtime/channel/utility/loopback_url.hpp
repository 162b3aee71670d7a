#pragma once

// URLs and socket addresses as the control side reads the loopback
// endpoints of managed services, the local engine and the connector-widget
// backend. A URL is parsed the way the WHATWG URL Standard parses a URL of a
// special scheme with an authority (http, https, ws, wss, ftp): surrounding
// controls and spaces dropped, tabs and newlines removed, the scheme
// lower-cased, backslashes read as slashes, IPv4 hosts in every numeric form
// and IPv6 hosts normalised, the scheme's default port read as no port, dot
// segments resolved. Hosts that would need IDNA processing are refused
// rather than guessed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"

namespace kelto::runtime_control::loopback_url {

struct ParsedUrl {
  enum class HostKind : std::uint8_t { ipv4, ipv6, domain };
  std::string scheme;  // lower case
  bool has_username = false;
  bool has_password = false;
  HostKind host_kind = HostKind::domain;
  std::string host;  // serialised: dotted IPv4, "[...]" IPv6, or a lower-case domain
  std::optional<std::uint16_t> port;    // explicit and not the scheme's default
  std::string path;                     // serialised, "/" at least
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  [[nodiscard]] bool ipv6_loopback() const noexcept { return host_kind == HostKind::ipv6 && host == "[::1]"; }
};

// Fails with "url_invalid".
[[nodiscard]] Result<ParsedUrl> parse(std::string_view text);

struct SocketAddress {
  std::string address;  // dotted IPv4, or the IPv6 text without brackets
  bool ipv6 = false;
  std::uint16_t port = 0;
};

// "a.b.c.d:port" or "[ipv6]:port", strictly (no leading zeros in an IPv4
// octet, a decimal port up to 65535). Fails with "socket_address_invalid".
[[nodiscard]] Result<SocketAddress> parse_socket_address(std::string_view text);

// IPv4 with first octet 127, or the IPv6 address ::1.
[[nodiscard]] bool is_loopback(const SocketAddress& address);

}  // namespace kelto::runtime_control::loopback_url
