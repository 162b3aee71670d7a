// Upstream connections and pinning over real sockets, inside private network
// namespaces so that nothing can leave the machine and a broken refusal has
// nowhere to send a packet. The test re-runs this binary under
// `unshare -Urnm` with a second namespace "b" behind a veth pair:
//   this side: 192.0.2.1/24 and 10.0.0.1/24 on "va";
//   b:         192.0.2.2 (proxies), 192.0.2.3 (origin), 10.0.0.2 on "vb".
// The proxies of b are our own: an HTTP CONNECT proxy, a SOCKS5 server and
// an HTTPS proxy whose certificate a test root signs. Past their handshake
// they answer as the destination themselves.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelto_platform/process.hpp"
#include "kelto_test_support/test_command_ca.hpp"
#include "runtime/terminal/network_proxy/dns_worker.hpp"
#include "runtime/terminal/network_proxy/upstream.hpp"

namespace kelto::network_proxy {
namespace {

using namespace std::chrono_literals;
using network_controls::ManagedNetworkPolicy;
using network_controls::NetworkDecision;

constexpr const char* kInside = "KELTO_UPSTREAM_NAMESPACES";
constexpr const char* kUnshare = "/usr/bin/unshare";

// Builds both namespaces, then runs the inside tests of this binary.
constexpr const char* kSetup =
    "set -e\n"
    "mount -t tmpfs none /run\n"
    "ip netns add b\n"
    "ip link add va type veth peer name vb netns b\n"
    "ip link set lo up\n"
    "ip addr add 192.0.2.1/24 dev va\n"
    "ip addr add 10.0.0.1/24 dev va\n"
    "ip link set va up\n"
    "ip -n b link set lo up\n"
    "ip -n b addr add 192.0.2.2/24 dev vb\n"
    "ip -n b addr add 192.0.2.3/24 dev vb\n"
    "ip -n b addr add 10.0.0.2/24 dev vb\n"
    "ip -n b link set vb up\n"
    "exec \"$0\" \"$@\"\n";

bool inside() { return std::getenv(kInside) != nullptr; }

bool namespaces_available() {
  platform::SpawnOptions probe;
  probe.program = kUnshare;
  probe.args = {"-Urnm", "/bin/true"};
  probe.stdout_mode = platform::Stdio::null;
  probe.stderr_mode = platform::Stdio::null;
  auto child = platform::spawn(probe);
  if (!child) return false;
  int status = 0;
  ::waitpid(child->pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::filesystem::exists("/usr/sbin/ip");
}

TEST(UpstreamNamespaces, RunInPrivateNetworks) {
  if (inside()) GTEST_SKIP() << "already inside";
  if (!namespaces_available()) GTEST_SKIP() << "no user and network namespaces, or no ip tool, here";
  platform::SpawnOptions options;
  options.program = kUnshare;
  options.args = {"-Urnm", "/bin/sh", "-c", kSetup, std::filesystem::read_symlink("/proc/self/exe").string(),
                  "--gtest_filter=UpstreamInNamespace.*"};
  options.environment = Environment::from_process();
  options.environment.set(kInside, "1");
  options.environment.set("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
  auto child = platform::spawn(options);
  ASSERT_TRUE(child);
  int status = 0;
  ::waitpid(child->pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the inside tests failed (their output is above)";
}

// ---- Servers in namespace b --------------------------------------------

sockaddr_storage socket_address(const std::string& address, std::uint16_t port, socklen_t& size) {
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    size = sizeof *v4;
  } else {
    EXPECT_EQ(::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr), 1) << address;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    size = sizeof *v6;
  }
  return storage;
}

// A listening socket, made in namespace b when `in_b` (a socket belongs to
// the namespace of the thread that creates it).
UniqueFd listen_on(const std::string& address, std::uint16_t port, bool in_b) {
  UniqueFd result;
  std::thread maker([&] {
    if (in_b) {
      UniqueFd ns(::open("/run/netns/b", O_RDONLY | O_CLOEXEC));
      if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) return;
    }
    socklen_t size = 0;
    sockaddr_storage storage = socket_address(address, port, size);
    UniqueFd socket(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (storage.ss_family == AF_INET6) {
      int off = 0;  // dual stack, as a host's default listener often is
      ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&storage), size) != 0) return;
    if (::listen(socket.get(), 16) != 0) return;
    result = std::move(socket);
  });
  maker.join();
  EXPECT_TRUE(result) << address << ":" << port;
  return result;
}

// Accepts connections until stopped and serves each on a thread of its own;
// records how many it accepted.
class Server {
 public:
  Server(UniqueFd listener, std::function<void(int)> handler)
      : listener_(std::move(listener)), thread_([this, handler = std::move(handler)] {
          for (;;) {
            UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!peer) return;
            accepted.fetch_add(1);
            std::lock_guard lock(mutex_);
            peers_.emplace_back([handler, peer = std::move(peer)] { handler(peer.get()); });
          }
        }) {}
  ~Server() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    for (auto& peer : peers_) peer.join();
  }
  std::atomic<int> accepted{0};

 private:
  UniqueFd listener_;
  std::mutex mutex_;
  std::vector<std::thread> peers_;
  std::thread thread_;
};

