#include "runtime/terminal/network_proxy/upstream.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace kelto::network_proxy {
namespace {

using namespace std::chrono_literals;

std::string code_of(ProxyFailure failure) { return std::string(failure_code(failure)); }

template <class T>
std::string outcome(const ProxyResult<T>& result) {
  if (!result) return code_of(result.error());
  if constexpr (std::is_same_v<T, bool>) return *result ? "true" : "false";
  return "ok";
}

IpAddress ip(std::string_view text) { return network_policy::parse_address(text).value_or(IpAddress{}); }

UpstreamServices open_services() {
  UpstreamServices services;
  services.resolve = [](std::string_view, PinDeadline) -> ProxyResult<std::vector<IpAddress>> {
    return refuse(ProxyFailure::resolution_unavailable);
  };
  services.guard = [] { return ProxyFailure::none; };
  services.hold = []() -> ProxyResult<EffectHold> { return EffectHold(0); };
  return services;
}

TEST(UpstreamResponse, ConnectResponseHeads) {
  const std::string oversize = "HTTP/1.1 200 OK\r\nX: " + std::string(32760, 'a') + "\r\n\r\n";
  const struct {
    const char* name;
    std::string head;
    const char* outcome;
  } rows[] = {
      {"established", "HTTP/1.1 200 Connection established\r\n\r\n", "true"},
      {"HTTP/1.0, empty reason, headers", "HTTP/1.0 200 \r\nVia: x\r\nContent-Length:  0 \r\n\r\n", "true"},
      {"reason with spaces and a tab-free value", "HTTP/1.1 200 A B C\r\nX-Y: a\tb\r\n\r\n", "true"},
      {"bad gateway", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 12\r\n\r\n", "false"},
      {"unavailable", "HTTP/1.1 503 x\r\n\r\n", "false"},
      {"gateway timeout", "HTTP/1.1 504 x\r\n\r\n", "false"},
      {"authentication wanted", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "command_network_proxy_unavailable"},
      {"informational", "HTTP/1.1 100 Continue\r\n\r\n", "command_network_proxy_unavailable"},
      {"switching protocols", "HTTP/1.1 101 Switching\r\n\r\n", "command_network_proxy_unavailable"},
      {"other success", "HTTP/1.1 204 No Content\r\n\r\n", "command_network_proxy_unavailable"},
      {"no reason part", "HTTP/1.1 200\r\n\r\n", "command_network_proxy_unavailable"},
      {"other version", "HTTP/2 200 OK\r\n\r\n", "command_network_proxy_unavailable"},
      {"lower-case version", "http/1.1 200 OK\r\n\r\n", "command_network_proxy_unavailable"},
      {"control byte in the reason", "HTTP/1.1 200 O\x01K\r\n\r\n", "command_network_proxy_unavailable"},
      {"proxy-authenticate on 200", "HTTP/1.1 200 OK\r\nProxy-Authenticate: Basic\r\n\r\n",
       "command_network_proxy_unavailable"},
      {"upgrade", "HTTP/1.1 200 OK\r\nUPGRADE: h2c\r\n\r\n", "command_network_proxy_unavailable"},
      {"transfer-encoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "command_network_proxy_unavailable"},
      {"body on 200", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "command_network_proxy_unavailable"},
      {"zero written twice", "HTTP/1.1 200 OK\r\nContent-Length: 00\r\n\r\n", "command_network_proxy_unavailable"},
      {"two lengths", "HTTP/1.1 502 x\r\nContent-Length: 0\r\ncontent-length: 0\r\n\r\n",
       "command_network_proxy_unavailable"},
      {"length not a number", "HTTP/1.1 502 x\r\nContent-Length: +1\r\n\r\n", "command_network_proxy_unavailable"},
      {"length past 64 bits", "HTTP/1.1 502 x\r\nContent-Length: 18446744073709551616\r\n\r\n",
       "command_network_proxy_unavailable"},
      {"header without colon", "HTTP/1.1 200 OK\r\nVia x\r\n\r\n", "command_network_proxy_unavailable"},
      {"empty header name", "HTTP/1.1 200 OK\r\n: x\r\n\r\n", "command_network_proxy_unavailable"},
      {"folded header", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", "command_network_proxy_unavailable"},
      {"DEL in a value", "HTTP/1.1 200 OK\r\nA: b\x7f\r\n\r\n", "command_network_proxy_unavailable"},
      {"bare line feed in a value", "HTTP/1.1 200 OK\r\nA: b\nc\r\n\r\n", "command_network_proxy_unavailable"},
      {"not UTF-8", "HTTP/1.1 200 OK\r\nA: \xff\r\n\r\n", "command_network_proxy_unavailable"},
      {"head over 32 KiB", oversize, "command_network_proxy_unavailable"},
  };
  for (const auto& row : rows) EXPECT_EQ(outcome(upstream::connect_response(row.head)), row.outcome) << row.name;
}

TEST(UpstreamResponse, DestinationUrls) {
  auto tunnel = request::tunnel("example.com", 80);
  ASSERT_TRUE(tunnel);
  auto plain = request::parse("GET http://[2001:db8::1]:8080/a?b HTTP/1.1\r\nHost: [2001:db8::1]:8080\r\n\r\n");
  ASSERT_TRUE(plain) << code_of(plain.error());
  // A tunnel is routed as HTTPS whatever its port.
  EXPECT_EQ(upstream::destination_url(*tunnel, "example.com", 80), "https://example.com:80/");
  EXPECT_EQ(upstream::destination_url(*plain, "2001:db8::1", 8080), "http://[2001:db8::1]:8080/a?b");
}

// ---- Handshakes against scripted proxies on the loopback -----------------

// One step of a scripted proxy: read `read` bytes (or a whole head when
// `head`), then write `reply`.
struct Step {
  std::size_t read = 0;
  bool head = false;
  std::string reply;
};

// A one-connection proxy that follows a script and records what it read.
class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::vector<Step> script) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, script = std::move(script)] { serve(script); });
  }
  ~ScriptedProxy() {
    thread_.join();
  }

  // A wire to the proxy, as the upstream connection has it after connecting.
  Wire connect() {
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    EXPECT_EQ(::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto wire = Wire::make(std::move(socket));
    EXPECT_TRUE(wire);
    return std::move(*wire);
  }

  std::string received;

 private:
  void serve(const std::vector<Step>& script) {
    UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) return;
    for (const Step& step : script) {
      std::string got;
      char byte = 0;
      while (step.head ? !got.ends_with("\r\n\r\n") : got.size() < step.read) {
        if (::read(peer.get(), &byte, 1) != 1) return;
        got.push_back(byte);
      }
      received += got;
      if (!step.reply.empty() && ::write(peer.get(), step.reply.data(), step.reply.size()) < 0) return;
    }
    // Stays open until the client has gone, so its end is not a failure.
    while (::read(peer.get(), &byte_, 1) > 0) {
    }
  }

  UniqueFd listener_;
  std::uint16_t port_ = 0;
  char byte_ = 0;
  std::thread thread_;
};

