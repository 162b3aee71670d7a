#include "runtime/terminal/network_proxy/tls_wire.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <utility>

#include "kelto_browser_contract/network_policy.hpp"
#include "kelto_core/secret.hpp"

namespace kelto::network_proxy {

void TlsFree::operator()(ssl_st* connection) const noexcept { SSL_free(connection); }

namespace {

constexpr int kMaxBuffer = static_cast<int>(wire::kLayerBuffer);

bool would_block(int error) noexcept { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// A buffer on the stack that never leaves TLS or request bytes behind.
struct Scratch {
  std::array<char, wire::kLayerBuffer> bytes{};
  ~Scratch() { secure_wipe(bytes.data(), bytes.size()); }
};

// The failure of a TLS call that did not merely want more input or room.
ProxyFailure tls_failure() noexcept {
  const unsigned long error = ERR_peek_error();
  const bool untrusted = ERR_GET_LIB(error) == ERR_LIB_SSL && ERR_GET_REASON(error) == SSL_R_CERTIFICATE_VERIFY_FAILED;
  ERR_clear_error();
  return untrusted ? ProxyFailure::trust_unavailable : ProxyFailure::inspection_unavailable;
}

}  // namespace

struct Wire::Layer {
  TlsConnection ssl;
  BIO* in = nullptr;   // records received, owned by ssl
  BIO* out = nullptr;  // records to send, owned by ssl
  bool server = false;
  bool close_sent = false;
  bool peer_closed = false;
  bool input_ended = false;
  std::size_t first_flight = 0;

  [[nodiscard]] bool ready() const noexcept { return SSL_is_init_finished(ssl.get()) == 1; }
  [[nodiscard]] std::size_t output() const noexcept { return BIO_ctrl_pending(out); }
  // More records are taken only once the earlier ones were consumed, so a
  // reader that stops reading stops the peer.
  [[nodiscard]] bool wants_read() const noexcept {
    return !peer_closed && !input_ended && BIO_ctrl_pending(in) == 0 && SSL_pending(ssl.get()) == 0 &&
           (ready() || output() == 0);
  }

  // Drives the handshake as far as the input allows.
  [[nodiscard]] ProxyStatus advance() {
    if (ready()) return {};
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl.get());
    if (result == 1) return {};
    const int error = SSL_get_error(ssl.get(), result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      return {};
    }
    return refuse(tls_failure());
  }

  // Records received from the transport.
  [[nodiscard]] ProxyStatus feed(std::string_view bytes) {
    if (bytes.empty()) return {};
    if (server && !ready()) {
      first_flight += bytes.size();
      if (first_flight > wire::kMaxFirstFlight) return refuse(ProxyFailure::request_invalid);
    }
    if (BIO_write(in, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size())) {
      return refuse(ProxyFailure::transport_unavailable);
    }
    return advance();
  }

  // The transport ended: a layer that still waits for records now fails
  // instead of waiting for ever.
  void end_input() noexcept {
    input_ended = true;
    BIO_set_mem_eof_return(in, 0);
  }

  [[nodiscard]] WireIo read_plain(std::span<char> buffer) {
    if (buffer.empty()) return {WireIo::Kind::would_block, 0};
    if (!ready()) {
      if (!advance()) return {WireIo::Kind::failed, 0};
      if (!ready()) return {WireIo::Kind::would_block, 0};
    }
    ERR_clear_error();
    std::size_t got = 0;
    const int result = SSL_read_ex(ssl.get(), buffer.data(), std::min(buffer.size(), wire::kLayerBuffer), &got);
    if (result == 1) return {WireIo::Kind::moved, got};
    const int error = SSL_get_error(ssl.get(), result);
    ERR_clear_error();
    if (error == SSL_ERROR_ZERO_RETURN) {
      peer_closed = true;
      return {WireIo::Kind::ended, 0};
    }
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return {WireIo::Kind::would_block, 0};
    return {WireIo::Kind::failed, 0};
  }

