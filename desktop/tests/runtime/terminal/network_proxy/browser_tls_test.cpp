// A browser tunnel's first flight: the ClientHello of a real TLS client,
// carried over a loopback connection, must offer HTTP to the host the
// browser's CONNECT named before a byte is relayed.
#include "runtime/terminal/network_proxy/browser_tls.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelto_core/unique_fd.hpp"

namespace kelto::network_proxy::browser_tls {
namespace {

using namespace std::chrono_literals;

// The first flight a real TLS client sends: a client on memory buffers that
// stops where it would wait for the server.
std::string client_first_flight(const std::vector<std::string>& protocols, std::optional<std::string> server_name) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* connection = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(connection, in, out);
  if (!protocols.empty()) {
    std::string wire;
    for (const auto& protocol : protocols) {
      wire.push_back(static_cast<char>(protocol.size()));
      wire += protocol;
    }
    SSL_set_alpn_protos(connection, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  if (server_name) SSL_set_tlsext_host_name(connection, server_name->c_str());
  SSL_set_connect_state(connection);
  (void)SSL_do_handshake(connection);
  std::string flight(static_cast<std::size_t>(BIO_pending(out)), '\0');
  BIO_read(out, flight.data(), static_cast<int>(flight.size()));
  SSL_free(connection);
  SSL_CTX_free(context);
  return flight;
}

// A loopback connection: the browser's end and the proxy's accepted end.
struct Loopback {
  UniqueFd browser;
  UniqueFd proxy;

  Loopback() {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener.get(), 1), 0);
    EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    browser = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(::connect(browser.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    proxy = UniqueFd(::accept(listener.get(), nullptr, nullptr));
  }
};

// The browser: reads the CONNECT answer, then sends its first flight in
// pieces, and, when asked, ends its side of the stream.
class Browser {
 public:
  Browser(int fd, std::string flight, std::size_t piece = 512, bool end_after = false) {
    thread_ = std::thread([this, fd, flight = std::move(flight), piece, end_after] {
      std::string answer(kConnectEstablished.size(), '\0');
      std::size_t got = 0;
      while (got < answer.size()) {
        const ssize_t n = ::recv(fd, answer.data() + got, answer.size() - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      answer.resize(got);
      answer_ = answer;
      for (std::size_t at = 0; at < flight.size(); at += piece) {
        if (::send(fd, flight.data() + at, std::min(piece, flight.size() - at), MSG_NOSIGNAL) < 0) break;
      }
      if (end_after) ::shutdown(fd, SHUT_WR);
    });
  }
  ~Browser() { join(); }
  std::string answer() {
    join();
    return answer_;
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::string answer_;
  std::thread thread_;
};

WithEffect always_effective() {
  return [](const std::function<ProxyStatus()>& step) { return step(); };
}

struct Confirmation {
  std::atomic<bool> stopping{false};
  TunnelCheck check = [] { return ProxyStatus{}; };
  WithEffect with_effect = always_effective();
  std::optional<Clock::time_point> deadline;

  ProxyResult<WipedText> run(int fd, std::string_view host, std::string leftover = {}) {
    return confirm_for_host(fd, host, WipedText(std::move(leftover)), deadline, stopping, check, with_effect);
  }
};

struct HelloCase {
  const char* name;
  std::vector<std::string> protocols;
  std::optional<std::string> server_name;
  std::string host;
  bool confirmed;
};

TEST(BrowserFirstFlight, OffersHttpToTheConnectHost) {
  const std::vector<HelloCase> cases = {
      {"no protocol list", {}, "example.com", "example.com", false},
      {"only other protocols", {"spdy/3.1", "acme-tls/1"}, "example.com", "example.com", false},
      {"http/1.1, name upper case, host with trailing dot", {"http/1.1"}, "EXAMPLE.COM", "example.com.", true},
      {"h2", {"h2"}, "example.com", "example.com", true},
      {"first HTTP entry decides after another", {"acme-tls/1", "h2", "http/1.1"}, "example.com", "example.com",
       true},
      {"another name", {"h2"}, "example.org", "example.com", false},
      {"a name for a longer host", {"h2"}, "example.co", "example.com", false},
      {"no name for a domain", {"h2"}, std::nullopt, "example.com", false},
      {"bracketed IPv6 without a name", {"h2"}, std::nullopt, "[2001:db8::1]", true},
      {"bracketed IPv6 with a name", {"h2"}, "example.com", "[2001:db8::1]", false},
      {"IPv4 without a name", {"http/1.1"}, std::nullopt, "192.0.2.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback pair;
    const std::string flight = client_first_flight(c.protocols, c.server_name);
    ASSERT_FALSE(flight.empty());
    Browser browser(pair.browser.get(), flight);
    Confirmation confirmation;
    const auto record = confirmation.run(pair.proxy.get(), c.host);
    EXPECT_EQ(browser.answer(), kConnectEstablished);
    if (c.confirmed) {
      ASSERT_TRUE(record.has_value());
      EXPECT_EQ(record->view(), flight);
    } else {
      ASSERT_FALSE(record.has_value());
      EXPECT_EQ(record.error(), ProxyFailure::shared_protocol_unconfirmed);
    }
  }
}

TEST(BrowserFirstFlight, RecordStartsWithTheConnectHeadsLeftoverBytes) {
  Loopback pair;
  const std::string flight = client_first_flight({"h2"}, "example.com");
  const std::string leftover = flight.substr(0, 11);
  Browser browser(pair.browser.get(), flight.substr(11), 7);
  Confirmation confirmation;
  const auto record = confirmation.run(pair.proxy.get(), "example.com", leftover);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->view(), flight);
}

TEST(BrowserFirstFlight, RefusesWhatIsNotAWholeHello) {
  const std::string hello = client_first_flight({"h2"}, "example.com");
  // A hello announced longer than the record bound (yet within what the
  // library itself would wait for), sent in full records past the bound
  // but short of its announced end: only the bound can end the wait.
  std::string oversize;
  const std::size_t body = kRecordBound + 200;
  std::string handshake = {'\x01', static_cast<char>(body >> 16), static_cast<char>((body >> 8) & 0xff),
                           static_cast<char>(body & 0xff)};
  handshake.append(body - 100, '\x42');
  for (std::size_t at = 0; at < handshake.size(); at += 16384) {
    const std::size_t size = std::min<std::size_t>(16384, handshake.size() - at);
    oversize += {'\x16', '\x03', '\x01', static_cast<char>(size >> 8), static_cast<char>(size & 0xff)};
    oversize.append(handshake, at, size);
  }
  const struct {
    const char* name;
    std::string bytes;
    bool end_after;
  } cases[] = {
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", false},
      {"end of stream inside the hello", hello.substr(0, hello.size() / 2), true},
      {"first flight over the bound", oversize, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback pair;
    Browser browser(pair.browser.get(), c.bytes, 16384, c.end_after);
    Confirmation confirmation;
    confirmation.deadline = Clock::now() + 5s;
    const auto record = confirmation.run(pair.proxy.get(), "example.com");
    pair.proxy.reset();  // a browser still writing sees the end
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error(), ProxyFailure::shared_protocol_unconfirmed);
  }
}

TEST(BrowserFirstFlight, StepsStopOnTheirChecksBeforeAnyAnswer) {
  struct Case {
    const char* name;
    std::function<void(Confirmation&)> arrange;
    ProxyFailure expected;
  };
  const std::vector<Case> cases = {
      {"stopping", [](Confirmation& c) { c.stopping = true; }, ProxyFailure::cancelled},
      {"deadline passed", [](Confirmation& c) { c.deadline = Clock::now() - 1ms; }, ProxyFailure::source_unavailable},
      {"tunnel check refuses",
       [](Confirmation& c) { c.check = [] { return ProxyStatus(refuse(ProxyFailure::destination_denied)); }; },
       ProxyFailure::destination_denied},
      {"effect refused",
       [](Confirmation& c) {
         c.with_effect = [](const std::function<ProxyStatus()>&) {
           return ProxyStatus(refuse(ProxyFailure::source_unavailable));
         };
       },
       ProxyFailure::source_unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback pair;
    Confirmation confirmation;
    c.arrange(confirmation);
    const auto record = confirmation.run(pair.proxy.get(), "example.com");
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error(), c.expected);
    pair.proxy.reset();
    char byte = 0;
    EXPECT_EQ(::recv(pair.browser.get(), &byte, 1, 0), 0) << "nothing was answered";
  }
}

TEST(BrowserFirstFlight, AStalledHelloEndsAtTheDeadline) {
  Loopback pair;
  const std::string flight = client_first_flight({"h2"}, "example.com");
  Browser browser(pair.browser.get(), flight.substr(0, 20));
  Confirmation confirmation;
  confirmation.deadline = Clock::now() + 150ms;
  const auto started = Clock::now();
  const auto record = confirmation.run(pair.proxy.get(), "example.com");
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error(), ProxyFailure::transport_unavailable);
  EXPECT_LT(Clock::now() - started, 5s);
}

// A reader that never runs dry.
class Endless final : public Reader {
 public:
  ReadOutcome read(std::span<char> buffer) override {
    std::ranges::fill(buffer, 'x');
    return ReadOutcome::of(buffer.size());
  }
};

TEST(RecordingReader, KeepsWhatItHandsOutUpToItsBound) {
  Endless endless;
  RecordingReader reader(endless);
  std::array<char, 5000> buffer{};
  EXPECT_EQ(reader.read(std::span<char>(buffer.data(), 0)).count, 0u);
  std::size_t total = 0;
  ReadOutcome outcome;
  while ((outcome = reader.read(buffer)).kind == ReadOutcome::Kind::bytes) total += outcome.count;
  EXPECT_EQ(total, kRecordBound);
  EXPECT_EQ(reader.record().size(), kRecordBound);
  EXPECT_EQ(outcome.kind, ReadOutcome::Kind::other);
  EXPECT_EQ(outcome.text, RecordingReader::kBoundText);
}

TEST(ServerName, MatchesItsHost) {
  const struct {
    std::string_view host;
    std::optional<std::string_view> name;
    bool matches;
  } cases[] = {
      {"", std::nullopt, false},
      {"", "", false},
      {"Example.COM", "example.com", true},
      {"example.com.", "example.com", true},
      {"example.com.", "example.com.", true},
      {"example.com", "example.com.", false},
      {"example.com..", "example.com", false},
      {"[::1]", std::nullopt, true},
      {"::1", std::nullopt, true},
      {"[[::1]]", std::nullopt, false},
      {"127.0.0.1", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_name_matches(c.host, c.name), c.matches) << c.host << " / " << c.name.value_or("(none)");
  }
}

}  // namespace
}  // namespace kelto::network_proxy::browser_tls
