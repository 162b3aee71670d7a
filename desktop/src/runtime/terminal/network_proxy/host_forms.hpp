#pragma once

// The host and address forms the proxy compares byte for byte: every host a
// command names and every address a source lists must already be in the one
// canonical form, so two spellings of one destination can never pass as two.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelto::network_proxy::host_forms {

// An IPv4 or IPv6 address; an IPv4 address fills the first four bytes.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};

// An IPv4 address in dotted decimal or an IPv6 address in text form (no
// brackets, no zone); nothing for anything else.
[[nodiscard]] std::optional<IpAddress> parse_address(std::string_view text);

// Dotted decimal; "::ffff:" and two hexadecimal groups for an IPv4-mapped
// address; the lower-case compressed form of RFC 5952 for any other.
[[nodiscard]] std::string canonical_address(const IpAddress& address);

// The canonical text of a host name or address literal, or nothing when the
// text is refused.
[[nodiscard]] std::optional<std::string> canonical_host(std::string_view host);

}  // namespace kelto::network_proxy::host_forms
