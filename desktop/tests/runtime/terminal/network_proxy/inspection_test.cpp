#include "runtime/terminal/network_proxy/inspection.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <csignal>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelto_test_support/test_command_ca.hpp"

namespace kelto::network_proxy::inspection_transport {
namespace {

using network_controls::requests::RequestPolicy;
using test_support::TestCommandNetworkCa;
using test_support::TestRoot;

constexpr std::string_view kHost = "api.test";
constexpr std::string_view kToken = "tok-SECRET/+=";
constexpr std::string_view kHangUp = "<hang up>";

// The peers below write through OpenSSL's socket calls, which raise
// SIGPIPE when the proxy has already closed its end on a refusal.
const bool kNoSigpipe = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

struct TcpPair {
  UniqueFd near;  // the proxy's end
  UniqueFd far;   // the peer's end
};

TcpPair tcp_pair() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  UniqueFd far(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(::connect(far.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  UniqueFd near(::accept(listener.get(), nullptr, nullptr));
  // A peer thread never outlives a broken test by more than this.
  const timeval bound{10, 0};
  ::setsockopt(far.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(far.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  return {std::move(near), std::move(far)};
}

std::string read_all(SSL* ssl) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// The destination: a blocking TLS server that answers one request.
class Origin {
 public:
  // An empty response: the origin only reads, until the proxy goes away.
  Origin(SSL_CTX* context, UniqueFd fd, std::string response) : context_(context) {
    thread_ = std::thread([this, fd = std::move(fd), response = std::move(response)] {
      SSL* ssl = SSL_new(context_);
      SSL_set_fd(ssl, fd.get());
      if (SSL_accept(ssl) == 1) {
        char buffer[4096];
        while (response.empty() || request_.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buffer, sizeof buffer);
          if (n <= 0) break;
          request_.append(buffer, static_cast<std::size_t>(n));
        }
        if (!response.empty()) {
          SSL_write(ssl, response.data(), static_cast<int>(response.size()));
          SSL_shutdown(ssl);
        }
      }
      SSL_free(ssl);
      ERR_clear_error();
    });
  }
  ~Origin() {
    if (thread_.joinable()) thread_.join();
    SSL_CTX_free(context_);
  }
  std::string request() {
    thread_.join();
    return request_;
  }

 private:
  SSL_CTX* context_;
  std::string request_;
  std::thread thread_;
};

// The agent command: reads the CONNECT answer, speaks TLS trusting the
// authority, sends its bytes and reads until the end.
class Command {
 public:
  Command(UniqueFd fd, const std::string& authority_pem, std::optional<std::string> server_name, std::string request) {
    thread_ = std::thread([this, fd = std::move(fd), authority_pem, server_name, request = std::move(request)] {
      char answer[kConnectAnswer.size()];
      std::size_t got = 0;
      while (got < sizeof answer) {
        const ssize_t n = ::recv(fd.get(), answer + got, sizeof answer - got, 0);
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
      }
      answered_ = std::string_view(answer, got) == kConnectAnswer;
      SSL_CTX* context = SSL_CTX_new(TLS_client_method());
      BIO* bio = BIO_new_mem_buf(authority_pem.data(), static_cast<int>(authority_pem.size()));
      X509* root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      X509_STORE_add_cert(SSL_CTX_get_cert_store(context), root);
      X509_free(root);
      BIO_free(bio);
      SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
      SSL* ssl = SSL_new(context);
      SSL_set_fd(ssl, fd.get());
      if (server_name) SSL_set_tlsext_host_name(ssl, server_name->c_str());
      if (SSL_connect(ssl) == 1) {
        // A request ending in kHangUp is sent without it, and then the
        // command closes its side.
        const bool hang_up = request.ends_with(kHangUp);
        const std::string sent = hang_up ? request.substr(0, request.size() - kHangUp.size()) : request;
        SSL_write(ssl, sent.data(), static_cast<int>(sent.size()));
        if (hang_up) SSL_shutdown(ssl);
        received_ = read_all(ssl);
      }
      SSL_free(ssl);
      SSL_CTX_free(context);
      ERR_clear_error();
    });
  }
  ~Command() {
    if (thread_.joinable()) thread_.join();
  }
  std::string received() {
    thread_.join();
    return received_;
  }
  bool answered() {
    if (thread_.joinable()) thread_.join();
    return answered_;
  }

 private:
  std::string received_;
  bool answered_ = false;
  std::thread thread_;
};

RequestPolicy policy(std::vector<std::string> path_prefixes = {}) {
  runtime_control::ManagedNetworkPolicy managed;
  managed.default_decision = runtime_control::NetworkDecision::allow;
  if (!path_prefixes.empty()) {
    runtime_control::NetworkRequestRule rule;
    rule.host = std::string(kHost);
    rule.port = 443;
    rule.methods = {"GET", "POST"};
    rule.path_prefixes = std::move(path_prefixes);
    managed.request_rules.push_back(std::move(rule));
  }
  auto compiled = RequestPolicy::compile(managed);
  EXPECT_TRUE(compiled.has_value());
  return std::move(*compiled);
}

StepContext context_for(int upstream) {
  StepContext context;
  context.upstream_socket = upstream;
  context.upstream_peer_length = sizeof context.upstream_peer;
  ::getpeername(upstream, reinterpret_cast<sockaddr*>(&context.upstream_peer), &context.upstream_peer_length);
  return context;
}

const EffectHold kHold = [](const std::function<ProxyStatus()>& io) { return io(); };

InspectedRequest tunnel(std::string_view leftover = {}) {
  auto request = request::tunnel(std::string(kHost), 443);
  EXPECT_TRUE(request.has_value());
  return {std::move(*request), WipedText(std::string(leftover))};
}

std::string echo_response(std::string_view echoed) {
  const std::string body = "{\"auth\":\"" + std::string(echoed) + "\"}";
  return "HTTP/1.1 200 OK\r\nX-Echo: Bearer " + std::string(echoed) + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Authorities {
  TestRoot origin_root{"Kelto Test Origins"};
  std::shared_ptr<TestCommandNetworkCa> authority = TestCommandNetworkCa::make({{std::string(kHost), 443}});
  network_inspection::SharedCommandInspection inspection = test_support::test_inspection(authority, {&origin_root});
  std::atomic<bool> stopping{false};
};

TEST(InspectionTunnel, TokensInjectedAndTheirReflectionsRedacted) {
  struct Case {
    std::string name;
    std::optional<std::string> inject_error;
    bool end_session = false;
    ProxyFailure expected = ProxyFailure::none;
  };
  const Case cases[] = {
      {"substituted and redacted", std::nullopt},
      {"token out of scope", "command_network_request_denied", false, ProxyFailure::request_denied},
      {"profile revoked", "credential_profile_revoked", false, ProxyFailure::vault_unavailable},
      {"secret store session gone", std::nullopt, true, ProxyFailure::vault_unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Authorities setup;
    setup.authority->script_tokens({{"PLACEHOLDER", std::string(kToken), {}}});
    if (c.inject_error) setup.authority->script_inject_error(*c.inject_error);
    auto [client_near, client_far] = tcp_pair();
    auto [upstream_near, upstream_far] = tcp_pair();
    Origin origin(setup.origin_root.server_context(kHost), std::move(upstream_far),
                  echo_response("tok-SECRET\\/+="));
    Command command(std::move(client_far), setup.authority->certificate_pem(), std::string(kHost),
                    "GET /v1/echo HTTP/1.1\r\nHost: API.test:443\r\nAuthorization: Bearer PLACEHOLDER\r\n\r\n");
    if (c.end_session) setup.authority->end_session();
    const StepContext context = context_for(upstream_near.get());
    auto upstream = Wire::make(std::move(upstream_near));
    ASSERT_TRUE(upstream.has_value());
    const auto result = forward(std::move(client_near), std::move(*upstream), tunnel(), policy({"/v1/"}),
                                setup.inspection.get(), std::nullopt, setup.stopping, context, kHold);
    const std::string received = command.received();
    const std::string seen = origin.request();
    if (c.expected != ProxyFailure::none) {
      EXPECT_EQ(result.error(), c.expected);
      EXPECT_EQ(received, "");
      EXPECT_EQ(seen.find(kToken), std::string::npos);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << failure_code(result.error());
    EXPECT_NE(seen.find("authorization: Bearer tok-SECRET/+=\r\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Connection: close\r\n"), std::string::npos);
    EXPECT_NE(seen.find("accept-encoding: identity\r\n"), std::string::npos);
    EXPECT_EQ(received, echo_response(std::string(14, '*')));
    // The authority judged the CONNECT target, not the inner Host line.
    const auto calls = setup.authority->calls();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].host, kHost);
    EXPECT_EQ(calls[0].port, 443);
    EXPECT_EQ(calls[0].target, "/v1/echo");
  }
}

TEST(InspectionTunnel, ServerNameAndRequestChecks) {
  struct Case {
    std::string name;
    std::optional<std::string> server_name;
    std::string request;
    ProxyFailure expected;
    bool origin_answers = true;
  };
  const std::string get = "GET /v1/a HTTP/1.1\r\nHost: api.test\r\n\r\n";
  const Case cases[] = {
      {"names the host in other letter case", "API.Test", get, ProxyFailure::none},
      {"names no server", std::nullopt, get, ProxyFailure::none},
      {"names a sub-domain", "sub.api.test", get, ProxyFailure::request_invalid},
      {"names another host", "other.test", get, ProxyFailure::request_invalid},
      {"outside the request rules", "api.test", "GET /v2/a HTTP/1.1\r\nHost: api.test\r\n\r\n",
       ProxyFailure::request_denied},
      {"inner host names another destination", "api.test", "GET /v1/a HTTP/1.1\r\nHost: other.test\r\n\r\n",
       ProxyFailure::request_invalid},
      {"closes in the middle of the body", "api.test",
       "POST /v1/a HTTP/1.1\r\nHost: api.test\r\nContent-Length: 10\r\n\r\nabc" + std::string(kHangUp),
       ProxyFailure::request_invalid, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Authorities setup;
    auto [client_near, client_far] = tcp_pair();
    auto [upstream_near, upstream_far] = tcp_pair();
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    Origin origin(setup.origin_root.server_context(kHost), std::move(upstream_far),
                  c.origin_answers ? response : std::string());
    Command command(std::move(client_far), setup.authority->certificate_pem(), c.server_name, c.request);
    const StepContext context = context_for(upstream_near.get());
    auto upstream = Wire::make(std::move(upstream_near));
    ASSERT_TRUE(upstream.has_value());
    const auto result = forward(std::move(client_near), std::move(*upstream), tunnel(), policy({"/v1/"}),
                                setup.inspection.get(), std::nullopt, setup.stopping, context, kHold);
    const std::string received = command.received();
    if (c.expected == ProxyFailure::none) {
      ASSERT_TRUE(result.has_value()) << failure_code(result.error());
      EXPECT_EQ(received, response);  // no token went out: relayed as it came
    } else {
      EXPECT_EQ(result.error(), c.expected) << failure_code(result.error());
      EXPECT_EQ(received, "");
    }
  }
}

TEST(InspectionTunnel, RefusedBeforeAnyRequest) {
  // A destination whose certificate the trust roots do not vouch for.
  {
    Authorities setup;
    TestRoot stranger("Kelto Untrusted");
    auto [client_near, client_far] = tcp_pair();
    auto [upstream_near, upstream_far] = tcp_pair();
    Origin origin(stranger.server_context(kHost), std::move(upstream_far), "HTTP/1.1 200 OK\r\n\r\n");
    Command command(std::move(client_far), setup.authority->certificate_pem(), std::string(kHost),
                    "GET /v1/ HTTP/1.1\r\nHost: api.test\r\n\r\n");
    const StepContext context = context_for(upstream_near.get());
    auto upstream = Wire::make(std::move(upstream_near));
    const auto result = forward(std::move(client_near), std::move(*upstream), tunnel(), policy(),
                                setup.inspection.get(), std::nullopt, setup.stopping, context, kHold);
    EXPECT_EQ(result.error(), ProxyFailure::trust_unavailable);
    EXPECT_EQ(command.received(), "");
  }
  // A tunnel without an inspection set-up: nothing is written, not even
  // the CONNECT answer.
  {
    Authorities setup;
    auto [client_near, client_far] = tcp_pair();
    auto [upstream_near, upstream_far] = tcp_pair();
    const StepContext context = context_for(upstream_near.get());
    auto upstream = Wire::make(std::move(upstream_near));
    const auto result = forward(std::move(client_near), std::move(*upstream), tunnel(), policy(), nullptr,
                                std::nullopt, setup.stopping, context, kHold);
    EXPECT_EQ(result.error(), ProxyFailure::inspection_unavailable);
    char byte = 0;
    EXPECT_EQ(::recv(client_far.get(), &byte, 1, 0), 0);
  }
}

TEST(InspectionTunnel, StalledHandshakeEndsAtTheDeadline) {
  Authorities setup;
  auto [client_near, client_far] = tcp_pair();
  auto [upstream_near, upstream_far] = tcp_pair();
  const StepContext context = context_for(upstream_near.get());
  auto upstream = Wire::make(std::move(upstream_near));
  const auto started = Clock::now();
  // The command reads the CONNECT answer and then never says hello.
  const auto result = forward(std::move(client_near), std::move(*upstream), tunnel(), policy(),
                              setup.inspection.get(), started + std::chrono::milliseconds(300), setup.stopping,
                              context, kHold);
  EXPECT_EQ(result.error(), ProxyFailure::transport_unavailable);
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(300));
  char answer[kConnectAnswer.size() + 1];
  EXPECT_EQ(::recv(client_far.get(), answer, sizeof answer, MSG_WAITALL), static_cast<ssize_t>(kConnectAnswer.size()));
}

// A ClientHello announced as one huge handshake message and sent in full
// records: refused once the first flight passes its bound, without
// waiting for the message to end.
TEST(InspectionTunnel, OversizeFirstFlightIsRefused) {
  Authorities setup;
  auto [client_near, client_far] = tcp_pair();
  auto [upstream_near, upstream_far] = tcp_pair();
  std::string flight;
  const std::size_t records = wire::kMaxFirstFlight / 16384 + 2;
  for (std::size_t i = 0; i < records; ++i) {
    flight += std::string("\x16\x03\x01\x40\x00", 5);
    std::string fragment(16384, '\0');
    if (i == 0) {
      // client_hello, 131,172 bytes long (within the library's own limit)
      fragment[0] = 1;
      fragment[1] = 0x02;
      fragment[2] = 0x00;
      fragment[3] = static_cast<char>(0x64);
      fragment[4] = 0x03;
      fragment[5] = 0x03;
    }
    flight += fragment;
  }
  std::thread command([fd = std::move(client_far), &flight] {
    char answer[kConnectAnswer.size()];
    if (::recv(fd.get(), answer, sizeof answer, MSG_WAITALL) != static_cast<ssize_t>(sizeof answer)) return;
    (void)::send(fd.get(), flight.data(), flight.size(), MSG_NOSIGNAL);
  });
  const StepContext context = context_for(upstream_near.get());
  auto upstream = Wire::make(std::move(upstream_near));
  const auto result = forward(std::move(client_near), std::move(*upstream), tunnel(), policy(),
                              setup.inspection.get(), std::nullopt, setup.stopping, context, kHold);
  command.join();
  EXPECT_EQ(result.error(), ProxyFailure::request_invalid);
}

TEST(InspectionPlain, OneRequestCheckedAndItsResponseRelayed) {
  struct Case {
    std::string name;
    std::string path;
    ProxyFailure expected;
  };
  const Case cases[] = {
      {"allowed", "/v1/x", ProxyFailure::none},
      {"denied", "/v2/x", ProxyFailure::request_denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stopping{false};
    auto [client_near, client_far] = tcp_pair();
    auto [upstream_near, upstream_far] = tcp_pair();
    // Without a length the response runs until the destination closes.
    const std::string response = "HTTP/1.1 200 OK\r\n\r\nall of it";
    std::string seen;
    std::thread origin([fd = std::move(upstream_far), &seen, &response] {
      char buffer[4096];
      while (seen.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) return;
        seen.append(buffer, static_cast<std::size_t>(n));
      }
      (void)::send(fd.get(), response.data(), response.size(), MSG_NOSIGNAL);
    });
    auto parsed =
        request::parse("GET http://api.test:443" + c.path + " HTTP/1.1\r\nHost: api.test:443\r\n\r\n");
    ASSERT_TRUE(parsed.has_value());
    const StepContext context = context_for(upstream_near.get());
    auto upstream = Wire::make(std::move(upstream_near));
    const auto result = forward(std::move(client_near), std::move(*upstream), {std::move(*parsed), {}},
                                policy({"/v1/"}), nullptr, std::nullopt, stopping, context, kHold);
    origin.join();
    std::string received;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(client_far.get(), buffer, sizeof buffer, 0)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
    if (c.expected == ProxyFailure::none) {
      ASSERT_TRUE(result.has_value()) << failure_code(result.error());
      EXPECT_EQ(received, response);
      EXPECT_EQ(seen.rfind("GET " + c.path + " HTTP/1.1\r\n", 0), 0U) << seen;
    } else {
      EXPECT_EQ(result.error(), c.expected);
      EXPECT_EQ(received, "");
      EXPECT_EQ(seen, "");
    }
  }
}

TEST(InspectionGuard, ChecksInOrder) {
  Authorities setup;
  auto [near, far] = tcp_pair();
  StepContext context = context_for(near.get());
  const auto past = Clock::now() - std::chrono::seconds(1);
  EXPECT_TRUE(checked_guard(std::nullopt, setup.stopping, context, setup.inspection.get()).has_value());
  EXPECT_EQ(checked_guard(past, setup.stopping, context, nullptr).error(), ProxyFailure::transport_unavailable);
  context.guard = [] { return ProxyStatus(refuse(ProxyFailure::destination_denied)); };
  EXPECT_EQ(checked_guard(std::nullopt, setup.stopping, context, nullptr).error(), ProxyFailure::destination_denied);
  context.guard = nullptr;
  reinterpret_cast<sockaddr_in&>(context.upstream_peer).sin_port ^= 1;
  EXPECT_EQ(checked_guard(std::nullopt, setup.stopping, context, nullptr).error(),
            ProxyFailure::destination_changed);
  reinterpret_cast<sockaddr_in&>(context.upstream_peer).sin_port ^= 1;
  setup.authority->retire();
  EXPECT_EQ(checked_guard(std::nullopt, setup.stopping, context, setup.inspection.get()).error(),
            ProxyFailure::vault_unavailable);
  setup.stopping = true;
  EXPECT_EQ(checked_guard(past, setup.stopping, context, nullptr).error(), ProxyFailure::cancelled);
  // A deadline that has already passed when forwarding starts.
  setup.stopping = false;
  auto upstream = Wire::make(std::move(near));
  EXPECT_EQ(forward(UniqueFd(::dup(far.get())), std::move(*upstream), tunnel(), policy(), setup.inspection.get(), past,
                    setup.stopping, context, kHold)
                .error(),
            ProxyFailure::source_unavailable);
}

}  // namespace
}  // namespace kelto::network_proxy::inspection_transport
