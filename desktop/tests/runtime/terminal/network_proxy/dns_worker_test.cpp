// The DNS worker, started as a real process: a test host of our own stands
// in for kelto-desktop and forwards to the same entry; copies of it under
// other names misbehave on purpose. Names are resolved through the hosts
// file only ("localhost"), so no lookup leaves the machine.

#include "runtime/terminal/network_proxy/dns_worker.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <fstream>
#include <thread>

#include "kelto_platform/process.hpp"
#include "kelto_test_support/temp_dir.hpp"

namespace kelto::network_proxy {
namespace {

using namespace std::chrono_literals;
using network_policy::IpAddress;
using Clock = std::chrono::steady_clock;

const std::filesystem::path kHost = KELTO_DNS_WORKER_TEST_HOST;
const std::atomic<bool> kRunning{false};

struct Ran {
  int status = -1;
  std::string output;
};

// Starts the host with `args`, writes `input`, closes standard input at once
// or only after the worker has ended, and collects its output and status.
Ran run_host(const std::vector<std::string>& args, const std::string& input, bool close_input) {
  platform::SpawnOptions options;
  options.program = kHost;
  options.args = args;
  options.new_session = true;
  options.stdin_mode = platform::Stdio::pipe;
  options.stdout_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::null;
  auto child = platform::spawn(options).value();
  ::signal(SIGPIPE, SIG_IGN);
  (void)!::write(child.stdin_pipe.get(), input.data(), input.size());
  if (close_input) child.stdin_pipe.reset();
  Ran ran;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(child.stdout_pipe.get(), buffer, sizeof buffer)) > 0) ran.output.append(buffer, got);
  ::waitpid(child.pid, &ran.status, 0);
  return ran;
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

IpAddress ip(const char* text) { return network_policy::parse_address(text).value(); }

TEST(DnsWorker, AnswersOneValidRequestWithItsOwnIdentity) {
  auto ran = run_host({"--private-command-network-dns"}, R"({"protocol":1,"host":"localhost","budget_ms":5000})"
                                                         "\n",
                      false);
  ASSERT_EQ(exit_code(ran.status), 0);
  auto reply = json::read_text<LookupReply>(ran.output);
  ASSERT_TRUE(reply.has_value()) << ran.output;
  EXPECT_EQ(reply->protocol, 1);
  EXPECT_EQ(reply->executable, dns::executable_identity(kHost).value());
  EXPECT_NE(std::ranges::find(reply->addresses, "127.0.0.1"), reply->addresses.end());
  // The members stand in the fixed order.
  EXPECT_TRUE(ran.output.starts_with(R"({"protocol":1,"executable":{"device":)")) << ran.output;
}

TEST(DnsWorker, EndsWithStatusTwoOnEveryBadInput) {
  const std::string good = R"({"protocol":1,"host":"localhost","budget_ms":5000})";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    bool close_input;
  } cases[] = {
      {"an extra argument", {"--private-command-network-dns", "x"}, good + "\n", false},
      {"a second line", {"--private-command-network-dns"}, good + "\n" + good + "\n", false},
      {"input closed after the request", {"--private-command-network-dns"}, good + "\n", true},
      {"no line feed", {"--private-command-network-dns"}, good, true},
      {"budget 0", {"--private-command-network-dns"}, R"({"protocol":1,"host":"localhost","budget_ms":0})" "\n", false},
      {"budget 10001",
       {"--private-command-network-dns"},
       R"({"protocol":1,"host":"localhost","budget_ms":10001})" "\n",
       false},
      {"protocol 2", {"--private-command-network-dns"}, R"({"protocol":2,"host":"localhost","budget_ms":50})" "\n", false},
      {"a host not in canonical form",
       {"--private-command-network-dns"},
       R"({"protocol":1,"host":"LocalHost","budget_ms":50})" "\n",
       false},
      {"an unknown member",
       {"--private-command-network-dns"},
       R"({"protocol":1,"host":"localhost","budget_ms":50,"x":1})" "\n",
       false},
      {"a line over 512 bytes",
       {"--private-command-network-dns"},
       R"({"protocol":1,"host":")" + std::string(500, 'a') + R"(","budget_ms":50})" "\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ran = run_host(c.args, c.input, c.close_input);
    EXPECT_EQ(exit_code(ran.status), 2);
    EXPECT_TRUE(ran.output.empty());
  }
  // Without the switch the process is not a worker.
  EXPECT_EQ(exit_code(run_host({"--other"}, "", true).status), 64);
}

// A copy of the host under another name, in a private folder.
std::filesystem::path host_copy(const testing::TempDir& dir, const std::string& suffix) {
  auto path = dir / ("dns-host" + suffix);
  std::filesystem::copy_file(kHost, path);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
  return path;
}

// No child of this process is left unreaped.
bool no_child_left() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

TEST(DnsOwner, ResolvesThroughTheWorkerAndReapsIt) {
  DnsOwner owner(kHost);
  auto addresses = owner.resolve("localhost", Clock::now() + 5s, kRunning);
  ASSERT_TRUE(addresses.has_value()) << failure_code(addresses.error());
  EXPECT_EQ(addresses->front(), ip("127.0.0.1"));
  EXPECT_TRUE(std::ranges::is_sorted(*addresses, dns::address_less));
  EXPECT_FALSE(owner.holds_worker());
  EXPECT_TRUE(no_child_left());
}

TEST(DnsOwner, AnswersLiteralsAndRefusesOtherHostsWithoutAWorker) {
  // No worker could start from here: every answer comes before a launch.
  DnsOwner owner("/nonexistent/kelto-desktop");
  const auto later = Clock::now() + 5s;
  EXPECT_EQ(owner.resolve("127.0.0.1", later, kRunning).value(), std::vector<IpAddress>{ip("127.0.0.1")});
  EXPECT_EQ(owner.resolve("::1", later, kRunning).value(), std::vector<IpAddress>{ip("::1")});
  std::atomic<bool> cancelled{true};
  EXPECT_EQ(owner.resolve("127.0.0.1", later, cancelled).error(), ProxyFailure::cancelled);
  for (const char* host : {"LocalHost", " localhost", "localhost.", "", "127.1"}) {
    EXPECT_EQ(owner.resolve(host, later, kRunning).error(), ProxyFailure::resolution_unavailable) << host;
  }
  // Less than a millisecond left is no budget.
  EXPECT_EQ(owner.resolve("127.0.0.1", Clock::now() + 400us, kRunning).error(),
            ProxyFailure::resolution_unavailable);
  EXPECT_EQ(owner.resolve("localhost", Clock::now() - 1ms, kRunning).error(), ProxyFailure::resolution_unavailable);
  EXPECT_FALSE(owner.holds_worker());
}

TEST(DnsOwner, RefusesWorkersThatMisbehaveAndLeavesNothingRunning) {
  testing::TempDir dir;
  const struct {
    const char* suffix;
  } cases[] = {{"-oversize"}, {"-touching"}, {"-failing"}, {"-lingering"}, {"-padded"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    auto path = host_copy(dir, c.suffix);
    DnsOwner owner(path);
    auto addresses = owner.resolve("localhost", Clock::now() + 5s, kRunning);
    if (std::string_view(c.suffix) == "-padded") {
      // The control case: a reply in bounds, its addresses sorted and once.
      EXPECT_EQ(addresses.value(), (std::vector<IpAddress>{ip("127.0.0.1"), ip("127.0.0.2")}));
    } else if (std::string_view(c.suffix) == "-lingering") {
      // A process left in the worker's session dies with it.
      EXPECT_TRUE(addresses.has_value());
      pid_t stray = 0;
      std::ifstream(path.string() + ".pid") >> stray;
      ASSERT_GT(stray, 0);
      std::ifstream stat("/proc/" + std::to_string(stray) + "/stat");
      std::string line;
      std::getline(stat, line);
      EXPECT_TRUE(line.empty() || line.substr(line.rfind(')') + 2, 1) == "Z") << line;
    } else {
      EXPECT_EQ(addresses.error(), ProxyFailure::resolution_unavailable);
    }
    EXPECT_FALSE(owner.holds_worker());
    EXPECT_TRUE(no_child_left());
  }
}

TEST(DnsOwner, CancellationDuringTheExchangeKillsTheWorker) {
  testing::TempDir dir;
  DnsOwner owner(host_copy(dir, "-sleeping"));
  std::atomic<bool> cancel{false};
  std::thread raise([&] {
    std::this_thread::sleep_for(100ms);
    cancel.store(true, std::memory_order_release);
  });
  const auto started = Clock::now();
  auto addresses = owner.resolve("localhost", Clock::now() + 5s, cancel);
  raise.join();
  EXPECT_EQ(addresses.error(), ProxyFailure::cancelled);
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_FALSE(owner.holds_worker());
  EXPECT_TRUE(no_child_left());
}

TEST(DnsOwner, OnlyAnExecutableThatMayBeTrustedHasAnIdentity) {
  testing::TempDir dir;
  auto good = host_copy(dir, "");
  auto identity = dns::executable_identity(good);
  ASSERT_TRUE(identity.has_value());
  struct stat info {};
  ASSERT_EQ(::stat(good.c_str(), &info), 0);
  EXPECT_EQ(identity->inode, info.st_ino);
  EXPECT_EQ(identity->nanos, info.st_mtim.tv_nsec);

  auto link = dir / "link";
  std::filesystem::create_symlink(good, link);
  auto writable = host_copy(dir, "-writable");
  ::chmod(writable.c_str(), 0775);
  auto plain = host_copy(dir, "-plain");
  ::chmod(plain.c_str(), 0644);
  auto empty = dir / "empty";
  std::ofstream(empty).flush();
  ::chmod(empty.c_str(), 0755);
  for (const auto& path : {link, writable, plain, empty, dir.path(), dir / "missing"}) {
    EXPECT_EQ(dns::executable_identity(path).error(), ProxyFailure::resolution_unavailable) << path;
  }
  // A worker from a group-writable file is never asked.
  EXPECT_EQ(DnsOwner(writable).resolve("localhost", Clock::now() + 5s, kRunning).error(),
            ProxyFailure::resolution_unavailable);
}

// Hand-made getaddrinfo answers.
struct Records {
  std::vector<sockaddr_in> v4s;
  std::vector<sockaddr_in6> v6s;
  std::vector<addrinfo> list;

  void add_v4(const char* text) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, text, &address.sin_addr);
    v4s.push_back(address);
    list.push_back(addrinfo{0, AF_INET, SOCK_STREAM, IPPROTO_TCP, sizeof(sockaddr_in), nullptr, nullptr, nullptr});
  }
  void add_v6(const char* text, std::uint32_t scope = 0) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_scope_id = scope;
    ::inet_pton(AF_INET6, text, &address.sin6_addr);
    v6s.push_back(address);
    list.push_back(addrinfo{0, AF_INET6, SOCK_STREAM, IPPROTO_TCP, sizeof(sockaddr_in6), nullptr, nullptr, nullptr});
  }
  // Links the records in the order they were added.
  const addrinfo* link() {
    std::size_t next_v4 = 0;
    std::size_t next_v6 = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      list[i].ai_addr = list[i].ai_family == AF_INET ? reinterpret_cast<sockaddr*>(&v4s[next_v4++])
                                                     : reinterpret_cast<sockaddr*>(&v6s[next_v6++]);
      list[i].ai_next = i + 1 < list.size() ? &list[i + 1] : nullptr;
    }
    return list.empty() ? nullptr : list.data();
  }
};