  [[nodiscard]] WireIo write_plain(std::string_view bytes) {
    if (bytes.empty() || !ready() || output() >= wire::kLayerBuffer) return {WireIo::Kind::would_block, 0};
    ERR_clear_error();
    std::size_t written = 0;
    const int result =
        SSL_write_ex(ssl.get(), bytes.data(), std::min(bytes.size(), wire::kLayerBuffer - output()), &written);
    if (result == 1) return {WireIo::Kind::moved, written};
    const int error = SSL_get_error(ssl.get(), result);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return {WireIo::Kind::would_block, 0};
    return {WireIo::Kind::failed, 0};
  }

  void notify_close() noexcept {
    if (close_sent) return;
    close_sent = true;
    ERR_clear_error();
    (void)SSL_shutdown(ssl.get());
    ERR_clear_error();
  }
};

namespace {

using Layer = Wire::Layer;

// Where a layer's records travel: the socket, or the plaintext of the
// layer outside it.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual WireIo write(std::string_view bytes) = 0;
  virtual WireIo read(std::span<char> buffer) = 0;
};

class SocketTransport final : public Transport {
 public:
  explicit SocketTransport(int fd) : fd_(fd) {}
  WireIo write(std::string_view bytes) override {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) return {WireIo::Kind::moved, static_cast<std::size_t>(sent)};
    if (sent < 0 && would_block(errno)) return {WireIo::Kind::would_block, 0};
    return {WireIo::Kind::failed, 0};
  }
  WireIo read(std::span<char> buffer) override {
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (got > 0) return {WireIo::Kind::moved, static_cast<std::size_t>(got)};
    if (got == 0) return {WireIo::Kind::ended, 0};
    if (would_block(errno)) return {WireIo::Kind::would_block, 0};
    return {WireIo::Kind::failed, 0};
  }

 private:
  int fd_;
};

class PlaintextTransport final : public Transport {
 public:
  explicit PlaintextTransport(Layer& outer) : outer_(outer) {}
  WireIo write(std::string_view bytes) override { return outer_.write_plain(bytes); }
  WireIo read(std::span<char> buffer) override { return outer_.read_plain(buffer); }

 private:
  Layer& outer_;
};

// Writes what the layer has to send; true when some byte left.
ProxyResult<bool> flush(Layer& layer, Transport& transport, ProxyFailure write_failure) {
  bool moved = false;
  while (layer.output() > 0) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(layer.out, &data);
    if (size <= 0 || data == nullptr) break;
    const WireIo io = transport.write(std::string_view(data, static_cast<std::size_t>(size)));
    if (io.kind == WireIo::Kind::would_block) break;
    if (io.kind != WireIo::Kind::moved || io.bytes == 0) return refuse(write_failure);
    Scratch discard;
    std::size_t left = io.bytes;
    while (left > 0) {
      const int chunk = static_cast<int>(std::min(left, discard.bytes.size()));
      if (BIO_read(layer.out, discard.bytes.data(), chunk) != chunk) return refuse(write_failure);
      left -= static_cast<std::size_t>(chunk);
    }
    moved = true;
  }
  return moved;
}

// One layer over one transport: its output first, then, when it wants
// them, records from the transport.
ProxyResult<bool> poll_tls(Layer& layer, Transport& transport, ProxyFailure io_failure) {
  auto advanced = layer.advance();
  if (!advanced) return refuse(advanced.error());
  auto wrote = flush(layer, transport, io_failure);
  if (!wrote) return wrote;
  bool moved = *wrote;
  if (!layer.wants_read()) return moved;
  Scratch buffer;
  const WireIo io = transport.read(buffer.bytes);
  switch (io.kind) {
    case WireIo::Kind::would_block:
      return moved;
    case WireIo::Kind::ended:
      layer.end_input();
      if (auto status = layer.advance(); !status) return refuse(status.error());
      return true;
    case WireIo::Kind::failed:
      return refuse(io_failure);
    case WireIo::Kind::moved:
      break;
  }
  if (auto status = layer.feed(std::string_view(buffer.bytes.data(), io.bytes)); !status) {
    return refuse(status.error());
  }
  // What the layer answers (a handshake reply) leaves in the same round.
  auto answered = flush(layer, transport, io_failure);
  if (!answered) return answered;
  return true;
}

}  // namespace

