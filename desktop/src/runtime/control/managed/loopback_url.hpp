#pragma once

// The part of the WHATWG URL parser the supervisor needs for the loopback
// endpoints of managed services: scheme, credentials, host (IPv4 in all its
// numeric spellings, bracketed IPv6, domains lower-cased), port with the
// scheme's default dropped, path, query and fragment presence.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"

namespace kelto::runtime_control::managed {

struct ParsedUrl {
  enum class HostKind : std::uint8_t { none, ipv4, ipv6, domain };
  std::string scheme;  // lower case
  bool has_username = false;
  bool has_password = false;
  HostKind host_kind = HostKind::none;
  std::string host;  // "127.0.0.1", "[::1]", "localhost", ...
  // Only an explicit port that is not the scheme's default.
  std::optional<std::uint16_t> port;
  std::string path;  // "/" for an empty path of a special scheme
  bool has_query = false;
  bool has_fragment = false;

  [[nodiscard]] bool ipv6_loopback() const noexcept { return host_kind == HostKind::ipv6 && host == "[::1]"; }
};

// Fails with "url_invalid" for anything the standard would refuse, and for
// schemes other than "http" and "https" (nothing here needs another).
[[nodiscard]] Result<ParsedUrl> parse_url(std::string_view input);

}  // namespace kelto::runtime_control::managed
