#pragma once

// One text form for network destinations and one way to match them, shared by
// the desktop's command network policy and proxy and by the browser host, so
// the same input gives the same text on both sides. Every function is pure:
// no state, no input or output, no clock. A refusal carries no reason; each
// caller reports a code of its own.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelto::network_policy {

// A parsed IP address.
struct IpAddress {
  enum class Family : std::uint8_t { ipv4, ipv6 };
  Family family = Family::ipv4;
  std::uint32_t ipv4 = 0;               // host byte order
  std::array<std::uint16_t, 8> ipv6{};  // eight groups, most significant first

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// The address a text names in the standard textual forms only: IPv4 as four
// decimal numbers 0-255 without leading zeros, IPv6 as eight groups with
// optional "::" and an optional dotted IPv4 tail, without brackets or zone.
[[nodiscard]] std::optional<IpAddress> parse_address(std::string_view text);

// IPv4 dotted decimal; an IPv4-mapped IPv6 address as "::ffff:" and its last
// two groups in hexadecimal; any other IPv6 address in the lower-case
// compressed form of RFC 5952 (the first of equally long zero runs
// compressed, a single zero group never).
[[nodiscard]] std::string canonical_address(const IpAddress& address);

// The IPv4 address an IPv6 address carries in its last 32 bits where a
// Linux socket or a translator would reach that IPv4 host through it:
// IPv4-mapped (::ffff:0:0/96), IPv4-compatible (::/96 apart from "::" and
// "::1") and the NAT64 well-known prefix (64:ff9b::/96). Destinations so
// written must be judged by the rules of the IPv4 address too, or a rule
// about the IPv4 host is bypassed by spelling it in IPv6.
[[nodiscard]] std::optional<std::uint32_t> embedded_ipv4(const IpAddress& address);

// The canonical text of a host name or IP address literal, or nothing. A
// name comes back as the URL Standard's host parser writes it (international
// labels in Punycode, lower case) and only when every label is 1 to 63 ASCII
// letters, digits and inner hyphens. Refused: empty or over 253 bytes, white
// space around it, control bytes, "#%*/?@\", a trailing ".", a colon outside
// an IPv6 literal, and a name the parser reads as an IPv4 number (127.1,
// 0x7f.0.0.1, any name whose last label is a number).
[[nodiscard]] std::optional<std::string> canonical_host(std::string_view text);

// The canonical text of a host pattern, or nothing. Without "*" and "?" it
// is canonical_host. Otherwise: an optional leading "**.", then labels that
// are either canonical host labels or ASCII wildcard labels of letters,
// digits, "-", "*" and "?" (lower-cased), at least one letter or digit in
// all, no other "**", at most 253 bytes.
[[nodiscard]] std::optional<std::string> canonical_pattern(std::string_view text);

// Whether a canonical host matches a canonical pattern, byte for byte: "?"
// is one byte, "*" any run of bytes including "."; a leading "**." also
// covers the bare domain. Allocates nothing.
[[nodiscard]] bool matches_pattern(std::string_view pattern, std::string_view host) noexcept;

}  // namespace kelto::network_policy
