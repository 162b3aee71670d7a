#include "runtime/terminal/network_proxy/browser_tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include "kelto_core/secret.hpp"
#include "kelto_core/text.hpp"

namespace kelto::network_proxy::browser_tls {

// ---------------------------------------------------------------- recording

ReadOutcome RecordingReader::read(std::span<char> buffer) {
  if (buffer.empty()) return ReadOutcome::of(0);
  if (record_.size() >= kRecordBound) return ReadOutcome::failure(ReadOutcome::Kind::other, kBoundText);
  const std::size_t room = kRecordBound - record_.size();
  const auto outcome = inner_.read(buffer.first(std::min(buffer.size(), room)));
  if (outcome.kind == ReadOutcome::Kind::bytes && outcome.count > 0) {
    // Grown by hand so that a reallocation never leaves a copy unwiped.
    std::string& text = record_.text();
    if (text.capacity() < text.size() + outcome.count) {
      std::string grown;
      grown.reserve(std::min(kRecordBound, std::max(text.size() + outcome.count, 2 * text.capacity())));
      grown.append(text);
      secure_wipe(text);
      text.swap(grown);
    }
    text.append(buffer.data(), outcome.count);
  }
  return outcome;
}

// ---------------------------------------------------------------- ClientHello

namespace {

// The two extensions read straight from the hello's wire bytes: the library
// hands them over before it has looked inside them, so every length is
// checked here.
class Bytes {
 public:
  Bytes(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  [[nodiscard]] bool empty() const { return size_ == 0; }
  bool u8(std::size_t& out) {
    if (size_ < 1) return false;
    out = data_[0];
    skip(1);
    return true;
  }
  bool u16(std::size_t& out) {
    if (size_ < 2) return false;
    out = (static_cast<std::size_t>(data_[0]) << 8) | data_[1];
    skip(2);
    return true;
  }
  bool take(std::size_t count, std::string_view& out) {
    if (size_ < count) return false;
    out = std::string_view(reinterpret_cast<const char*>(data_), count);
    skip(count);
    return true;
  }
  // The rest as a list that carries its own 16-bit length.
  bool list16(Bytes& out) {
    std::size_t length = 0;
    if (!u16(length) || length != size_) return false;
    out = *this;
    skip(size_);
    return true;
  }

 private:
  void skip(std::size_t count) {
    data_ += count;
    size_ -= count;
  }
  const unsigned char* data_;
  std::size_t size_;
};

// One host_name entry and nothing else, as the library itself insists
// when it serves a name.
bool read_server_name(const unsigned char* data, std::size_t size, std::string& name) {
  Bytes whole(data, size);
  Bytes list(nullptr, 0);
  std::size_t type = 0;
  std::size_t length = 0;
  std::string_view text;
  if (!whole.list16(list) || !list.u8(type) || type != TLSEXT_NAMETYPE_host_name || !list.u16(length) ||
      length == 0 || length > TLSEXT_MAXLEN_host_name || !list.take(length, text) || !list.empty()) {
    return false;
  }
  if (text.find('\0') != std::string_view::npos) return false;
  name.assign(text);
  return true;
}

bool read_protocols(const unsigned char* data, std::size_t size, std::vector<std::string>& protocols) {
  Bytes whole(data, size);
  Bytes list(nullptr, 0);
  if (!whole.list16(list) || list.empty()) return false;
  while (!list.empty()) {
    std::size_t length = 0;
    std::string_view text;
    if (!list.u8(length) || length == 0 || !list.take(length, text)) return false;
    protocols.emplace_back(text);
  }
  return true;
}

}  // namespace

struct ClientHelloAcceptor::Inner {
  SSL_CTX* context = nullptr;
  SSL* connection = nullptr;
  BIO* input = nullptr;
  BIO* output = nullptr;
  ClientHello hello;
  bool called = false;
  bool malformed = false;