std::string read_rest(Wire& wire, std::size_t want) {
  std::string out;
  char buffer[256];
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
    (void)wire.poll();
    WireIo io = wire.read(std::span<char>(buffer, std::min(sizeof buffer, want - out.size())));
    if (io.moved()) {
      out.append(buffer, io.bytes);
    } else if (io.kind != WireIo::Kind::would_block) {
      break;
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  return out;
}

TEST(UpstreamHandshake, HttpConnect) {
  const std::string huge = "HTTP/1.1 200 OK\r\n" + std::string(33000, 'a');
  const struct {
    const char* name;
    const char* address;
    std::string reply;
    const char* outcome;
    const char* request;
  } rows[] = {
      {"established, the destination's bytes stay in the wire", "192.0.2.1",
       "HTTP/1.1 200 Connection established\r\n\r\nfirst bytes", "true",
       "CONNECT 192.0.2.1:443 HTTP/1.1\r\nHost: 192.0.2.1:443\r\n\r\n"},
      {"IPv6 address in brackets", "2001:db8::1", "HTTP/1.1 200 OK\r\n\r\n", "true",
       "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n"},
      {"proxy could not reach it", "192.0.2.1", "HTTP/1.1 502 Bad Gateway\r\n\r\n", "false", nullptr},
      {"credentials wanted", "192.0.2.1",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "command_network_proxy_unavailable", nullptr},
      {"interim response", "192.0.2.1", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
       "command_network_proxy_unavailable", nullptr},
      {"head over 32 KiB", "192.0.2.1", huge, "command_network_proxy_unavailable", nullptr},
  };
  for (const auto& row : rows) {
    std::atomic<bool> cancel{false};
    std::string received;
    {
      ScriptedProxy proxy({{.read = 0, .head = true, .reply = row.reply}});
      Wire wire = proxy.connect();
      auto result = upstream::http_connect(wire, ip(row.address), 443, std::chrono::steady_clock::now() + 5s, cancel,
                                           open_services());
      EXPECT_EQ(outcome(result), row.outcome) << row.name;
      // Nothing past the head was taken off the wire.
      if (std::string_view(row.reply).ends_with("first bytes")) {
        EXPECT_EQ(read_rest(wire, 11), "first bytes");
      }
      ::shutdown(wire.socket(), SHUT_RDWR);
      received = proxy.received;
    }
    if (row.request != nullptr) {
      EXPECT_EQ(received, row.request) << row.name;
    }
  }
}

TEST(UpstreamHandshake, ProxyClosingMidHeadFails) {
  std::atomic<bool> cancel{false};
  std::optional<ProxyResult<bool>> result;
  {
    // A script that answers part of a head and then ends the connection.
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size);
    std::thread server([&] {
      UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      std::string got;
      char byte = 0;
      while (!got.ends_with("\r\n\r\n") && ::read(peer.get(), &byte, 1) == 1) got.push_back(byte);
      (void)::write(peer.get(), "HTTP/1.1 200 OK\r\n", 17);
    });
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto wire = Wire::make(std::move(socket));
    ASSERT_TRUE(wire);
    result = upstream::http_connect(*wire, ip("192.0.2.1"), 443, std::chrono::steady_clock::now() + 5s, cancel,
                                    open_services());
    server.join();
  }
  EXPECT_EQ(outcome(*result), "command_network_proxy_unavailable");
}

