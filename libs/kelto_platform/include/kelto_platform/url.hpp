#pragma once

// A small URL reader for the checks the shell makes on page addresses:
// navigation rules, page origins and remote-page patterns. It follows the
// browser rules where they matter for those checks (scheme and host case,
// default ports, dot segments, stripped control characters) and refuses
// what it does not understand instead of guessing.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"

namespace kelto::url {

struct Url {
  std::string scheme;         // lower case, without ":"
  bool has_authority = false;  // written with "//"
  std::string username;
  std::string password;
  std::string host;  // lower case for the special schemes
  std::optional<std::uint16_t> port;  // absent when not written or the scheme's default
  std::string path;  // "/"-rooted for hierarchical URLs; may be empty for custom schemes
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  [[nodiscard]] bool has_credentials() const { return !username.empty() || !password.empty(); }
};

// Fails with "url_invalid".
[[nodiscard]] Result<Url> parse(std::string_view text);

// The scheme, host and port of a hierarchical URL; anything else has an
// opaque origin, which equals no other origin.
struct Origin {
  bool opaque = true;
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
};

[[nodiscard]] Origin origin_of(const Url& url);
[[nodiscard]] bool same_origin(const Origin& a, const Origin& b);

// A host as the WHATWG host parser reads the host of a special-scheme URL:
// an IPv6 address in square brackets, an IPv4 address in any of its numeric
// forms ("127.1", "0x7f.0.0.1", "2130706433", octal with a leading zero), or
// else a domain. A domain whose last label reads as a number must be a valid
// IPv4 address. Domains that would need IDNA processing, percent signs and
// forbidden code points are refused rather than guessed.
struct Host {
  enum class Kind : std::uint8_t { domain, ipv4, ipv6 };
  Kind kind = Kind::domain;
  std::uint32_t ipv4 = 0;                 // host byte order
  std::array<std::uint16_t, 8> ipv6{};    // eight pieces, most significant first
  std::string domain;                     // lower case
};

// Fails with "url_invalid".
[[nodiscard]] Result<Host> parse_host(std::string_view host);

// The standard serialisation: dotted decimal, or the domain, or an IPv6
// address inside "[" and "]" in the RFC 5952 text form (lower-case hex
// without leading zeros, the first longest run of two or more zero pieces
// compressed to "::", a single zero piece written as "0").
[[nodiscard]] std::string serialize_host(const Host& host);

// An absolute URL of a special scheme other than "file" (http, https, ws,
// wss, ftp), read the way the WHATWG URL Standard reads it without a base
// URL: leading and trailing C0 controls and spaces dropped, tabs and line
// breaks removed, "\\" read as "/", any run of slashes before the authority,
// the host percent-decoded and converted to ASCII by IDNA (international
// names come back in their punycode form, forbidden domain code points
// refused), IPv4 number forms, dot segments resolved and the standard's
// percent-encode sets applied to the user information, path, query and
// fragment. An international label that IDNA2008 forbids although the
// standard's looser rules allow it is refused (see `canonical_origin`).
// Any other scheme is refused: no caller needs an opaque URL.
struct WebUrl {
  std::string scheme;    // lower case
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  Host host;
  std::optional<std::uint16_t> port;  // absent when not written or the scheme's default
  std::string path;                   // serialised; starts with "/"
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Fails with "url_invalid".
[[nodiscard]] Result<WebUrl> parse_web_url(std::string_view text);

// The origin of an https URL that names a site and nothing more, parsed the
// way the WHATWG URL Standard parses an absolute URL: "https://" + host, with
// ":" and the port only when the port is not 443. International domain
// names come back in their ASCII (punycode) form. Refused with "url_invalid":
// any other scheme, a user name or password, a query or fragment (even
// empty), a path other than "/", a host holding "*", and every text the
// standard itself refuses. An international label that IDNA2008 forbids
// although the standard's looser rules allow it (a symbol such as U+2603,
// ASCII punctuation beside non-ASCII letters, a hyphen at either end) is
// refused too: the conversion library applies the stricter rules. Labels
// that need no conversion keep the standard's leniency.
[[nodiscard]] Result<std::string> canonical_origin(std::string_view text);

// "%xx" sequences decoded; malformed ones are kept as written.
[[nodiscard]] std::string percent_decode(std::string_view text);

// The host parser of a special-scheme URL, as `canonical_origin` applies it
// to the host it finds: an IPv6 address in brackets; otherwise the text is
// percent-decoded, converted to ASCII (UTS #46, non-transitional), and read
// as an IPv4 address in any numeric form or else as a lower-case domain.
// Fails with "url_invalid".
[[nodiscard]] Result<Host> parse_special_host(std::string_view input);

}  // namespace kelto::url