namespace wire {

ProxyResult<TlsConnection> client_connection(ssl_ctx_st* config, std::string_view server_name) {
  const auto canonical = network_policy::canonical_host(server_name);
  if (!canonical || *canonical != server_name) return refuse(ProxyFailure::request_invalid);
  if (config == nullptr) return refuse(ProxyFailure::inspection_unavailable);
  TlsConnection ssl(SSL_new(config));
  if (!ssl) return refuse(ProxyFailure::inspection_unavailable);
  SSL_set_connect_state(ssl.get());
  const std::string name(server_name);
  std::array<unsigned char, 16> address{};
  const bool literal = inet_pton(AF_INET, name.c_str(), address.data()) == 1 ||
                       inet_pton(AF_INET6, name.c_str(), address.data()) == 1;
  bool named = false;
  if (literal) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str()) == 1;
  } else {
    named = SSL_set_tlsext_host_name(ssl.get(), name.c_str()) == 1 && SSL_set1_host(ssl.get(), name.c_str()) == 1;
    if (named) X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(ssl.get()), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  ERR_clear_error();
  if (!named) return refuse(ProxyFailure::inspection_unavailable);
  return ssl;
}

ProxyResult<TlsConnection> server_connection(ssl_ctx_st* config) {
  if (config == nullptr) return refuse(ProxyFailure::inspection_unavailable);
  TlsConnection ssl(SSL_new(config));
  ERR_clear_error();
  if (!ssl) return refuse(ProxyFailure::inspection_unavailable);
  SSL_set_accept_state(ssl.get());
  return ssl;
}

}  // namespace wire

Wire::Wire(UniqueFd socket) : socket_(std::move(socket)) { layers_.reserve(2); }
Wire::Wire(Wire&&) noexcept = default;
Wire& Wire::operator=(Wire&&) noexcept = default;
Wire::~Wire() = default;

ProxyResult<Wire> Wire::make(UniqueFd socket, TlsConnection layer, std::string_view initial) {
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return refuse(ProxyFailure::transport_unavailable);
  }
  Wire wire(std::move(socket));
  if (layer) {
    if (auto added = wire.add_tls(std::move(layer), initial); !added) return refuse(added.error());
  }
  return wire;
}

