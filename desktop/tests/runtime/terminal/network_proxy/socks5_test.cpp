// The first request of a proxy connection over real loopback sockets: the
// byte sequences a SOCKS5 client sends, what it hears back, and the request
// the road goes on with.

#include "runtime/terminal/network_proxy/socks5.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "transport_fixture.hpp"

namespace kelto::network_proxy {
namespace {

using namespace std::chrono_literals;
using namespace testing;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

const std::string kGreeting = bytes({5, 1, 0});
const std::string kChosen = bytes({5, 0});
std::string refusal_text(std::uint8_t code) {
  auto r = socks5::refusal(code);
  return std::string(r.begin(), r.end());
}

struct Exchange {
  ProxyResult<socks5::FirstRequest> result;
  std::string heard;  // every byte the client received
};

// Sends `sent` and ends the client's writes, reads the request, then
// collects what the proxy wrote.
Exchange exchange(const std::string& sent, const EffectHolder& hold = always_held(),
                  const SourceCheck& source = always_same()) {
  Connection pair = connect_pair();
  EXPECT_TRUE(send_text(pair.near.get(), sent));
  ::shutdown(pair.near.get(), SHUT_WR);
  std::atomic<bool> cancel{false};
  Exchange out{socks5::read_request(pair.far.get(), in(5s), cancel, source, hold), {}};
  pair.far.reset();
  out.heard = read_to_end(pair.near.get());
  return out;
}

TEST(Socks5ReadRequest, ByteSequences) {
  struct Case {
    std::string name;
    std::string sent;
    std::string heard;
    std::optional<ProxyFailure> failure;  // nothing: accepted
    std::string host;
    std::uint16_t port = 0;
  };
  const std::string connect_v4 = bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80});
  const std::vector<Case> cases = {
      {"IPv4", kGreeting + connect_v4, kChosen, {}, "127.0.0.1", 80},
      {"domain, canonicalised", kGreeting + bytes({5, 1, 0, 3, 11}) + "Example.COM" + bytes({1, 187}), kChosen, {},
       "example.com", 443},
      {"domain that is an address literal", kGreeting + bytes({5, 1, 0, 3, 8}) + "10.0.0.1" + bytes({0, 22}), kChosen,
       {}, "10.0.0.1", 22},
      {"IPv6", kGreeting + bytes({5, 1, 0, 4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22}), kChosen,
       {}, "2001:db8::1", 22},
      {"IPv4-mapped IPv6", kGreeting + bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1, 0, 80}),
       kChosen, {}, "::ffff:7f00:1", 80},
      {"no authentication among others", bytes({5, 3, 2, 1, 0}) + connect_v4, kChosen, {}, "127.0.0.1", 80},

      {"only user/password offered", bytes({5, 1, 2}) + connect_v4, bytes({5, 255}), ProxyFailure::request_invalid, "", 0},
      {"no methods", bytes({5, 0}), "", ProxyFailure::request_invalid, "", 0},
      {"BIND", kGreeting + bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), kChosen + refusal_text(7),
       ProxyFailure::request_invalid, "", 0},
      {"UDP ASSOCIATE", kGreeting + bytes({5, 3, 0, 1, 127, 0, 0, 1, 0, 80}), kChosen + refusal_text(7),
       ProxyFailure::request_invalid, "", 0},
      {"request of another version", kGreeting + bytes({4, 1, 0, 1, 127, 0, 0, 1, 0, 80}), kChosen + refusal_text(1),
       ProxyFailure::request_invalid, "", 0},
      {"reserved byte set", kGreeting + bytes({5, 1, 1, 1, 127, 0, 0, 1, 0, 80}), kChosen + refusal_text(1),
       ProxyFailure::request_invalid, "", 0},
      {"bad version wins over bad command", kGreeting + bytes({4, 2, 0, 1, 127, 0, 0, 1, 0, 80}),
       kChosen + refusal_text(1), ProxyFailure::request_invalid, "", 0},
      {"unknown address type", kGreeting + bytes({5, 1, 0, 2, 127, 0, 0, 1, 0, 80}), kChosen + refusal_text(8),
       ProxyFailure::request_invalid, "", 0},
      {"empty host name", kGreeting + bytes({5, 1, 0, 3, 0, 0, 80}), kChosen + refusal_text(8),
       ProxyFailure::request_invalid, "", 0},
      {"host name not UTF-8", kGreeting + bytes({5, 1, 0, 3, 2, 0xc3, 0x28, 0, 80}), kChosen,
       ProxyFailure::request_invalid, "", 0},
      {"host name without a canonical form", kGreeting + bytes({5, 1, 0, 3, 3}) + "a b" + bytes({0, 80}), kChosen,
       ProxyFailure::request_invalid, "", 0},
      {"port 0", kGreeting + bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 0}), kChosen, ProxyFailure::request_invalid, "", 0},
      {"ends inside the methods", bytes({5, 3, 0}), "", ProxyFailure::request_invalid, "", 0},
      {"ends inside the address", kGreeting + bytes({5, 1, 0, 1, 127, 0}), kChosen, ProxyFailure::request_invalid, "", 0},
      {"ends inside the port", kGreeting + bytes({5, 1, 0, 1, 127, 0, 0, 1, 0}), kChosen,
       ProxyFailure::request_invalid, "", 0},
      {"closes before the first byte", "", "", ProxyFailure::request_invalid, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange e = exchange(c.sent);
    EXPECT_EQ(e.heard, c.heard);
    if (c.failure) {
      ASSERT_FALSE(e.result);
      EXPECT_EQ(e.result.error(), *c.failure);
      continue;
    }
    ASSERT_TRUE(e.result) << static_cast<int>(e.result.error());
    EXPECT_TRUE(e.result->socks5);
    EXPECT_TRUE(e.result->request.connect);
    EXPECT_EQ(e.result->request.host, c.host);
    EXPECT_EQ(e.result->request.port, c.port);
    EXPECT_TRUE(e.result->following.empty());
  }
}

