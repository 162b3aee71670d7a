#pragma once

// The stream of one proxied connection: a non-blocking TCP socket carrying
// up to two stacked TLS layers (for example TLS to the destination inside a
// tunnel through an HTTPS upstream proxy). The layers run over memory
// buffers, so nothing here ever blocks: `poll` moves whatever records can
// move, `read` and `write` work on the innermost layer's plaintext, and
// each layer holds at most 16,384 bytes of unsent plaintext and of unsent
// TLS output, which passes back-pressure on to the peers. Used on the
// connection's own thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/unique_fd.hpp"
#include "runtime/terminal/network_proxy/proxy_failure.hpp"
#include "runtime/terminal/network_proxy/wiped.hpp"

struct ssl_st;
struct ssl_ctx_st;

namespace kelto::network_proxy {

struct TlsFree {
  void operator()(ssl_st* connection) const noexcept;
};
// One client-side or server-side TLS connection, not yet on a wire.
using TlsConnection = std::unique_ptr<ssl_st, TlsFree>;

namespace wire {

// The most unsent plaintext and unsent TLS output one layer keeps.
inline constexpr std::size_t kLayerBuffer = 16384;
// A command's first flight (everything it sends before its handshake is
// done) beyond this is refused rather than buffered.
inline constexpr std::size_t kMaxFirstFlight = 131072;

// A client connection for a destination named by a DNS name or an IP
// address: a DNS name is sent as the server name and checked against the
// certificate's names, an address is checked against its addresses. The
// configuration decides the roots and the protocols.
// "command_network_request_invalid" for a name that is neither,
// "command_network_inspection_unavailable" when the library refuses.
[[nodiscard]] ProxyResult<TlsConnection> client_connection(ssl_ctx_st* config, std::string_view server_name);
// A server connection for the command's side of an inspected tunnel.
[[nodiscard]] ProxyResult<TlsConnection> server_connection(ssl_ctx_st* config);

}  // namespace wire

// The outcome of one read or write: bytes moved, nothing possible now, the
// peer's orderly end (reads only: a close notification, or end of stream
// on a plain socket), or a failure (a socket error, a TLS error, or a peer
// that closed a TLS layer without its close notification).
struct WireIo {
  enum class Kind : std::uint8_t { moved, would_block, ended, failed };
  Kind kind = Kind::would_block;
  std::size_t bytes = 0;

  [[nodiscard]] bool moved() const noexcept { return kind == Kind::moved; }
};

class Wire {
 public:
  // Makes the socket non-blocking ("command_network_transport_unavailable"
  // otherwise, the socket closed) and adds the layer, if any, with the
  // bytes already read that belong to it (a ClientHello pipelined behind a
  // CONNECT).
  [[nodiscard]] static ProxyResult<Wire> make(UniqueFd socket, TlsConnection layer = {},
                                              std::string_view initial = {});

  Wire(Wire&&) noexcept;
  Wire& operator=(Wire&&) noexcept;
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;
  ~Wire();

  // Stacks a layer inside the existing ones. "command_network_inspection_
  // unavailable" with two layers already or after `end_writes`; initial
  // bytes that fail to process give "command_network_trust_unavailable"
  // for a certificate the layer does not trust, else
  // "command_network_inspection_unavailable". The layer is dropped on
  // failure.
  [[nodiscard]] ProxyStatus add_tls(TlsConnection layer, std::string_view initial = {});

  // Moves records between the socket and the layers without blocking;
  // true when some byte moved. A certificate the client layer does not
  // trust is "command_network_trust_unavailable", another TLS error
  // "command_network_inspection_unavailable", a socket error
  // "command_network_transport_unavailable", and a command's first flight
  // over its bound "command_network_request_invalid".
  [[nodiscard]] ProxyResult<bool> poll();

  // The innermost layer's plaintext, or the socket without layers.
  [[nodiscard]] WireIo read(std::span<char> buffer);
  [[nodiscard]] WireIo write(std::string_view bytes);

  // Closes the write side: once, the innermost layer's close notification;
  // then true as soon as every layer's output is out and the socket's
  // write side is shut down.
  [[nodiscard]] ProxyResult<bool> end_writes();
  // Only the innermost layer's close notification, once; the socket stays
  // open for what is still to be flushed.
  void close_notify();

  // Whether some layer cannot yet exchange application data or still has
  // TLS output to write.
  [[nodiscard]] bool handshaking() const noexcept;
  [[nodiscard]] bool tls_output_pending() const noexcept;
  [[nodiscard]] std::size_t layers() const noexcept;
  [[nodiscard]] bool writes_ended() const noexcept { return writes_ended_; }
  [[nodiscard]] int socket() const noexcept { return socket_.get(); }
  // The server name in the peer's ClientHello when the innermost layer is
  // a server-side one; nothing when it named none (or is not a server).
  [[nodiscard]] std::optional<std::string> client_server_name() const;

  struct Layer;

 private:
  explicit Wire(UniqueFd socket);
  ProxyResult<bool> poll_outer();
  ProxyResult<bool> poll_inner();

  UniqueFd socket_;
  std::vector<std::unique_ptr<Layer>> layers_;
  bool writes_ended_ = false;
  bool socket_ended_ = false;
};

// Bytes waiting to be written to one side; written bytes are zeroed.
class Pending {
 public:
  [[nodiscard]] bool empty() const noexcept { return position_ >= bytes_.size(); }
  [[nodiscard]] std::size_t remaining() const noexcept { return bytes_.size() - position_; }
  // Zeroes what was held and takes a copy of the bytes.
  void replace(std::string_view bytes);
  void clear() noexcept;
  // True when some byte was written; a write error or a write that takes
  // nothing is "command_network_transport_unavailable".
  [[nodiscard]] ProxyResult<bool> send(Wire& wire);

 private:
  WipedText bytes_;
  std::size_t position_ = 0;
};

}  // namespace kelto::network_proxy
