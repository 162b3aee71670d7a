#pragma once

// The request that opens a proxied connection, read strictly into one value:
// an HTTP/1.1 forward request in absolute form, a CONNECT, a SOCKS5 CONNECT
// made into a tunnel, or a request read inside an inspected tunnel. A head
// that is ambiguous about its destination, its framing or its headers is
// refused, never repaired, because the destination the policy judged must be
// the one the bytes reach. Pure: no I/O, no locks, no clocks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/terminal/network_proxy/proxy_failure.hpp"
#include "runtime/terminal/network_proxy/wiped.hpp"

namespace kelto::network_proxy {

// How a request body is delimited.
struct BodyFraming {
  enum class Kind : std::uint8_t { none, length, chunked };
  Kind kind = Kind::none;
  std::uint64_t length = 0;  // for `length`

  static BodyFraming none() { return {}; }
  static BodyFraming content_length(std::uint64_t n) { return {Kind::length, n}; }
  static BodyFraming chunked() { return {Kind::chunked, 0}; }
  friend bool operator==(const BodyFraming&, const BodyFraming&) = default;
};

// One header line: the name lower-cased, the value trimmed of spaces and
// tabs; both wiped on release (values carry credentials).
struct Header {
  WipedText name;
  WipedText value;
};

namespace request {

inline constexpr std::size_t kMaxHead = 32768;
inline constexpr std::size_t kMaxTarget = 8192;
inline constexpr std::size_t kMaxMethod = 32;

struct ProxyRequest {
  BodyFraming framing;
  std::string host;         // canonical; an IPv6 address without brackets
  WipedText upstream_head;  // plain HTTP: the exact head sent on; empty for a tunnel
  std::string method;
  WipedText path;  // origin form; empty for a tunnel
  std::vector<Header> headers;
  std::uint16_t port = 0;
  bool connect = false;

  // Whether a plain HTTP request can be inspected and filtered:
  // "command_network_inspection_unavailable" for a tunnel or a request that
  // asks to change protocol or announces trailers, and
  // "command_network_request_invalid" for a second Authorization or Cookie.
  [[nodiscard]] ProxyStatus validate_inspected() const;
  // Replaces `upstream_head` after saved tokens were written into
  // `headers`; the response must come back unencoded so that reflected
  // tokens can be found in it.
  [[nodiscard]] ProxyStatus rebuild_credential_head();
};

struct Authority {
  std::string host;
  std::uint16_t port = 0;
};

// The head exactly as read: up to and including the first empty line.
[[nodiscard]] ProxyResult<ProxyRequest> parse(std::string_view head);
// One or more token characters of HTTP (field names, methods).
[[nodiscard]] bool token(std::string_view text);
// "host", "host:port" or "[host]:port"; the default port stands in for a
// missing one (none: a port is required). Nothing when refused.
[[nodiscard]] std::optional<Authority> authority(std::string_view text,
                                                 std::optional<std::uint16_t> default_port);
// The tunnel of a SOCKS5 CONNECT; the host must already be canonical.
[[nodiscard]] ProxyResult<ProxyRequest> tunnel(std::string host, std::uint16_t port);
// A head read inside an inspected tunnel, in origin form; its Host must name
// the tunnel's destination.
[[nodiscard]] ProxyResult<ProxyRequest> parse_origin(std::string_view head, std::string_view tunnel_host,
                                                     std::uint16_t tunnel_port);

}  // namespace request

namespace http_body {

// Follows an inspected request's body byte by byte, so that no more reaches
// the destination than the head declared. Nothing is buffered but the
// current chunk-size line.
class BodyFramer {
 public:
  enum class State : std::uint8_t { size_line, data, data_cr, data_lf, end_cr, end_lf, complete };

  explicit BodyFramer(const BodyFraming& framing);

  // The caller forwards `bytes` only after ok; every refusal is
  // "command_network_request_invalid", after which the connection ends.
  [[nodiscard]] ProxyStatus accept(std::string_view bytes);
  [[nodiscard]] bool complete() const noexcept;

  [[nodiscard]] bool chunked() const noexcept { return chunked_; }
  [[nodiscard]] State state() const noexcept { return state_; }
  [[nodiscard]] std::uint64_t remaining() const noexcept { return remaining_; }

 private:
  ProxyStatus accept_chunked(char byte);
  ProxyStatus end_size_line();

  bool chunked_ = false;
  State state_ = State::size_line;
  std::uint64_t remaining_ = 0;  // length: bytes still allowed; chunked: bytes left in the chunk
  WipedText line_;
};

}  // namespace http_body

}  // namespace kelto::network_proxy