TEST(DnsWorker, AddressListsAreTakenWholeOrNotAtAll) {
  {
    Records records;
    records.add_v6("::1");
    records.add_v4("10.0.0.2");
    records.add_v4("10.0.0.1");
    records.add_v4("10.0.0.2");
    auto addresses = dns::numeric_addresses(records.link());
    ASSERT_TRUE(addresses.has_value());
    EXPECT_EQ(*addresses, (std::vector<IpAddress>{ip("10.0.0.1"), ip("10.0.0.2"), ip("::1")}));
  }
  const struct {
    const char* name;
    std::function<void(Records&)> fill;
    std::function<void(Records&)> spoil;
  } refused[] = {
      {"a scope id", [](Records& r) { r.add_v6("fe80::1", 2); }, nullptr},
      {"a datagram record", [](Records& r) { r.add_v4("10.0.0.1"); }, [](Records& r) { r.list[0].ai_socktype = SOCK_DGRAM; }},
      {"a short address", [](Records& r) { r.add_v4("10.0.0.1"); }, [](Records& r) { r.list[0].ai_addrlen = 8; }},
      {"65 distinct addresses",
       [](Records& r) {
         for (int i = 0; i < 65; ++i) r.add_v4(("10.0.1." + std::to_string(i)).c_str());
       },
       nullptr},
      {"257 records",
       [](Records& r) {
         for (int i = 0; i < 257; ++i) r.add_v4("10.0.0.1");
       },
       nullptr},
      {"a loop", [](Records& r) { r.add_v4("10.0.0.1"), r.add_v4("10.0.0.2"); },
       [](Records& r) { r.list[1].ai_next = &r.list[0]; }},
      {"nothing", [](Records&) {}, nullptr},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Records records;
    c.fill(records);
    const addrinfo* list = records.link();
    if (c.spoil) c.spoil(records);
    EXPECT_FALSE(dns::numeric_addresses(list).has_value());
  }
}

}  // namespace
}  // namespace kelto::network_proxy