ProxyStatus Wire::add_tls(TlsConnection connection, std::string_view initial) {
  if (!connection || layers_.size() >= 2 || writes_ended_) return refuse(ProxyFailure::inspection_unavailable);
  auto layer = std::make_unique<Layer>();
  layer->in = BIO_new(BIO_s_mem());
  layer->out = BIO_new(BIO_s_mem());
  if (layer->in == nullptr || layer->out == nullptr) {
    BIO_free(layer->in);
    BIO_free(layer->out);
    ERR_clear_error();
    return refuse(ProxyFailure::inspection_unavailable);
  }
  // A memory buffer that is empty means "wait for more", not the end.
  BIO_set_mem_eof_return(layer->in, -1);
  BIO_set_mem_eof_return(layer->out, -1);
  SSL_set_bio(connection.get(), layer->in, layer->out);
  SSL_set_mode(connection.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_max_send_fragment(connection.get(), wire::kLayerBuffer);
  layer->server = SSL_is_server(connection.get()) == 1;
  layer->ssl = std::move(connection);
  const bool outer_ended = layers_.empty() ? socket_ended_ : layers_.front()->peer_closed;
  if (outer_ended) layer->end_input();
  if (!initial.empty()) {
    if (auto fed = layer->feed(initial); !fed) return refuse(fed.error());
  }
  layers_.push_back(std::move(layer));
  return {};
}

ProxyResult<bool> Wire::poll_outer() {
  SocketTransport socket(socket_.get());
  Layer& outer = *layers_.front();
  auto moved = poll_tls(outer, socket, ProxyFailure::transport_unavailable);
  if (moved && outer.input_ended) socket_ended_ = true;
  return moved;
}

ProxyResult<bool> Wire::poll_inner() {
  Layer& outer = *layers_.front();
  Layer& inner = *layers_.back();
  if (!outer.ready()) return false;
  PlaintextTransport plaintext(outer);
  // The outer layer's plaintext failing is the transport failing; an outer
  // layer that merely ended its stream ends the inner one's input.
  auto moved = poll_tls(inner, plaintext, ProxyFailure::transport_unavailable);
  if (!moved) return moved;
  if (outer.peer_closed && !inner.input_ended) {
    inner.end_input();
    if (auto status = inner.advance(); !status) return refuse(status.error());
  }
  return moved;
}

ProxyResult<bool> Wire::poll() {
  if (layers_.empty()) return false;
  auto outer = poll_outer();
  if (!outer) return outer;
  bool moved = *outer;
  if (layers_.size() == 2) {
    auto inner = poll_inner();
    if (!inner) return inner;
    if (*inner) {
      moved = true;
      auto again = poll_outer();
      if (!again) return again;
    }
  }
  return moved;
}

WireIo Wire::read(std::span<char> buffer) {
  if (layers_.empty()) {
    if (buffer.empty()) return {WireIo::Kind::would_block, 0};
    return SocketTransport(socket_.get()).read(buffer);
  }
  return layers_.back()->read_plain(buffer);
}

WireIo Wire::write(std::string_view bytes) {
  if (writes_ended_) return {WireIo::Kind::failed, 0};
  if (layers_.empty()) {
    if (bytes.empty()) return {WireIo::Kind::would_block, 0};
    return SocketTransport(socket_.get()).write(bytes);
  }
  return layers_.back()->write_plain(bytes);
}

void Wire::close_notify() {
  if (!layers_.empty()) layers_.back()->notify_close();
  writes_ended_ = true;
}

ProxyResult<bool> Wire::end_writes() {
  close_notify();
  auto polled = poll();
  if (!polled) return refuse(polled.error());
  if (tls_output_pending()) return false;
  if (::shutdown(socket_.get(), SHUT_WR) != 0 && errno != ENOTCONN) return refuse(ProxyFailure::transport_unavailable);
  return true;
}

bool Wire::handshaking() const noexcept {
  for (const auto& layer : layers_) {
    if (!layer->ready() || layer->output() > 0) return true;
  }
  return false;
}

bool Wire::tls_output_pending() const noexcept {
  for (const auto& layer : layers_) {
    if (layer->output() > 0) return true;
  }
  return false;
}

std::size_t Wire::layers() const noexcept { return layers_.size(); }

std::optional<std::string> Wire::client_server_name() const {
  if (layers_.empty() || !layers_.back()->server) return std::nullopt;
  const char* name = SSL_get_servername(layers_.back()->ssl.get(), TLSEXT_NAMETYPE_host_name);
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

void Pending::replace(std::string_view bytes) {
  // Every byte that left was zeroed as it left, so a text sent in full has
  // nothing to wipe (its room included, which only ever held sent bytes);
  // one with bytes still unsent is wiped whole.
  if (!empty()) bytes_.clear();
  bytes_.text().assign(bytes);
  position_ = 0;
}

void Pending::clear() noexcept {
  bytes_.clear();
  position_ = 0;
}

ProxyResult<bool> Pending::send(Wire& wire) {
  if (empty()) return false;
  const WireIo io = wire.write(bytes_.view().substr(position_));
  if (io.kind == WireIo::Kind::would_block) return false;
  if (io.kind != WireIo::Kind::moved || io.bytes == 0) return refuse(ProxyFailure::transport_unavailable);
  secure_wipe(bytes_.text().data() + position_, io.bytes);
  position_ += io.bytes;
  return true;
}

}  // namespace kelto::network_proxy
