// The proxy's byte-moving steps over real loopback connections: request
// heads read under re-attribution of a real client process, tunnels pumped
// both ways, upstream connections opened under the checks, and the sandbox
// profile's network part.

#include "runtime/terminal/network_proxy/transport.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kelto_platform/session_membership.hpp"
#include "kelto_platform/socket_owner.hpp"
#include "runtime/terminal/network_proxy/tls_wire.hpp"
#include "transport_fixture.hpp"

namespace kelto::network_proxy {
namespace {

using namespace std::chrono_literals;
using namespace testing;

const std::string kHead = "GET http://example.com/x HTTP/1.1\r\nHost: example.com\r\n\r\n";

// A head of exactly `size` bytes, its final empty line included.
std::string head_of_size(std::size_t size) {
  const std::string prefix = "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\nX-Pad: ";
  return prefix + std::string(size - prefix.size() - 4, 'a') + "\r\n\r\n";
}

ProxyResult<transport::ReadRequest> read_head(int far, std::chrono::milliseconds budget = 5000ms) {
  std::atomic<bool> cancel{false};
  return transport::read_request(far, in(budget), cancel, always_same());
}

// ---- Reading request heads -------------------------------------------------

TEST(TransportReadRequest, HeadSizesAndEarlyEnds) {
  struct Case {
    std::string name;
    std::string sent;
    bool close_after;
    std::optional<ProxyFailure> failure;  // nothing: accepted
  };
  const std::vector<Case> cases = {
      {"exactly the limit", head_of_size(transport::kMaxHead), false, {}},
      {"one byte over", head_of_size(transport::kMaxHead + 1), false, ProxyFailure::request_invalid},
      {"limit buffered without an end", std::string(transport::kMaxHead, 'a'), false, ProxyFailure::request_invalid},
      {"closed before the end", "GET http://example.com/ HTTP/1.1\r\n", true, ProxyFailure::request_invalid},
      {"closed before any byte", "", true, ProxyFailure::request_invalid},
      {"head the parser refuses", "GET /relative HTTP/1.1\r\nHost: example.com\r\n\r\n", false,
       ProxyFailure::request_invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection pair = connect_pair();
    std::thread writer([&] {
      EXPECT_TRUE(send_text(pair.near.get(), c.sent));
      if (c.close_after) ::shutdown(pair.near.get(), SHUT_WR);
    });
    auto read = read_head(pair.far.get());
    writer.join();
    if (c.failure) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), *c.failure);
    } else {
      ASSERT_TRUE(read) << static_cast<int>(read.error());
      EXPECT_EQ(read->request.host, "example.com");
      EXPECT_TRUE(read->following.empty());
    }
  }
}

TEST(TransportReadRequest, BytesAfterTheHeadAreKeptInOrder) {
  Connection pair = connect_pair();
  // A body (or a TLS first flight) sent in the same write as the head, and
  // more after it, across several 1,024-byte reads.
  const std::string body(3000, 'b');
  ASSERT_TRUE(send_text(pair.near.get(), kHead + body.substr(0, 10)));
  auto read = read_head(pair.far.get());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->request.method, "GET");
  EXPECT_EQ(read->following.view(), body.substr(0, 10));

  Connection split = connect_pair();
  std::string whole = head_of_size(2000) + "tail";
  ASSERT_TRUE(send_text(split.near.get(), whole.substr(0, 1500)));
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(send_text(split.near.get(), whole.substr(1500)));
  });
  auto read_split = read_head(split.far.get());
  later.join();
  ASSERT_TRUE(read_split);
  EXPECT_EQ(read_split->following.view(), "tail");
}

TEST(TransportReadRequest, SilentClientEndsAtTheReadDeadlineAndCancelEndsAtOnce) {
  Connection pair = connect_pair();
  auto started = ProxyClock::now();
  auto read = read_head(pair.far.get(), 60ms);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), ProxyFailure::transport_unavailable);
  EXPECT_GE(ProxyClock::now() - started, 60ms);
  EXPECT_LT(ProxyClock::now() - started, 1s);

  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    cancel = true;
  });
  auto cancelled = transport::read_request(pair.far.get(), in(5s), cancel, always_same());
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), ProxyFailure::cancelled);
}