TEST(Socks5ReadRequest, AnyOtherFirstByteIsAnHttpRequest) {
  for (std::string first : {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
                            "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n"}) {
    SCOPED_TRACE(first);
    Exchange e = exchange(first + "after");
    ASSERT_TRUE(e.result) << static_cast<int>(e.result.error());
    EXPECT_FALSE(e.result->socks5);
    EXPECT_EQ(e.result->request.host, "example.com");
    EXPECT_EQ(e.result->following.view(), "after");
    EXPECT_EQ(e.heard, "");
  }
  // A first byte of 4 (SOCKS4) is read as HTTP and refused, without a reply.
  Exchange socks4 = exchange(bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}));
  ASSERT_FALSE(socks4.result);
  EXPECT_EQ(socks4.result.error(), ProxyFailure::request_invalid);
  EXPECT_EQ(socks4.heard, "");
}

TEST(Socks5ReadRequest, ChecksComeBeforeEveryReadAndReply) {
  // The source check fails: nothing is read or written.
  Exchange unattributed = exchange(kGreeting, always_held(), [] { return ProxyFailure::source_unavailable; });
  ASSERT_FALSE(unattributed.result);
  EXPECT_EQ(unattributed.result.error(), ProxyFailure::source_unavailable);
  EXPECT_EQ(unattributed.heard, "");

  // The lease is retired: not even the method reply goes out.
  EffectHolder retired = []() -> ProxyResult<EffectHold> { return refuse(ProxyFailure::source_unavailable); };
  Exchange no_effect = exchange(kGreeting + bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), retired);
  ASSERT_FALSE(no_effect.result);
  EXPECT_EQ(no_effect.result.error(), ProxyFailure::source_unavailable);
  EXPECT_EQ(no_effect.heard, "");

  // The source check starts failing after the greeting: the request is not
  // read on.
  std::atomic<int> checks{0};
  Exchange later = exchange(kGreeting + bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}), always_held(), [&] {
    return ++checks > 6 ? ProxyFailure::source_unavailable : ProxyFailure::none;
  });
  ASSERT_FALSE(later.result);
  EXPECT_EQ(later.result.error(), ProxyFailure::source_unavailable);
}

TEST(Socks5ReadRequest, SilentClientWaitsForTheReadDeadlineAndCancelStopsIt) {
  Connection pair = connect_pair();
  std::atomic<bool> cancel{false};
  auto started = ProxyClock::now();
  auto silent = socks5::read_request(pair.far.get(), in(60ms), cancel, always_same(), always_held());
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), ProxyFailure::transport_unavailable);
  EXPECT_GE(ProxyClock::now() - started, 60ms);

  // A greeting that stops half-way waits too.
  ASSERT_TRUE(send_text(pair.near.get(), bytes({5, 2, 0})));
  auto half = socks5::read_request(pair.far.get(), in(60ms), cancel, always_same(), always_held());
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error(), ProxyFailure::transport_unavailable);

  Connection other = connect_pair();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel = true;
  });
  auto cancelled = socks5::read_request(other.far.get(), in(5s), cancel, always_same(), always_held());
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), ProxyFailure::cancelled);
}

TEST(ProtocolSuccessReply, Forms) {
  Connection v4 = connect_pair();
  auto local4 = PeerAddress::of_local(v4.near.get());
  ASSERT_TRUE(local4);
  auto reply4 = protocol::success_reply(true, true, *local4);
  ASSERT_TRUE(reply4);
  const auto& in4 = reinterpret_cast<const sockaddr_in&>(local4->storage);
  const std::uint16_t port = ntohs(in4.sin_port);
  EXPECT_EQ(reply4->view(), bytes({5, 0, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xff}));

  UniqueFd listener6 = listen_loopback(AF_INET6);
  if (listener6) {
    UniqueFd client(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_addr = in6addr_loopback;
    to.sin6_port = htons(port_of(listener6.get()));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    auto local6 = PeerAddress::of_local(client.get());
    ASSERT_TRUE(local6);
    auto reply6 = protocol::success_reply(true, false, *local6);
    ASSERT_TRUE(reply6);
    ASSERT_EQ(reply6->size(), 22u);
    EXPECT_EQ(reply6->view().substr(0, 4), bytes({5, 0, 0, 4}));
    EXPECT_EQ(reply6->view().substr(4, 16), std::string(15, '\0') + "\x01");
  }

  auto tunnel = protocol::success_reply(false, true, *local4);
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->view(), "HTTP/1.1 200 Connection Established\r\n\r\n");
  EXPECT_EQ(tunnel->size(), 39u);
  auto forward = protocol::success_reply(false, false, *local4);
  ASSERT_TRUE(forward);
  EXPECT_TRUE(forward->empty());
  EXPECT_FALSE(protocol::success_reply(true, true, PeerAddress{}));
}

}  // namespace
}  // namespace kelto::network_proxy