TEST(UpstreamHandshake, ChecksComeBeforeEveryPass) {
  const struct {
    const char* name;
    bool cancelled;
    ProxyFailure guard;
    std::optional<ProxyFailure> hold;
    int deadline_ms;
    const char* outcome;
  } rows[] = {
      {"cancelled", true, ProxyFailure::none, std::nullopt, 5000, "command_network_cancelled"},
      {"deadline reached", false, ProxyFailure::none, std::nullopt, 0, "command_network_transport_unavailable"},
      {"connection no longer the command's", false, ProxyFailure::source_unavailable, std::nullopt, 5000,
       "command_network_source_unavailable"},
      {"effect not available", false, ProxyFailure::none, ProxyFailure::cancelled, 5000, "command_network_cancelled"},
  };
  for (const auto& row : rows) {
    ScriptedProxy proxy({});
    Wire wire = proxy.connect();
    std::atomic<bool> cancel{row.cancelled};
    UpstreamServices services = open_services();
    services.guard = [&] { return row.guard; };
    if (row.hold) services.hold = [&]() -> ProxyResult<EffectHold> { return refuse(*row.hold); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(row.deadline_ms);
    EXPECT_EQ(outcome(upstream::http_connect(wire, ip("192.0.2.1"), 443, deadline, cancel, services)), row.outcome)
        << row.name;
    EXPECT_EQ(outcome(upstream::socks_connect(wire, ip("192.0.2.1"), 443, deadline, cancel, services)), row.outcome)
        << row.name;
    ::shutdown(wire.socket(), SHUT_RDWR);
  }
}

TEST(UpstreamHandshake, Socks5Connect) {
  using namespace std::string_literals;
  const std::string greeting = "\x05\x01\x00"s;
  const std::string ask_v4 = "\x05\x01\x00\x01\xc0\x00\x02\x01\x01\xbb"s;
  const std::string ask_v6 = "\x05\x01\x00\x04\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x01\xbb"s;
  const struct {
    const char* name;
    const char* address;
    std::string method_reply;
    std::string reply;
    const char* outcome;
    std::string sent;
  } rows[] = {
      {"IPv4, bound IPv4", "192.0.2.1", "\x05\x00"s, "\x05\x00\x00\x01\x01\x02\x03\x04\x00\x50" "after"s, "true",
       greeting + ask_v4},
      {"IPv6, bound IPv6", "2001:db8::1", "\x05\x00"s, "\x05\x00\x00\x04"s + std::string(18, '\x01') + "after",
       "true", greeting + ask_v6},
      {"bound name", "192.0.2.1", "\x05\x00"s, "\x05\x00\x00\x03\x03" "abc\x00\x50" "after"s, "true",
       greeting + ask_v4},
      {"bound empty name", "192.0.2.1", "\x05\x00"s, "\x05\x00\x00\x03\x00\x00\x50"s,
       "command_network_proxy_unavailable", greeting + ask_v4},
      {"bound address of unknown type", "192.0.2.1", "\x05\x00"s, "\x05\x00\x00\x02\x00\x00"s,
       "command_network_proxy_unavailable", greeting + ask_v4},
      {"refused there: next address", "192.0.2.1", "\x05\x00"s, "\x05\x05\x00\x01"s, "false", greeting + ask_v4},
      {"host unreachable: next address", "192.0.2.1", "\x05\x00"s, "\x05\x04\x00\x01"s, "false", greeting + ask_v4},
      {"general failure", "192.0.2.1", "\x05\x00"s, "\x05\x01\x00\x01"s, "command_network_proxy_unavailable",
       greeting + ask_v4},
      {"not allowed by its rules", "192.0.2.1", "\x05\x00"s, "\x05\x02\x00\x01"s,
       "command_network_proxy_unavailable", greeting + ask_v4},
      {"wrong version in the reply", "192.0.2.1", "\x05\x00"s, "\x04\x00\x00\x01"s,
       "command_network_proxy_unavailable", greeting + ask_v4},
      {"reserved byte set", "192.0.2.1", "\x05\x00"s, "\x05\x00\x01\x01"s, "command_network_proxy_unavailable",
       greeting + ask_v4},
      {"wants a password", "192.0.2.1", "\x05\x02"s, ""s, "command_network_proxy_unavailable", greeting},
      {"no acceptable method", "192.0.2.1", "\x05\xff"s, ""s, "command_network_proxy_unavailable", greeting},
  };
  for (const auto& row : rows) {
    std::atomic<bool> cancel{false};
    std::string received;
    {
      std::vector<Step> script = {{.read = 3, .head = false, .reply = row.method_reply}};
      if (!row.reply.empty()) script.push_back({.read = row.sent.size() - 3, .head = false, .reply = row.reply});
      ScriptedProxy proxy(std::move(script));
      Wire wire = proxy.connect();
      auto result = upstream::socks_connect(wire, ip(row.address), 443, std::chrono::steady_clock::now() + 5s,
                                            cancel, open_services());
      EXPECT_EQ(outcome(result), row.outcome) << row.name;
      // Nothing past the reply was taken off the wire.
      if (result && *result) {
        EXPECT_EQ(read_rest(wire, 5), "after") << row.name;
      }
      ::shutdown(wire.socket(), SHUT_RDWR);
      received = proxy.received;
    }
    EXPECT_EQ(received, row.sent) << row.name;
  }
}

TEST(UpstreamConnect, PreparationAndBudget) {
  EXPECT_TRUE(Upstream::prepare(std::nullopt, std::nullopt));
  Routing invalid{.mode = "manual", .proxy_url = std::nullopt, .no_proxy = "", .environment = {}, .reason_code = {}};
  auto refused = Upstream::prepare(invalid, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "terminal_user_environment_invalid");
  Routing direct{.mode = "direct", .proxy_url = std::nullopt, .no_proxy = "", .environment = {}, .reason_code = {}};
  auto prepared = Upstream::prepare(direct, std::nullopt);
  ASSERT_TRUE(prepared);
  EXPECT_EQ((*prepared)->trust(), nullptr);

  // A caller deadline already past ends the attempt before anything else.
  auto tunnel = request::tunnel("example.com", 443);
  ASSERT_TRUE(tunnel);
  PinnedDestination pinned{"example.com", {ip("192.0.2.1")}, 443, network_controls::NetworkDecision::allow};
  std::atomic<bool> cancel{false};
  UpstreamServices services = open_services();
  int checks = 0;
  services.guard = [&] {
    ++checks;
    return ProxyFailure::none;
  };
  auto wire = (*prepared)->connect(*tunnel, pinned, {}, std::chrono::steady_clock::now() - 1ms, cancel, services);
  EXPECT_EQ(outcome(wire), "command_network_source_unavailable");
  EXPECT_EQ(checks, 0);
}

}  // namespace
}  // namespace kelto::network_proxy