std::string read_head(int peer) {
  std::string head;
  char byte = 0;
  while (!head.ends_with("\r\n\r\n") && ::read(peer, &byte, 1) == 1) head.push_back(byte);
  return head;
}

bool read_exactly(int peer, std::string& out, std::size_t count) {
  out.assign(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::read(peer, out.data() + got, count - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void write_text(int peer, std::string_view text) { (void)!::write(peer, text.data(), text.size()); }

void wait_for_close(int peer) {
  char byte = 0;
  pollfd entry{.fd = peer, .events = POLLIN, .revents = 0};
  while (::poll(&entry, 1, 5000) > 0 && ::read(peer, &byte, 1) > 0) {
  }
}

// What the proxies were asked for, in order.
struct Asked {
  std::mutex mutex;
  std::vector<std::string> targets;
  void add(std::string target) {
    std::lock_guard lock(mutex);
    targets.push_back(std::move(target));
  }
  std::vector<std::string> list() {
    std::lock_guard lock(mutex);
    return targets;
  }
};

// An HTTP proxy: answers 502 for the targets in `unreachable`.
std::function<void(int)> http_proxy(Asked& asked, std::vector<std::string> unreachable) {
  return [&asked, unreachable = std::move(unreachable)](int peer) {
    const std::string head = read_head(peer);
    asked.add(head);
    const bool refused = std::ranges::any_of(unreachable, [&](const std::string& target) {
      return head.starts_with("CONNECT " + target + " ");
    });
    if (refused) {
      write_text(peer, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    write_text(peer, "HTTP/1.1 200 Connection established\r\n\r\nvia http\n");
    wait_for_close(peer);
  };
}

// A SOCKS5 server: answers reply code 5 (refused) for the addresses in
// `unreachable`, written as their request bytes.
std::function<void(int)> socks_proxy(Asked& asked, std::vector<std::string> unreachable) {
  return [&asked, unreachable = std::move(unreachable)](int peer) {
    std::string greeting;
    if (!read_exactly(peer, greeting, 3)) return;
    write_text(peer, std::string("\x05\x00", 2));
    std::string head;
    if (!read_exactly(peer, head, 4)) return;
    std::string rest;
    if (!read_exactly(peer, rest, head[3] == '\x01' ? 6 : head[3] == '\x04' ? 18 : 0)) return;
    const std::string request = head + rest;
    asked.add(request);
    if (std::ranges::find(unreachable, request) != unreachable.end()) {
      write_text(peer, std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
      return;
    }
    write_text(peer, std::string("\x05\x00\x00\x01\xc0\x00\x02\x02\x04\x38", 10) + "via socks\n");
    wait_for_close(peer);
  };
}

// ---- Trust ----------------------------------------------------------------

class RootTrust final : public child_ca::TrustSettingsSource {
 public:
  explicit RootTrust(std::string der) : der_(std::move(der)) {}
  std::optional<std::vector<child_ca::DomainCertificate>> certificates(child_ca::TrustDomain domain) const override {
    if (domain != child_ca::TrustDomain::system) return std::vector<child_ca::DomainCertificate>{};
    return std::vector<child_ca::DomainCertificate>{{der_, child_ca::TrustSetting::trust_root}};
  }

 private:
  std::string der_;
};

// An HTTPS proxy: TLS with a leaf for "proxy.example" that `root` signs,
// then CONNECT as the HTTP proxy does.
std::function<void(int)> tls_proxy(Asked& asked, const test_support::TestRoot& root) {
  std::shared_ptr<SSL_CTX> context(root.server_context("proxy.example"), SSL_CTX_free);
  return [&asked, context](int peer) {
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    SSL_set_fd(ssl.get(), peer);
    if (SSL_accept(ssl.get()) != 1) {
      ERR_clear_error();
      return;
    }
    std::string head;
    char byte = 0;
    while (!head.ends_with("\r\n\r\n") && SSL_read(ssl.get(), &byte, 1) == 1) head.push_back(byte);
    asked.add(head);
    const std::string reply = "HTTP/1.1 200 OK\r\n\r\nvia https\n";
    SSL_write(ssl.get(), reply.data(), static_cast<int>(reply.size()));
    while (SSL_read(ssl.get(), &byte, 1) == 1) {
    }
    ERR_clear_error();
  };
}

// ---- The upstream side ----------------------------------------------------

std::string read_line(Wire& wire) {
  std::string out;
  char byte = 0;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!out.ends_with("\n") && std::chrono::steady_clock::now() < deadline) {
    if (!wire.poll()) break;
    WireIo io = wire.read(std::span<char>(&byte, 1));
    if (io.moved()) {
      out.push_back(byte);
    } else if (io.kind != WireIo::Kind::would_block) {
      break;
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  return out;
}

IpAddress ip(std::string_view text) { return network_policy::parse_address(text).value_or(IpAddress{}); }

std::string outcome_code(const ProxyResult<Wire>& wire) {
  return wire ? std::string("connected") : std::string(failure_code(wire.error()));
}

ManagedNetworkPolicy allow_all() {
  ManagedNetworkPolicy policy;
  policy.default_decision = NetworkDecision::allow;
  return policy;
}

struct Selected {
  std::string host;
  std::uint16_t port = 0;
  std::string scheme;
};

// The services of one connection; "proxy.example" resolves through the
// table, which a test may change between lookups.
struct Services {
  std::map<std::string, std::vector<std::vector<IpAddress>>> names{{"proxy.example", {{ip("192.0.2.2")}}}};
  std::vector<Selected> selected;
  int lookups = 0;

  UpstreamServices make() {
    UpstreamServices services;
    services.resolve = [this](std::string_view host, PinDeadline) -> ProxyResult<std::vector<IpAddress>> {
      auto it = names.find(std::string(host));
      if (auto literal = network_policy::parse_address(host)) return std::vector<IpAddress>{*literal};
      if (it == names.end() || it->second.empty()) return refuse(ProxyFailure::resolution_unavailable);
      const auto& answers = it->second[std::min<std::size_t>(static_cast<std::size_t>(lookups), it->second.size() - 1)];
      ++lookups;
      return answers;
    };
    services.guard = [] { return ProxyFailure::none; };
    services.hold = []() -> ProxyResult<EffectHold> { return EffectHold(0); };
    services.proxy_selected = [this](std::string_view host, std::uint16_t port, std::optional<std::string_view> scheme) {
      selected.push_back({std::string(host), port, std::string(scheme.value_or("-"))});
    };
    return services;
  }
};

Routing manual(std::string url) {
  return Routing{.mode = "manual", .proxy_url = std::move(url), .no_proxy = "", .environment = {}, .reason_code = {}};
}

request::ProxyRequest plain_get() {
  auto parsed = request::parse("GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n");
  EXPECT_TRUE(parsed);
  return std::move(*parsed);
}

TEST(UpstreamInNamespace, DirectToTheFirstPinnedAddressThatAccepts) {
  if (!inside()) GTEST_SKIP() << "runs inside the test's namespaces";
  Server origin(listen_on("192.0.2.3", 7000, true), [](int peer) {
    write_text(peer, "origin\n");
    wait_for_close(peer);
  });
  auto upstream = Upstream::prepare(std::nullopt, std::nullopt);
  ASSERT_TRUE(upstream);
  std::atomic<bool> cancel{false};
  Services services;
  // 192.0.2.2 refuses port 7000; the origin at 192.0.2.3 takes it.
  PinnedDestination pinned{"example.com", {ip("192.0.2.2"), ip("192.0.2.3")}, 7000, NetworkDecision::allow};
  auto wire = (*upstream)->connect(plain_get(), pinned, allow_all(), std::nullopt, cancel, services.make());
  ASSERT_TRUE(wire) << failure_code(wire.error());
  EXPECT_EQ(read_line(*wire), "origin\n");

  PinnedDestination nowhere{"example.com", {ip("192.0.2.2")}, 7000, NetworkDecision::allow};
  EXPECT_EQ((*upstream)->connect(plain_get(), nowhere, allow_all(), std::nullopt, cancel, services.make()).error(),
            ProxyFailure::transport_unavailable);
  // A direct routing, and a bypassed destination, go the same way.
  for (const Routing& routing : {Routing{.mode = "direct", .proxy_url = std::nullopt, .no_proxy = "",
                                         .environment = {}, .reason_code = {}},
                                 Routing{.mode = "manual", .proxy_url = "http://proxy.example:3128",
                                         .no_proxy = "example.com", .environment = {}, .reason_code = {}}}) {
    auto routed = Upstream::prepare(routing, std::nullopt);
    ASSERT_TRUE(routed) << routed.error().code();
    auto direct = (*routed)->connect(plain_get(), pinned, allow_all(), std::nullopt, cancel, services.make());
    ASSERT_TRUE(direct) << failure_code(direct.error());
    EXPECT_EQ(read_line(*direct), "origin\n");
  }
  EXPECT_TRUE(services.selected.empty());
}

TEST(UpstreamInNamespace, ThroughProxiesByPinnedAddress) {
  if (!inside()) GTEST_SKIP() << "runs inside the test's namespaces";
  test_support::TestRoot authority;
  Asked http_asked, socks_asked, tls_asked;
  Server http(listen_on("192.0.2.2", 3128, true), http_proxy(http_asked, {"192.0.2.3:443"}));
  Server socks(listen_on("192.0.2.2", 1080, true),
               socks_proxy(socks_asked, {std::string("\x05\x01\x00\x01\xc0\x00\x02\x03\x01\xbb", 10)}));
  Server tls(listen_on("192.0.2.2", 8443, true), tls_proxy(tls_asked, authority));
  const RootTrust trusted(authority.certificate_der());

  // The proxy is asked for the pinned addresses, never the name; the first
  // address it cannot reach moves it on to the next, on a new connection.
  auto tunnel = request::tunnel("example.com", 443);
  ASSERT_TRUE(tunnel);
  PinnedDestination pinned{"example.com", {ip("192.0.2.3"), ip("192.0.2.9")}, 443, NetworkDecision::allow};
  const struct {
    const char* url;
    const char* greeting;
    const char* scheme;
    std::uint16_t port;
  } rows[] = {
      {"http://proxy.example:3128", "via http\n", "http", 3128},
      {"socks5h://proxy.example", "via socks\n", "-", 1080},
      {"socks5://proxy.example:1080", "via socks\n", "-", 1080},
      {"https://proxy.example:8443", "via https\n", "https", 8443},
  };
  for (const auto& row : rows) {
    auto upstream = Upstream::prepare(manual(row.url), std::nullopt, trusted);
    ASSERT_TRUE(upstream) << row.url << ": " << upstream.error().code();
    std::atomic<bool> cancel{false};
    Services services;
    auto wire = (*upstream)->connect(*tunnel, pinned, allow_all(), std::nullopt, cancel, services.make());
    ASSERT_TRUE(wire) << row.url << ": " << failure_code(wire.error());
    EXPECT_EQ(read_line(*wire), row.greeting) << row.url;
    ASSERT_EQ(services.selected.size(), 1u) << row.url;
    EXPECT_EQ(services.selected[0].host, "proxy.example");
    EXPECT_EQ(services.selected[0].port, row.port);
    EXPECT_EQ(services.selected[0].scheme, row.scheme);
  }
  EXPECT_EQ(http_asked.list(), (std::vector<std::string>{
                                   "CONNECT 192.0.2.3:443 HTTP/1.1\r\nHost: 192.0.2.3:443\r\n\r\n",
                                   "CONNECT 192.0.2.9:443 HTTP/1.1\r\nHost: 192.0.2.9:443\r\n\r\n"}));
  EXPECT_EQ(http.accepted.load(), 2);
  EXPECT_EQ(socks_asked.list().size(), 4u);
  EXPECT_EQ(socks_asked.list().back(), std::string("\x05\x01\x00\x01\xc0\x00\x02\x09\x01\xbb", 10));
  EXPECT_EQ(tls_asked.list(), (std::vector<std::string>{
                                  "CONNECT 192.0.2.3:443 HTTP/1.1\r\nHost: 192.0.2.3:443\r\n\r\n"}));

  // An HTTPS proxy whose certificate the roots do not vouch for.
  test_support::TestRoot stranger("Stranger Root");
  auto untrusting = Upstream::prepare(manual("https://proxy.example:8443"), std::nullopt,
                                      RootTrust(stranger.certificate_der()));
  ASSERT_TRUE(untrusting);
  std::atomic<bool> cancel{false};
  Services services;
  EXPECT_EQ(outcome_code((*untrusting)->connect(*tunnel, pinned, allow_all(), std::nullopt, cancel, services.make())),
            "command_network_trust_unavailable");
  EXPECT_EQ(tls_asked.list().size(), 1u);
}

TEST(UpstreamInNamespace, TheProxyEndpointIsVettedLikeADestination) {
  if (!inside()) GTEST_SKIP() << "runs inside the test's namespaces";
  Asked asked;
  Server private_proxy(listen_on("10.0.0.2", 3128, true), http_proxy(asked, {}));
  Server loopback_proxy(listen_on("127.0.0.1", 3128, false), http_proxy(asked, {}));
  auto tunnel = request::tunnel("example.com", 443);
  ASSERT_TRUE(tunnel);
  PinnedDestination pinned{"example.com", {ip("192.0.2.3")}, 443, NetworkDecision::allow};

  ManagedNetworkPolicy private_open = allow_all();
  private_open.destinations = {
      {.host = "10.0.0.2", .port = 3128, .decision = NetworkDecision::allow, .private_address = true}};
  ManagedNetworkPolicy asking = allow_all();
  asking.destinations = {{.host = "proxy.example", .port = 3128, .decision = NetworkDecision::ask}};
  ManagedNetworkPolicy denying = allow_all();
  denying.destinations = {{.host = "proxy.example", .port = 3128, .decision = NetworkDecision::deny}};
  // The command's own default and conjuncts do not judge its proxy.
  ManagedNetworkPolicy asking_by_default = allow_all();
  asking_by_default.default_decision = NetworkDecision::ask;

  test_support::TestRoot authority;
  const RootTrust trusted(authority.certificate_der());
  const struct {
    const char* name;
    const char* url;
    ManagedNetworkPolicy policy;
    std::vector<std::vector<IpAddress>> answers;
    const char* outcome;
  } rows[] = {
      {"loopback proxy", "http://127.0.0.1:3128", allow_all(), {}, "command_network_destination_denied"},
      {"mapped loopback proxy", "http://[::ffff:127.0.0.1]:3128", allow_all(), {},
       "command_network_destination_denied"},
      {"private literal not opened", "http://10.0.0.2:3128", allow_all(), {}, "command_network_destination_denied"},
      {"private literal opened", "http://10.0.0.2:3128", private_open, {}, "connected"},
      {"name resolving to a private address", "http://proxy.example:3128", private_open, {{ip("10.0.0.2")}},
       "command_network_destination_denied"},
      {"name resolving to this machine", "http://proxy.example:3128", allow_all(), {{ip("192.0.2.1")}},
       "command_network_destination_denied"},
      {"proxy the rules ask about", "http://proxy.example:3128", asking, {{ip("192.0.2.2")}},
       "command_network_proxy_unavailable"},
      {"proxy the rules deny", "http://proxy.example:3128", denying, {{ip("192.0.2.2")}},
       "command_network_destination_denied"},
      {"name answering otherwise when tried", "http://proxy.example:3128", allow_all(),
       {{ip("192.0.2.2")}, {ip("192.0.2.4")}}, "command_network_destination_changed"},
  };
  for (const auto& row : rows) {
    auto upstream = Upstream::prepare(manual(row.url), std::nullopt, trusted);
    ASSERT_TRUE(upstream) << row.name;
    std::atomic<bool> cancel{false};
    Services services;
    services.names["proxy.example"] = row.answers;
    const std::string result =
        outcome_code((*upstream)->connect(*tunnel, pinned, row.policy, std::nullopt, cancel, services.make()));
    EXPECT_EQ(result, row.outcome) << row.name;
  }
  EXPECT_EQ(loopback_proxy.accepted.load(), 0);
  EXPECT_EQ(private_proxy.accepted.load(), 1);
  EXPECT_EQ(asked.list().size(), 1u);
}

// A dual-stack socket reaches the IPv4 loopback and private hosts through
// their IPv6 spellings, so those spellings must be judged by the IPv4 rules.
TEST(UpstreamInNamespace, IPv6SpellingsOfIPv4HostsAreRefusedBeforeAnyConnect) {
  if (!inside()) GTEST_SKIP() << "runs inside the test's namespaces";
  Server loopback(listen_on("127.0.0.1", 8080, false), [](int peer) { wait_for_close(peer); });
  Server dual_stack(listen_on("::", 8081, false), [](int peer) { wait_for_close(peer); });
  Server private_host(listen_on("10.0.0.2", 8080, true), [](int peer) { wait_for_close(peer); });

  // The danger is real: connecting by such an address does reach the host.
  std::atomic<bool> cancel{false};
  const ConnectionGuard open = [] { return ProxyFailure::none; };
  const EffectHolder hold = []() -> ProxyResult<EffectHold> { return EffectHold(0); };
  auto reached = connect_macos::connect(ip("::ffff:127.0.0.1"), 8080, std::chrono::steady_clock::now() + 5s, cancel,
                                        open, hold);
  ASSERT_TRUE(reached) << failure_code(reached.error());
  reached->reset();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (loopback.accepted.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(loopback.accepted.load(), 1);

  // Names go through the real name worker, as the proxy's owner resolves them.
  DnsOwner dns(KELTO_DNS_WORKER_TEST_HOST);
  ResolveName resolve = [&](std::string_view host, PinDeadline until) {
    return dns.resolve(host, until.value_or(std::chrono::steady_clock::now() + 10s), cancel);
  };
  auto local = destination::local_addresses();
  ASSERT_TRUE(local) << failure_code(local.error());
  auto upstream = Upstream::prepare(std::nullopt, std::nullopt);
  ASSERT_TRUE(upstream);
  for (const char* host : {"::ffff:7f00:1", "::ffff:a00:2", "::7f00:1", "64:ff9b::7f00:1", "64:ff9b::a00:2",
                           "::ffff:a00:1"}) {
    for (std::uint16_t port : {8080, 8081}) {
      auto pinned = PinnedDestination::prepare(host, port, allow_all(), *local, resolve, std::nullopt);
      ASSERT_FALSE(pinned) << host;
      EXPECT_EQ(pinned.error(), ProxyFailure::destination_denied) << host;
    }
  }
  EXPECT_EQ(loopback.accepted.load(), 1);
  EXPECT_EQ(dual_stack.accepted.load(), 0);
  EXPECT_EQ(private_host.accepted.load(), 0);

  // A public host in the same spellings is pinned, as IPv4 when mapped.
  auto pinned = PinnedDestination::prepare("::ffff:c000:203", 8080, allow_all(), *local, resolve, std::nullopt);
  ASSERT_TRUE(pinned) << failure_code(pinned.error());
  EXPECT_EQ(pinned->addresses, std::vector<IpAddress>{ip("192.0.2.3")});
}

}  // namespace
}  // namespace kelto::network_proxy