TEST(TransportReadRequest, FailingSourceCheckStopsBeforeAnyRead) {
  Connection pair = connect_pair();
  ASSERT_TRUE(send_text(pair.near.get(), kHead));
  std::atomic<bool> cancel{false};
  auto read = transport::read_request(pair.far.get(), in(5s), cancel, [] { return ProxyFailure::source_unavailable; });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), ProxyFailure::source_unavailable);
  // The head is still unread.
  char byte = 0;
  EXPECT_EQ(::recv(pair.far.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT), 1);
}

// ---- Re-attribution against real client processes ----------------------------

// A client that leads a session of its own and connects to the test's
// listener; on the test's word it sends bytes, or hands its socket to a
// process outside its session and closes its own copy.
class SessionClient {
 public:
  explicit SessionClient(std::uint16_t port) {
    int down[2];
    int up[2];
    EXPECT_EQ(::pipe2(down, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(up, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      run(port, down[0], up[1]);
      ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_ = UniqueFd(down[1]);
    from_ = UniqueFd(up[0]);
  }
  SessionClient(const SessionClient&) = delete;
  SessionClient& operator=(const SessionClient&) = delete;
  ~SessionClient() {
    to_.reset();
    if (helper_ > 0) ::kill(helper_, SIGKILL);
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  [[nodiscard]] pid_t pid() const { return pid_; }
  // 's': send the head; 'h': hand the socket off; 'x': send the head, close
  // and exit; 'y': the same after handing a copy to a process outside the
  // session. Answers the child's reply.
  char order(char what) {
    char byte = what;
    if (::write(to_.get(), &byte, 1) != 1) return 0;
    if (what == 'h' || what == 'y') {
      pid_t helper = 0;
      if (::read(from_.get(), &helper, sizeof helper) != sizeof helper) return 0;
      helper_ = helper;
    }
    return ::read(from_.get(), &byte, 1) == 1 ? byte : 0;
  }
  // Waits until the client process has gone.
  void reap() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
  }
  char ready() {
    char byte = 0;
    return ::read(from_.get(), &byte, 1) == 1 ? byte : 0;
  }

 private:
  static void run(std::uint16_t port, int in, int out) {
    ::setsid();
    UniqueFd socket = connect_loopback(port);
    if (!socket) ::_exit(3);
    char byte = 'c';
    if (::write(out, &byte, 1) != 1) ::_exit(4);
    while (::read(in, &byte, 1) == 1) {
      if (byte == 's') {
        (void)send_text(socket.get(), kHead);
      } else if (byte == 'x') {
        (void)send_text(socket.get(), kHead);
        socket.reset();
        (void)::write(out, "k", 1);
        ::_exit(0);
      } else if (byte == 'h' || byte == 'y') {
        // The holder lives on in a session of its own.
        if (byte == 'y') (void)send_text(socket.get(), kHead);
        pid_t helper = ::fork();
        if (helper == 0) {
          ::setsid();
          ::pause();
          ::_exit(0);
        }
        if (::write(out, &helper, sizeof helper) != sizeof helper) ::_exit(5);
        socket.reset();
        std::this_thread::sleep_for(20ms);  // let the helper's setsid land
        if (byte == 'y') {
          (void)::write(out, "k", 1);
          ::_exit(0);
        }
      }
      byte = 'k';
      if (::write(out, &byte, 1) != 1) ::_exit(6);
    }
  }

  pid_t pid_ = -1;
  pid_t helper_ = -1;
  UniqueFd to_;
  UniqueFd from_;
};

struct Attributed {
  UniqueFd far;
  std::optional<SessionSourceCheck> check;
};

Attributed attribute(SessionClient& client, int listener, const std::atomic<bool>& retired,
                     std::optional<ProxyClock::time_point> command_deadline = {},
                     std::function<bool()> helper = {}) {
  Attributed out;
  EXPECT_EQ(client.ready(), 'c');
  out.far = UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  auto membership = platform::SessionMembership::anchor(client.pid());
  EXPECT_TRUE(membership);
  if (!membership) return out;
  auto watch = platform::SourceWatch::capture(out.far.get(), *membership, {}, retired);
  EXPECT_TRUE(watch);
  if (!watch) return out;
  out.check.emplace(std::move(*watch), UniqueFd(::dup(out.far.get())), retired, command_deadline, std::move(helper));
  return out;
}

TEST(TransportReadRequest, ReadsFromAClientOfTheSessionAndStopsOnceItsSocketChangesHands) {
  UniqueFd listener = listen_loopback();
  std::atomic<bool> cancel{false};
  std::atomic<bool> retired{false};
  {
    SessionClient client(port_of(listener.get()));
    Attributed a = attribute(client, listener.get(), retired);
    ASSERT_TRUE(a.check);
    EXPECT_EQ(client.order('s'), 'k');
    SourceCheck check = [&] { return (*a.check)(); };
    auto read = transport::read_request(a.far.get(), in(5s), cancel, check);
    ASSERT_TRUE(read) << static_cast<int>(read.error());
    EXPECT_EQ(read->request.host, "example.com");
  }
  {
    SessionClient client(port_of(listener.get()));
    Attributed a = attribute(client, listener.get(), retired);
    ASSERT_TRUE(a.check);
    EXPECT_EQ(client.order('h'), 'k');
    SourceCheck check = [&] { return (*a.check)(); };
    auto read = transport::read_request(a.far.get(), in(5s), cancel, check);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), ProxyFailure::source_unavailable);
  }
}

TEST(SessionSourceCheck, RetirementDeadlineAndHelperEachRefuse) {
  UniqueFd listener = listen_loopback();
  struct Case {
    std::string name;
    bool retire;
    bool past_deadline;
    bool helper_current;
  };
  const std::vector<Case> cases = {
      {"retired", true, false, true},
      {"past the command's deadline", false, true, true},
      {"helper changed", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> retired{false};
    SessionClient client(port_of(listener.get()));
    std::optional<ProxyClock::time_point> deadline;
    if (c.past_deadline) deadline = ProxyClock::now() + 50ms;
    Attributed a = attribute(client, listener.get(), retired, deadline, [&] { return c.helper_current; });
    ASSERT_TRUE(a.check);
    if (c.past_deadline) std::this_thread::sleep_for(60ms);
    if (c.retire) retired = true;
    EXPECT_EQ((*a.check)(), ProxyFailure::source_unavailable);
  }
}

// ---- Pumping -----------------------------------------------------------------

// A command's client, the proxy between, and the destination: the pump runs
// on its own thread between `client.far` and `upstream.near`.
struct Tunnel {
  Connection client = connect_pair();
  UniqueFd listener = listen_loopback();
  UniqueFd upstream_near;
  UniqueFd origin;
  UniqueFd upstream_copy;
  UpstreamChecks checks;

  Tunnel() {
    upstream_near = connect_loopback(port_of(listener.get()));
    origin = UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    upstream_copy = UniqueFd(::dup(upstream_near.get()));
    checks.upstream_copy = upstream_copy.get();
    checks.upstream_peer = *PeerAddress::of_peer(upstream_near.get());
    checks.guard = [] { return ProxyFailure::none; };
  }
};

ProxyFailure pump(Tunnel& t, std::string to_upstream, std::string to_client, const std::atomic<bool>& cancel,
                  std::optional<ProxyClock::time_point> deadline = {}, const EffectHolder& hold = always_held()) {
  return transport::pump_tcp(std::move(t.client.far), std::move(t.upstream_near), WipedText(std::move(to_upstream)),
                             WipedText(std::move(to_client)), deadline, cancel, t.checks, hold);
}

TEST(TransportPump, PendingBytesFirstAndHalfClosesInBothOrders) {
  Tunnel t;
  std::atomic<bool> cancel{false};
  ProxyFailure result = ProxyFailure::request_invalid;
  std::thread pumping([&] { result = pump(t, "HEAD-", "REPLY-", cancel); });

  // The client sends and half-closes; the destination sees the pending
  // bytes, then the client's, then the end of the client's writes, while
  // it can still answer.
  ASSERT_TRUE(send_text(t.client.near.get(), "request-body"));
  ::shutdown(t.client.near.get(), SHUT_WR);
  EXPECT_EQ(read_to_end(t.origin.get()), "HEAD-request-body");
  ASSERT_TRUE(send_text(t.origin.get(), "answer"));
  ::shutdown(t.origin.get(), SHUT_WR);
  EXPECT_EQ(read_to_end(t.client.near.get()), "REPLY-answer");
  pumping.join();
  EXPECT_EQ(result, ProxyFailure::none);

  // The destination may finish first, too.
  Tunnel u;
  std::thread again([&] { result = pump(u, "", "", cancel); });
  ASSERT_TRUE(send_text(u.origin.get(), "early"));
  ::shutdown(u.origin.get(), SHUT_WR);
  EXPECT_EQ(read_to_end(u.client.near.get()), "early");
  ASSERT_TRUE(send_text(u.client.near.get(), "late"));
  ::shutdown(u.client.near.get(), SHUT_WR);
  EXPECT_EQ(read_to_end(u.origin.get()), "late");
  again.join();
  EXPECT_EQ(result, ProxyFailure::none);
}

TEST(TransportPump, PendingBytesOverTheLimitAreRefused) {
  std::atomic<bool> cancel{false};
  Tunnel t;
  EXPECT_EQ(pump(t, std::string(transport::kMaxPending + 1, 'x'), "", cancel), ProxyFailure::capacity_unavailable);
  Tunnel u;
  EXPECT_EQ(pump(u, "", std::string(transport::kMaxPending + 1, 'x'), cancel), ProxyFailure::capacity_unavailable);
  // Both ends are closed by the pump (the checks' copy is the road's).
  u.upstream_copy.reset();
  EXPECT_EQ(read_to_end(u.client.near.get()), "");
  EXPECT_EQ(read_to_end(u.origin.get()), "");
}

TEST(TransportPump, LargestPendingBytesGoOutWhole) {
  std::atomic<bool> cancel{false};
  Tunnel t;
  std::string first(transport::kMaxPending, 'p');
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>('a' + i % 26);
  ProxyFailure result = ProxyFailure::request_invalid;
  std::thread pumping([&] { result = pump(t, first, first, cancel); });
  ::shutdown(t.client.near.get(), SHUT_WR);
  ::shutdown(t.origin.get(), SHUT_WR);
  EXPECT_TRUE(read_to_end(t.origin.get()) == first);
  EXPECT_TRUE(read_to_end(t.client.near.get()) == first);
  pumping.join();
  EXPECT_EQ(result, ProxyFailure::none);
}

TEST(TransportPump, ClientThatLeftAfterDeliveryEndsCleanlyOtherwiseSourceUnavailable) {
  // The command's process exits (the source check fails) after its client
  // sent everything and closed: the tunnel ended, it did not fail.
  struct Case {
    std::string name;
    bool client_closes;
    ProxyFailure expected;
  };
  const std::vector<Case> cases = {
      {"client closed", true, ProxyFailure::none},
      {"client still open", false, ProxyFailure::source_unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tunnel t;
    std::atomic<bool> gone{false};
    t.checks.guard = [&] { return gone ? ProxyFailure::source_unavailable : ProxyFailure::none; };
    std::atomic<bool> cancel{false};
    ProxyFailure result = ProxyFailure::request_invalid;
    std::thread pumping([&] { result = pump(t, "", "", cancel); });
    ASSERT_TRUE(send_text(t.client.near.get(), "all"));
    if (c.client_closes) t.client.near.reset();
    std::string seen;
    ASSERT_EQ(platform::read_exact(t.origin.get(), std::span<char>(seen.assign(3, 0).data(), 3), in(5s)),
              platform::ReadEnd::complete);
    EXPECT_EQ(seen, "all");
    if (c.client_closes) {
      EXPECT_EQ(read_to_end(t.origin.get()), "");  // writes ended towards the destination
    }
    gone = true;
    pumping.join();
    EXPECT_EQ(result, c.expected);
  }
}

TEST(TransportPump, ClientThatClosedAndExitedBeforeItsLastBytesWereRead) {
  // A real client of the session writes its last bytes, closes and exits
  // before the pump reads them (as curl does with a TLS close notification):
  // with nobody holding its end the tunnel ended, and the unread bytes, which
  // no process can be shown to have sent, do not go on; a copy kept by a
  // process outside the session is still a refusal.
  struct Case {
    std::string name;
    char order;
    ProxyFailure expected;
  };
  const std::vector<Case> cases = {
      {"no process holds the socket any more", 'x', ProxyFailure::none},
      {"a process outside the session holds it", 'y', ProxyFailure::source_unavailable},
  };
  UniqueFd listener = listen_loopback();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> retired{false};
    std::atomic<bool> cancel{false};
    SessionClient client(port_of(listener.get()));
    Attributed a = attribute(client, listener.get(), retired);
    ASSERT_TRUE(a.check);
    UniqueFd origin_listener = listen_loopback();
    UniqueFd upstream = connect_loopback(port_of(origin_listener.get()));
    UniqueFd origin(::accept4(origin_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    UniqueFd upstream_copy(::dup(upstream.get()));
    const UpstreamChecks checks{.guard = [&] { return (*a.check)(); },
                                .upstream_copy = upstream_copy.get(),
                                .upstream_peer = *PeerAddress::of_peer(upstream.get()),
                                .client_orphaned = [&] { return a.check->client_orphaned(); }};
    ASSERT_EQ(client.order(c.order), 'k');
    client.reap();
    // Everything the client sent is queued, behind the end of its writes.
    char byte = 0;
    ASSERT_EQ(::recv(a.far.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT), 1);
    EXPECT_EQ(transport::pump_tcp(std::move(a.far), std::move(upstream), WipedText(""), WipedText(""), {}, cancel,
                                  checks, always_held()),
              c.expected);
    upstream_copy.reset();
    EXPECT_EQ(read_to_end(origin.get()), "");
  }
}

TEST(TransportPump, UpstreamSocketNowConnectedElsewhereStopsWithDestinationChanged) {
  Tunnel t;
  std::atomic<bool> cancel{false};
  ProxyFailure result = ProxyFailure::none;
  std::thread pumping([&] { result = pump(t, "", "", cancel); });
  ASSERT_TRUE(send_text(t.client.near.get(), "one"));
  std::string seen(3, 0);
  ASSERT_EQ(platform::read_exact(t.origin.get(), seen, in(5s)), platform::ReadEnd::complete);
  // The checked copy's descriptor now names a connection to another peer.
  Connection other = connect_pair();
  ASSERT_GE(::dup2(other.near.get(), t.upstream_copy.get()), 0);
  pumping.join();
  EXPECT_EQ(result, ProxyFailure::destination_changed);
}

TEST(TransportPump, CancelDeadlineGuardAndHoldEndThePump) {
  struct Case {
    std::string name;
    ProxyFailure expected;
  };
  const std::vector<Case> cases = {
      {"cancel", ProxyFailure::cancelled},
      {"deadline", ProxyFailure::transport_unavailable},
      {"guard", ProxyFailure::destination_denied},
      {"hold", ProxyFailure::shared_protocol_unconfirmed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tunnel t;
    std::atomic<bool> cancel{false};
    std::atomic<bool> trip{false};
    std::optional<ProxyClock::time_point> deadline;
    if (c.name == "deadline") deadline = in(80ms);
    if (c.name == "guard") t.checks.guard = [&] { return trip ? ProxyFailure::destination_denied : ProxyFailure::none; };
    EffectHolder hold = [&]() -> ProxyResult<EffectHold> {
      if (c.name == "hold" && trip) return refuse(ProxyFailure::shared_protocol_unconfirmed);
      return EffectHold(0);
    };
    ProxyFailure result = ProxyFailure::none;
    std::thread pumping([&] { result = pump(t, "", "", cancel, deadline, hold); });
    std::this_thread::sleep_for(30ms);
    trip = true;
    if (c.name == "cancel") cancel = true;
    pumping.join();
    EXPECT_EQ(result, c.expected);
    // Nothing is left half-open: both ends see the close.
    t.upstream_copy.reset();
    EXPECT_EQ(read_to_end(t.client.near.get()), "");
    EXPECT_EQ(read_to_end(t.origin.get()), "");
  }
}

TEST(TransportPump, NoByteMovesWithoutTheHold) {
  Tunnel t;
  std::atomic<bool> cancel{false};
  std::atomic<int> holds{0};
  EffectHolder refuse_after_first = [&]() -> ProxyResult<EffectHold> {
    if (holds++ > 0) return refuse(ProxyFailure::source_unavailable);
    return EffectHold(0);
  };
  ASSERT_TRUE(send_text(t.client.near.get(), "bytes"));
  std::this_thread::sleep_for(10ms);
  // The first hold covers one read from the client; the write towards the
  // destination would need another.
  EXPECT_EQ(pump(t, "", "", cancel, {}, refuse_after_first), ProxyFailure::source_unavailable);
  t.upstream_copy.reset();
  EXPECT_EQ(read_to_end(t.origin.get()), "");
}

TEST(TransportPump, ThroughAWireWithoutLayersAndAtThroughput) {
  // Sanity only: 64 MiB each way through one pump with every check on.
  constexpr std::size_t kTotal = 64u << 20;
  Tunnel t;
  std::atomic<bool> cancel{false};
  auto wire = Wire::make(std::move(t.upstream_near));
  ASSERT_TRUE(wire);
  ProxyFailure result = ProxyFailure::request_invalid;
  auto started = ProxyClock::now();
  std::thread pumping([&] {
    result = transport::pump_wire_effects(std::move(t.client.far), std::move(*wire), WipedText(), WipedText(), {},
                                          cancel, t.checks, always_held());
  });
  auto blast = [&](int to) {
    std::string block(1 << 20, 0);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
    for (std::size_t sent = 0; sent < kTotal; sent += block.size()) ASSERT_TRUE(send_text(to, block));
    ::shutdown(to, SHUT_WR);
  };
  auto count = [](int from, std::size_t& total, bool& intact) {
    std::vector<char> buffer(1 << 16);
    std::size_t offset = 0;
    for (;;) {
      ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        intact = intact && buffer[static_cast<std::size_t>(i)] == static_cast<char>(((offset + i) % (1 << 20)) * 7);
      }
      offset += static_cast<std::size_t>(n);
    }
    total = offset;
  };
  std::size_t at_origin = 0;
  std::size_t at_client = 0;
  bool origin_intact = true;
  bool client_intact = true;
  std::thread up([&] { blast(t.client.near.get()); });
  std::thread down([&] { blast(t.origin.get()); });
  std::thread seen_up([&] { count(t.origin.get(), at_origin, origin_intact); });
  count(t.client.near.get(), at_client, client_intact);
  up.join();
  down.join();
  seen_up.join();
  pumping.join();
  auto seconds = std::chrono::duration<double>(ProxyClock::now() - started).count();
  EXPECT_EQ(result, ProxyFailure::none);
  EXPECT_EQ(at_origin, kTotal);
  EXPECT_EQ(at_client, kTotal);
  EXPECT_TRUE(origin_intact);
  EXPECT_TRUE(client_intact);
  std::printf("pump: %.0f MiB/s each way\n", static_cast<double>(kTotal >> 20) / seconds);
}

TEST(TransportPump, EveryStepOfABareTunnelRunsTheGuardFirst) {
  // Between two bare sockets the bytes never pass through this process, yet
  // each step still asks the guard: refused from its fifth question on, at
  // most four steps' worth reaches the destination.
  constexpr int kAllowed = 4;
  Tunnel t;
  std::atomic<bool> cancel{false};
  std::atomic<int> asked{0};
  t.checks.guard = [&] { return ++asked > kAllowed ? ProxyFailure::destination_denied : ProxyFailure::none; };
  std::thread blast([&] {
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 16; ++i) {
      if (!send_text(t.client.near.get(), block)) break;
    }
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pump(t, "", "", cancel), ProxyFailure::destination_denied);
  t.upstream_copy.reset();
  t.client.near.reset();
  blast.join();
  EXPECT_LE(read_to_end(t.origin.get()).size(), kAllowed * transport::kPumpBuffer);
}

TEST(TransportPump, ADestinationGoneMidTransferFailsWithoutSigpipe) {
  // The destination finishes and closes while the client still sends, and
  // answers the next bytes with a reset: a failed write, not a signal that
  // ends the process. Run in a child where SIGPIPE has its default action (this
  // binary ignores it), and the pumping thread's mask must come out as it
  // went in.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    Tunnel t;
    std::atomic<bool> cancel{false};
    std::atomic<bool> stop{false};
    std::thread blast([&] {
      std::string block(1 << 16, 'x');
      while (!stop && send_text(t.client.near.get(), block)) {
      }
    });
    ProxyFailure result = ProxyFailure::none;
    bool mask_kept = false;
    std::thread pumping([&] {
      sigset_t before;
      ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
      result = pump(t, "", "", cancel);
      sigset_t after;
      ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
      mask_kept = sigismember(&after, SIGPIPE) == sigismember(&before, SIGPIPE);
    });
    // First its end of writes, which the pump passes on to the client; then
    // the close, with unread bytes, that resets the connection.
    std::this_thread::sleep_for(30ms);
    ::shutdown(t.origin.get(), SHUT_WR);
    std::this_thread::sleep_for(20ms);
    t.origin.reset();
    pumping.join();
    stop = true;
    t.client.near.reset();
    blast.join();
    ::_exit(result == ProxyFailure::transport_unavailable && mask_kept ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- Connecting upstream -------------------------------------------------------

TEST(ConnectUpstream, ConnectsExactlyToTheAskedPeer) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    UniqueFd listener = listen_loopback(family);
    if (!listener) GTEST_SKIP() << "no loopback for this family";
    auto address = network_policy::parse_address(family == AF_INET ? "127.0.0.1" : "::1");
    std::atomic<bool> cancel{false};
    int guarded = 0;
    auto socket = connect_macos::connect(*address, port_of(listener.get()), in(5s), cancel,
                                         [&] { ++guarded; return ProxyFailure::none; }, always_held());
    ASSERT_TRUE(socket) << static_cast<int>(socket.error());
    EXPECT_GE(guarded, 3);
    EXPECT_NE(::fcntl(socket->get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(socket->get(), F_GETFD) & FD_CLOEXEC, 0);
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(accepted);
  }
}

TEST(ConnectUpstream, RefusalsAndChecks) {
  UniqueFd listener = listen_loopback();
  const std::uint16_t open_port = port_of(listener.get());
  UniqueFd closed_listener = listen_loopback();
  const std::uint16_t closed_port = port_of(closed_listener.get());
  closed_listener.reset();
  auto loopback = *network_policy::parse_address("127.0.0.1");

  struct Case {
    std::string name;
    std::uint16_t port;
    bool cancel;
    ProxyFailure guard;
    std::optional<ProxyFailure> hold;
    ProxyFailure expected;
    int guard_calls;  // -1: any
  };
  const std::vector<Case> cases = {
      {"port 0, before anything", 0, false, ProxyFailure::none, {}, ProxyFailure::request_invalid, 0},
      {"nobody listens", closed_port, false, ProxyFailure::none, {}, ProxyFailure::transport_unavailable, -1},
      {"cancelled", open_port, true, ProxyFailure::none, {}, ProxyFailure::cancelled, 0},
      {"guard refuses", open_port, false, ProxyFailure::destination_denied, {}, ProxyFailure::destination_denied, 1},
      {"hold refuses", open_port, false, ProxyFailure::none, ProxyFailure::source_unavailable,
       ProxyFailure::source_unavailable, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> cancel{c.cancel};
    int calls = 0;
    ConnectionGuard guard = [&] { ++calls; return c.guard; };
    EffectHolder hold = [&]() -> ProxyResult<EffectHold> {
      if (c.hold) return refuse(*c.hold);
      return EffectHold(0);
    };
    auto socket = connect_macos::connect(loopback, c.port, in(5s), cancel, guard, hold);
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error(), c.expected);
    if (c.guard_calls >= 0) {
      EXPECT_EQ(calls, c.guard_calls);
    }
  }
  // Refused before the connect: nothing reached the listener.
  pollfd entry{listener.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&entry, 1, 20), 0);

  std::atomic<bool> cancel{false};
  EXPECT_EQ(connect_macos::check(ProxyClock::now() - 1ms, cancel, [] { return ProxyFailure::none; }),
            ProxyFailure::transport_unavailable);
  EXPECT_EQ(connect_macos::check(in(1s), cancel, [] { return ProxyFailure::none; }), ProxyFailure::none);
}

// ---- The sandbox profile's network part -----------------------------------------

TEST(SandboxRestrictNetwork, Table) {
  struct Case {
    std::string_view address;
    std::uint16_t port;
    std::optional<std::uint16_t> inbound;
    std::optional<std::string> appended;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", 41000, {},
       "(deny network-outbound (require-not (require-all (remote tcp \"localhost:41000\") (socket-domain AF_INET)))) "
       "(deny system-socket) (deny network-inbound) "},
      {"127.0.0.1", 41000, 9222,
       "(deny network-outbound (require-not (require-all (remote tcp \"localhost:41000\") (socket-domain AF_INET)))) "
       "(deny system-socket) (deny network-inbound (require-not (require-all (local tcp \"localhost:9222\") "
       "(socket-domain AF_INET)))) "},
      {"127.0.0.2", 41000, {}, {}},
      {"127.0.0.1", 0, {}, {}},
      {"localhost", 41000, {}, {}},
      {"::1", 41000, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + ":" + std::to_string(c.port));
    auto profile = sandbox_macos::restrict_network("(version 1) ", c.address, c.port, c.inbound);
    if (!c.appended) {
      ASSERT_FALSE(profile);
      EXPECT_EQ(profile.error().code(), "terminal_command_policy_unavailable");
    } else {
      ASSERT_TRUE(profile);
      EXPECT_EQ(*profile, "(version 1) " + *c.appended);
    }
  }
}

}  // namespace
}  // namespace kelto::network_proxy