  ~Inner() {
    if (connection != nullptr) {
      SSL_free(connection);  // frees both BIOs it was given
    } else {
      BIO_free(input);
      BIO_free(output);
    }
    SSL_CTX_free(context);
  }
};

namespace {

int on_client_hello(SSL* connection, int* alert, void*) {
  auto* inner = static_cast<ClientHelloAcceptor::Inner*>(SSL_get_app_data(connection));
  inner->called = true;
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  if (SSL_client_hello_get0_ext(connection, TLSEXT_TYPE_server_name, &data, &size) == 1) {
    std::string name;
    if (!read_server_name(data, size, name)) inner->malformed = true;
    inner->hello.server_name = std::move(name);
  }
  if (SSL_client_hello_get0_ext(connection, TLSEXT_TYPE_application_layer_protocol_negotiation, &data, &size) ==
      1) {
    std::vector<std::string> protocols;
    if (!read_protocols(data, size, protocols)) inner->malformed = true;
    inner->hello.protocols = std::move(protocols);
  }
  // Pausing keeps the handshake where it is: nothing is ever answered.
  *alert = SSL_AD_HANDSHAKE_FAILURE;
  return SSL_CLIENT_HELLO_RETRY;
}

}  // namespace

ClientHelloAcceptor::ClientHelloAcceptor() : inner_(new Inner) {
  inner_->context = SSL_CTX_new(TLS_server_method());
  // A secure-memory input buffer is cleared when the library frees it.
  inner_->input = BIO_new(BIO_s_secmem());
  inner_->output = BIO_new(BIO_s_mem());
  if (inner_->context == nullptr || inner_->input == nullptr || inner_->output == nullptr) {
    state_ = State::rejected;
    return;
  }
  SSL_CTX_set_client_hello_cb(inner_->context, on_client_hello, nullptr);
  inner_->connection = SSL_new(inner_->context);
  if (inner_->connection == nullptr) {
    state_ = State::rejected;
    return;
  }
  SSL_set_bio(inner_->connection, inner_->input, inner_->output);
  SSL_set_app_data(inner_->connection, inner_);
  SSL_set_accept_state(inner_->connection);
}

ClientHelloAcceptor::~ClientHelloAcceptor() { delete inner_; }

ClientHelloAcceptor::State ClientHelloAcceptor::feed(std::string_view bytes) {
  if (state_ != State::incomplete || bytes.empty()) return state_;
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX) ||
      BIO_write(inner_->input, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size())) {
    return state_ = State::rejected;
  }
  const int result = SSL_do_handshake(inner_->connection);
  const int error = SSL_get_error(inner_->connection, result);
  // Whatever the acceptor wanted to send (an alert) goes nowhere.
  (void)BIO_reset(inner_->output);
  ERR_clear_error();
  if (error == SSL_ERROR_WANT_CLIENT_HELLO_CB && inner_->called) {
    if (inner_->malformed) return state_ = State::rejected;
    hello_ = std::move(inner_->hello);
    return state_ = State::complete;
  }
  if (error == SSL_ERROR_WANT_READ && !inner_->called) return state_;
  return state_ = State::rejected;
}

// ---------------------------------------------------------------- checks

bool server_name_matches(std::string_view host, std::optional<std::string_view> server_name) {
  if (host.empty()) return false;
  std::string_view bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  const std::string literal(bare);
  unsigned char address[16];
  if (inet_pton(AF_INET, literal.c_str(), address) == 1 || inet_pton(AF_INET6, literal.c_str(), address) == 1) {
    return !server_name.has_value();
  }
  if (!server_name) return false;
  std::string_view name = *server_name;
  if (host.ends_with('.') && !name.ends_with('.')) host.remove_suffix(1);
  if (host.size() != name.size()) return false;
  return std::equal(host.begin(), host.end(), name.begin(),
                    [](char a, char b) { return text::ascii_lower(a) == text::ascii_lower(b); });
}

bool hello_confirms(std::string_view host, const ClientHello& hello) {
  if (!hello.protocols) return false;
  for (const std::string& protocol : *hello.protocols) {
    if (protocol == "h2" || protocol == "http/1.1") {
      return server_name_matches(host, hello.server_name ? std::optional<std::string_view>(*hello.server_name)
                                                         : std::nullopt);
    }
  }
  return false;
}

// ---------------------------------------------------------------- confirmation

namespace {

constexpr auto kReadBound = std::chrono::seconds(30);
constexpr int kPauseMs = 2;

// The leftover bytes of the CONNECT head, then the socket.
class LeftoverThenSocket final : public Reader {
 public:
  LeftoverThenSocket(int fd, WipedText leftover) : fd_(fd), leftover_(std::move(leftover)) {}

