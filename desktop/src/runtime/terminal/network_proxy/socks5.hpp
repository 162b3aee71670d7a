#pragma once

// The first request of a connection to a command's proxy port, which speaks
// both HTTP proxy requests and SOCKS version 5 (RFC 1928, CONNECT without
// authentication). The first byte decides: 5 is SOCKS5, anything else the
// first letter of an HTTP method. A SOCKS5 CONNECT becomes the same request
// an HTTP CONNECT would give, so the rest of the road treats both alike.
//
// The only error bytes the proxy ever writes are the protocol-level SOCKS5
// refusals below (a client that cannot speak to us must learn so in its own
// protocol); every later refusal closes the connection without a word.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "runtime/terminal/network_proxy/proxy_failure.hpp"
#include "runtime/terminal/network_proxy/request.hpp"
#include "runtime/terminal/network_proxy/transport.hpp"
#include "runtime/terminal/network_proxy/wiped.hpp"

namespace kelto::network_policy {
class CommandPolicyLease;
}

namespace kelto::network_proxy::socks5 {

inline constexpr std::uint8_t kVersion = 5;
inline constexpr std::uint8_t kNoAuthentication = 0;
inline constexpr std::uint8_t kNoAcceptableMethod = 255;
inline constexpr std::uint8_t kConnect = 1;
inline constexpr std::uint8_t kIpv4 = 1;
inline constexpr std::uint8_t kDomain = 3;
inline constexpr std::uint8_t kIpv6 = 4;

// Reply codes of the refusals.
inline constexpr std::uint8_t kGeneralFailure = 1;
inline constexpr std::uint8_t kCommandNotSupported = 7;
inline constexpr std::uint8_t kAddressTypeNotSupported = 8;

// The 10-byte refusal with reply code `code` (bound address 0.0.0.0:0).
[[nodiscard]] std::array<std::uint8_t, 10> refusal(std::uint8_t code) noexcept;

// The first request of a connection, whichever protocol brought it.
struct FirstRequest {
  request::ProxyRequest request;
  WipedText following;  // bytes after an HTTP head; always empty for SOCKS5
  bool socks5 = false;
};

// Every read and write of one connection's SOCKS5 exchange: before each
// step the cancel flag, the read deadline and the source check; each reply
// write under the command's effect.
class Reader {
 public:
  Reader(int client, ProxyClock::time_point read_deadline, const std::atomic<bool>& cancel,
         const SourceCheck& source)
      : client_(client), deadline_(read_deadline), cancel_(&cancel), source_(&source) {}

  // Fills `buffer` with exactly its size in bytes; `none` on success.
  [[nodiscard]] ProxyFailure exact(std::span<std::uint8_t> buffer);
  // Writes every byte, each write under the effect (`hold`, which answers
  // "command_network_source_unavailable" when the lease refuses it).
  [[nodiscard]] ProxyFailure reply(std::span<const std::uint8_t> bytes, const EffectHolder& hold);
  // Writes the refusal with `code` and ends the read with
  // "command_network_request_invalid", or with the write's failure.
  [[nodiscard]] ProxyFailure refused(std::uint8_t code, const EffectHolder& hold);

 private:
  [[nodiscard]] ProxyFailure checks() const;

  int client_;
  ProxyClock::time_point deadline_;
  const std::atomic<bool>* cancel_;
  const SourceCheck* source_;
};

// The command's effect for one reply write, from its lease;
// "command_network_source_unavailable" when the lease refuses it. The lease
// must outlive the holder.
[[nodiscard]] EffectHolder lease_effect(const network_policy::CommandPolicyLease& lease);

// Waits for the first byte and reads the request of either protocol from
// `client` (left open). `hold` takes the command's effect for each reply
// write.
[[nodiscard]] ProxyResult<FirstRequest> read_request(int client, ProxyClock::time_point read_deadline,
                                                     const std::atomic<bool>& cancel, const SourceCheck& source,
                                                     const EffectHolder& hold);

}  // namespace kelto::network_proxy::socks5

namespace kelto::network_proxy::protocol {

inline constexpr std::string_view kTunnelEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

// What the client hears once the upstream connection stands: the SOCKS5
// success reply naming the upstream socket's local address (10 or 22
// bytes), the 39-byte answer to an HTTP CONNECT, or nothing for a plain
// forward. Nothing when a SOCKS5 reply is asked for an address that is not
// IPv4 or IPv6.
[[nodiscard]] std::optional<WipedText> success_reply(bool socks5, bool tunnel, const PeerAddress& upstream_local);

}  // namespace kelto::network_proxy::protocol
