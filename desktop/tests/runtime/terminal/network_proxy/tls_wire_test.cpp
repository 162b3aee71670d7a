#include "runtime/terminal/network_proxy/tls_wire.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "kelto_test_support/test_command_ca.hpp"
#include "runtime/terminal/child_ca/child_ca.hpp"

namespace kelto::network_proxy {
namespace {

using test_support::TestRoot;

const bool kNoSigpipe = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

struct Pair {
  UniqueFd near;
  UniqueFd far;
};

Pair socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const timeval bound{10, 0};
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

child_ca::SharedClientConfig trusting(const TestRoot& root) {
  auto config = child_ca::client_config({root.certificate_der()});
  EXPECT_TRUE(config.has_value());
  return *config;
}

// Polls until the handshakes are done, or a failure, or ten seconds.
ProxyStatus settle(Wire& wire) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (wire.handshaking()) {
    auto polled = wire.poll();
    if (!polled) return refuse(polled.error());
    if (std::chrono::steady_clock::now() > until) return refuse(ProxyFailure::transport_unavailable);
    if (!*polled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

std::string exchange(Wire& wire, std::string_view message) {
  Pending out;
  out.replace(message);
  std::string answer;
  char buffer[256];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (!wire.poll() || !out.send(wire)) return "failed";
    const WireIo io = wire.read(buffer);
    if (io.moved()) answer.append(buffer, io.bytes);
    if (io.kind == WireIo::Kind::ended) return answer;
    if (io.kind == WireIo::Kind::failed) return answer + "<failed>";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return "timed out";
}

// A peer that speaks TLS as a server on `fd`, and, when `inner` is given,
// a second TLS server inside the first; it answers one message with
// "pong:" and the message, then closes properly.
std::thread tls_peer(UniqueFd fd, SSL_CTX* outer, SSL_CTX* inner) {
  return std::thread([fd = std::move(fd), outer, inner] {
    SSL* first = SSL_new(outer);
    SSL_set_fd(first, fd.get());
    SSL* talk = first;
    SSL* second = nullptr;
    if (SSL_accept(first) == 1 && inner != nullptr) {
      second = SSL_new(inner);
      BIO* carrier = BIO_new(BIO_f_ssl());
      BIO_set_ssl(carrier, first, BIO_NOCLOSE);
      SSL_set_bio(second, carrier, carrier);
      talk = SSL_accept(second) == 1 ? second : nullptr;
    }
    char buffer[256];
    const int n = talk != nullptr ? SSL_read(talk, buffer, sizeof buffer) : 0;
    if (n > 0) {
      const std::string answer = "pong:" + std::string(buffer, static_cast<std::size_t>(n));
      SSL_write(talk, answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(talk);
      if (talk == second) SSL_shutdown(first);
    }
    SSL_free(second);
    SSL_free(first);
    SSL_CTX_free(outer);
    SSL_CTX_free(inner);
    ERR_clear_error();
  });
}

TEST(TlsWire, TwoStackedLayers) {
  // TLS to the destination inside TLS to an upstream proxy.
  TestRoot roots;
  const auto config = trusting(roots);
  auto [near, far] = socket_pair();
  std::thread peer = tls_peer(std::move(far), roots.server_context("proxy.test"), roots.server_context("api.test"));
  auto outer = wire::client_connection(config->context(), "proxy.test");
  ASSERT_TRUE(outer.has_value());
  auto made = Wire::make(std::move(near), std::move(*outer));
  ASSERT_TRUE(made.has_value());
  Wire& wire = *made;
  ASSERT_TRUE(settle(wire).has_value());
  auto inner = wire::client_connection(config->context(), "api.test");
  ASSERT_TRUE(inner.has_value());
  ASSERT_TRUE(wire.add_tls(std::move(*inner)).has_value());
  EXPECT_EQ(wire.layers(), 2U);
  ASSERT_TRUE(settle(wire).has_value());
  EXPECT_EQ(exchange(wire, "ping"), "pong:ping");
  peer.join();
  // No third layer.
  auto third = wire::client_connection(config->context(), "api.test");
  EXPECT_EQ(wire.add_tls(std::move(*third)).error(), ProxyFailure::inspection_unavailable);
}

TEST(TlsWire, DestinationVerification) {
  struct Case {
    std::string certificate_for;
    std::string connect_as;
    bool trusted_root;
    ProxyFailure expected;  // none: the exchange works
  };
  const Case cases[] = {
      {"api.test", "api.test", true, ProxyFailure::none},
      {"127.0.0.1", "127.0.0.1", true, ProxyFailure::none},
      {"api.test", "other.test", true, ProxyFailure::trust_unavailable},
      {"other.test", "127.0.0.1", true, ProxyFailure::trust_unavailable},
      {"api.test", "api.test", false, ProxyFailure::trust_unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certificate_for + " as " + c.connect_as);
    TestRoot issuer;
    TestRoot other;
    const auto config = trusting(c.trusted_root ? issuer : other);
    auto [near, far] = socket_pair();
    std::thread peer = tls_peer(std::move(far), issuer.server_context(c.certificate_for), nullptr);
    auto layer = wire::client_connection(config->context(), c.connect_as);
    ASSERT_TRUE(layer.has_value());
    auto made = Wire::make(std::move(near), std::move(*layer));
    ASSERT_TRUE(made.has_value());
    const auto settled = settle(*made);
    if (c.expected == ProxyFailure::none) {
      ASSERT_TRUE(settled.has_value()) << failure_code(settled.error());
      EXPECT_EQ(exchange(*made, "ping"), "pong:ping");
    } else {
      EXPECT_EQ(settled.error(), c.expected);
    }
    made = refuse(ProxyFailure::none);  // closes the socket so the peer ends
    peer.join();
  }
  // Names that are not canonical hosts never reach the library.
  TestRoot root;
  for (std::string_view name : {"", "API.test", "a..b", "[::1]", "host/x"}) {
    EXPECT_EQ(wire::client_connection(trusting(root)->context(), name).error(), ProxyFailure::request_invalid) << name;
  }
}

TEST(TlsWire, PeerWithoutCloseNotificationIsAFailureNotAnEnd) {
  TestRoot root;
  const auto config = trusting(root);
  auto [near, far] = socket_pair();
  std::thread peer([fd = std::move(far), context = root.server_context("api.test")]() mutable {
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd.get());
    if (SSL_accept(ssl) == 1) SSL_write(ssl, "partial", 7);
    SSL_free(ssl);  // no close notification
    fd.reset();
    SSL_CTX_free(context);
    ERR_clear_error();
  });
  auto layer = wire::client_connection(config->context(), "api.test");
  auto made = Wire::make(std::move(near), std::move(*layer));
  ASSERT_TRUE(settle(*made).has_value());
  peer.join();
  EXPECT_EQ(exchange(*made, ""), "partial<failed>");
}

TEST(TlsWire, PlainWireAndPending) {
  auto [near, far] = socket_pair();
  auto made = Wire::make(std::move(near));
  ASSERT_TRUE(made.has_value());
  EXPECT_FALSE(made->handshaking());
  EXPECT_FALSE(*made->poll());
  Pending pending;
  EXPECT_FALSE(*pending.send(*made));  // nothing pending: no progress
  pending.replace("hello");
  EXPECT_TRUE(*pending.send(*made));
  EXPECT_TRUE(pending.empty());
  char buffer[16];
  EXPECT_EQ(::recv(far.get(), buffer, sizeof buffer, 0), 5);
  EXPECT_EQ(made->read(buffer).kind, WireIo::Kind::would_block);
  EXPECT_TRUE(*made->end_writes());
  EXPECT_EQ(::recv(far.get(), buffer, sizeof buffer, 0), 0);
  far.reset();
  pending.replace("late");
  EXPECT_EQ(pending.send(*made).error(), ProxyFailure::transport_unavailable);
  EXPECT_EQ(made->read(buffer).kind, WireIo::Kind::ended);
}

}  // namespace
}  // namespace kelto::network_proxy