  ReadOutcome read(std::span<char> buffer) override {
    if (buffer.empty()) return ReadOutcome::of(0);
    if (offset_ < leftover_.size()) {
      const std::size_t count = std::min(buffer.size(), leftover_.size() - offset_);
      std::copy_n(leftover_.view().data() + offset_, count, buffer.data());
      offset_ += count;
      if (offset_ == leftover_.size()) leftover_.clear();
      return ReadOutcome::of(count);
    }
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (got >= 0) return ReadOutcome::of(static_cast<std::size_t>(got));
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadOutcome::failure(ReadOutcome::Kind::would_block);
    if (errno == EINTR) return ReadOutcome::failure(ReadOutcome::Kind::interrupted);
    return ReadOutcome::failure(ReadOutcome::Kind::other, "browser TLS first flight read failed");
  }

 private:
  int fd_;
  WipedText leftover_;
  std::size_t offset_ = 0;
};

// A pause that ends early when the socket is ready.
void pause_for(int fd, short events) {
  pollfd entry{fd, events, 0};
  (void)::poll(&entry, 1, kPauseMs);
}

// Buffer for socket reads, wiped when it goes.
struct Scratch {
  std::array<char, 16384> bytes{};
  ~Scratch() { secure_wipe(bytes.data(), bytes.size()); }
};

}  // namespace

ProxyResult<WipedText> confirm_for_host(int client, std::string_view host, WipedText leftover,
                                        std::optional<Clock::time_point> deadline,
                                        const std::atomic<bool>& stopping, const TunnelCheck& check,
                                        const WithEffect& with_effect) {
  LeftoverThenSocket inner(client, std::move(leftover));
  const auto now = Clock::now();
  if (deadline && *deadline <= now) return refuse(ProxyFailure::source_unavailable);
  if (now > Clock::time_point::max() - kReadBound) return refuse(ProxyFailure::request_invalid);
  const Clock::time_point read_deadline = deadline ? std::min(*deadline, now + kReadBound) : now + kReadBound;

  const auto checks = [&]() -> ProxyStatus {
    if (stopping.load()) return refuse(ProxyFailure::cancelled);
    if (Clock::now() >= read_deadline) return refuse(ProxyFailure::transport_unavailable);
    if (auto checked = check(); !checked) return checked;
    if (stopping.load()) return refuse(ProxyFailure::cancelled);
    if (Clock::now() >= read_deadline) return refuse(ProxyFailure::transport_unavailable);
    return {};
  };

  const int flags = ::fcntl(client, F_GETFL);
  if (flags < 0 || ::fcntl(client, F_SETFL, flags | O_NONBLOCK) != 0) {
    return refuse(ProxyFailure::transport_unavailable);
  }

  std::size_t written = 0;
  while (written < kConnectEstablished.size()) {
    if (auto checked = checks(); !checked) return std::unexpected(checked.error());
    bool blocked = false;
    const auto wrote = with_effect([&]() -> ProxyStatus {
      const std::string_view rest = kConnectEstablished.substr(written);
      const ssize_t sent = ::send(client, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        written += static_cast<std::size_t>(sent);
        return {};
      }
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        blocked = true;
        return {};
      }
      return refuse(ProxyFailure::transport_unavailable);
    });
    if (!wrote) return std::unexpected(wrote.error());
    if (blocked) pause_for(client, POLLOUT);
  }

  RecordingReader recording(inner);
  ClientHelloAcceptor acceptor;
  Scratch scratch;
  while (true) {
    if (auto checked = checks(); !checked) return std::unexpected(checked.error());
    const ReadOutcome outcome = recording.read(scratch.bytes);
    if (auto checked = checks(); !checked) return std::unexpected(checked.error());
    switch (outcome.kind) {
      case ReadOutcome::Kind::would_block:
      case ReadOutcome::Kind::interrupted:
        pause_for(client, POLLIN);
        continue;
      case ReadOutcome::Kind::other:
        return refuse(ProxyFailure::shared_protocol_unconfirmed);
      case ReadOutcome::Kind::bytes:
        break;
    }
    if (outcome.count == 0) return refuse(ProxyFailure::shared_protocol_unconfirmed);
    const auto state = acceptor.feed(std::string_view(scratch.bytes.data(), outcome.count));
    secure_wipe(scratch.bytes.data(), outcome.count);
    if (state == ClientHelloAcceptor::State::rejected) return refuse(ProxyFailure::shared_protocol_unconfirmed);
    if (state == ClientHelloAcceptor::State::complete) {
      if (!hello_confirms(host, acceptor.hello())) return refuse(ProxyFailure::shared_protocol_unconfirmed);
      return recording.take_record();
    }
  }
}

}  // namespace kelto::network_proxy::browser_tls
