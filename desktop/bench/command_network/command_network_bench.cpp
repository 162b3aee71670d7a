// A command's network traffic in the end-to-end network: a bulk transfer
// (1 GiB by default) and the latency from connect to first byte of a small
// GET, direct and through the command's proxy (forward and CONNECT), each
// by IP literal and by host name. Every proxied route is set against the
// direct route to the same kind of destination, measured in the same run
// and the same namespaces, so only the route differs between a row and its
// floor. Also the cost of one source check, the step the proxy repeats
// before every read and write of a connection.
//
//   kelto_command_network_bench [BULK_BYTES] [LATENCY_SAMPLES]
//
// The client is curl (as a command would run it), so the client's own cost
// is in the floor too; latency is curl's time to first byte less its time
// to connect (to the origin, or to the proxy), which leaves out the start of
// the process. A proxied route runs as one command: one curl, one proxy,
// many requests, as an agent's command would make them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kelto_bench/floors.hpp"
#include "kelto_bench/table.hpp"
#include "kelto_netns/curl.hpp"
#include "kelto_netns/namespace.hpp"
#include "kelto_netns/network.hpp"
#include "kelto_platform/process.hpp"
#include "kelto_platform/socket_owner.hpp"
#include "runtime/terminal/network_proxy/dns_worker.hpp"
#include "proxy_fixture.hpp"

namespace {

namespace bench = kelto::bench;
namespace netns = kelto::testing::netns;
namespace e2e = kelto::network_proxy::e2e;
using namespace std::chrono_literals;

constexpr double kThroughputGoal = 0.9;  // share of the direct throughput
constexpr double kLatencyGoal = 2.0;     // times the direct latency

// One way for curl to reach the origin.
struct Route {
  std::string name;
  bool by_name = false;
  bool proxied = false;
  bool tunnel = false;  // CONNECT rather than forward
  // The direct route this one is measured against: the same request to the
  // same kind of destination (an IP literal, or a name from the hosts file).
  std::size_t floor = 0;
};

constexpr std::size_t kDirectLiteral = 0;
constexpr std::size_t kDirectName = 1;

std::string origin_url(const Route& route, const std::string& path) {
  return "http://" + std::string(route.by_name ? netns::kOriginHost : netns::kOriginV4) + path;
}

struct Timing {
  double bytes_per_second = 0;
  double connect = 0;
  double first_byte = 0;
};

// A bulk transfer slower than this is cut and its rate taken from the bytes
// that arrived, so that a slow route cannot hold the run for minutes.
constexpr int kBulkSeconds = 20;

// `count` requests for `path` in one curl (one command), each timed. With
// `cut`, a single transfer may be ended after kBulkSeconds.
std::optional<std::vector<Timing>> fetch(e2e::ProxyNetwork& network, const Route& route, const std::string& path,
                                         int count, std::chrono::milliseconds timeout, bool cut = false) {
  const auto args = [&](const std::string& proxy) {
    std::vector<std::string> out{"--fail", "-w", "%{speed_download} %{time_connect} %{time_starttransfer}\\n"};
    if (cut) out.insert(out.end(), {"--max-time", std::to_string(kBulkSeconds)});
    if (route.proxied) {
      if (route.tunnel) out.emplace_back("-p");
      out.insert(out.end(), {"-x", "http://" + proxy});
    }
    for (int i = 0; i < count; ++i) out.insert(out.end(), {"-o", "/dev/null", origin_url(route, path)});
    return out;
  };
  netns::CurlResult result;
  if (route.proxied) {
    auto command = network.start_command(
        {.policy = e2e::policy(e2e::NetworkDecision::allow, {}), .args = args, .command_id = "bench"});
    if (!command) return std::nullopt;
    result = command->finish(timeout);
    const auto failures = command->failures();
    if (!failures.empty()) std::fprintf(stderr, "%s: the proxy recorded %s\n", route.name.c_str(), failures[0].c_str());
  } else {
    result = netns::curl(args(""), timeout);
  }
  std::vector<Timing> timings;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    Timing t;
    if (std::sscanf(line.c_str(), "%lf %lf %lf", &t.bytes_per_second, &t.connect, &t.first_byte) == 3) {
      timings.push_back(t);
    }
  }
  // curl's status 28: the transfer was cut at --max-time, its rate stands.
  const bool ended = result.status == 0 || (cut && result.status == 28);
  if (cut && result.status == 28) std::fprintf(stderr, "%s: a transfer was cut after %d s\n", route.name.c_str(), kBulkSeconds);
  if (!ended || timings.size() != static_cast<std::size_t>(count)) {
    std::fprintf(stderr, "%s: curl ended with %d: %s\n", route.name.c_str(), result.status, result.err.c_str());
    return std::nullopt;
  }
  return timings;
}

// The cost of one source check of a live connection: its cheap re-check
// (the captured owner still holds the socket) and the full scan of the
// session's processes it falls back to. Nothing when no connection could
// be made to measure it on.
struct CheckCost {
  double cheap_us = 0;
  double cheap_p99_us = 0;
  double full_us = 0;
  // The attribution at accept, as the proxy makes it, and the same without
  // the pid cursor (a second listing of every process every time).
  double capture_us = 0;
  double capture_listing_twice_us = 0;
};

std::optional<CheckCost> source_check_cost(int rounds) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return std::nullopt;
  }
  // A client in a session of its own that connects and then waits.
  netns::SessionCurl client({"--max-time", "30", "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/"},
                            /*held=*/true);
  auto membership = kelto::platform::SessionMembership::anchor(client.pid());
  client.go();
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  if (!membership || accepted < 0) return std::nullopt;
  const std::atomic<bool> cancel{false};
  auto watch = kelto::platform::SourceWatch::capture(accepted, *membership, {}, cancel);
  if (!watch) {
    ::close(accepted);
    return std::nullopt;
  }
  // Back to back, as a pump runs them: the periodic look through every
  // table falls on some of them (the p99).
  std::vector<double> cheap, full;
  for (int i = 0; i < rounds * 50; ++i) {
    const auto began = bench::Clock::now();
    const auto scans = watch->full_scans();
    const auto outcome = watch->recheck(accepted, cancel);
    const double us = bench::milliseconds_since(began) * 1000;
    if (outcome != kelto::platform::SourceOutcome::same) break;
    (watch->full_scans() == scans ? cheap : full).push_back(us);
  }
  for (int i = 0; i < rounds; ++i) {
    const auto began = bench::Clock::now();
    if (kelto::platform::revalidate_socket_source(
            watch->source(), accepted,
            [&](std::chrono::steady_clock::time_point end, const std::atomic<bool>& flag) {
              return membership->snapshot({}, end, flag);
            },
            cancel) == kelto::platform::SourceOutcome::same) {
      full.push_back(bench::milliseconds_since(began) * 1000);
    }
  }
  std::vector<double> captures, listed_twice;
  for (int i = 0; i < rounds; ++i) {
    auto began = bench::Clock::now();
    if (kelto::platform::SourceWatch::capture(accepted, *membership, {}, cancel)) {
      captures.push_back(bench::milliseconds_since(began) * 1000);
    }
    began = bench::Clock::now();
    if (kelto::platform::capture_socket_source(
            accepted,
            [&](std::chrono::steady_clock::time_point end, const std::atomic<bool>& flag) {
              return membership->snapshot({}, end, flag);
            },
            cancel)) {
      listed_twice.push_back(bench::milliseconds_since(began) * 1000);
    }
  }
  ::close(accepted);
  if (cheap.empty() || full.empty() || captures.empty() || listed_twice.empty()) return std::nullopt;
  std::ranges::sort(cheap);
  const double p99 = cheap[std::min(cheap.size() - 1, cheap.size() * 99 / 100)];
  return CheckCost{bench::spread(cheap).median, p99, bench::spread(full).median, bench::spread(captures).median,
                   bench::spread(listed_twice).median};
}

// Where a host name's connect-to-first-byte goes: one question to a DNS
// worker (spawn, anchor, question, kill and reap), and the floor beneath
// it, a bare fork and exec of a program that exits at once, in a session of
// its own as the worker runs.
struct ResolveCost {
  double question_us = 0;
  double bare_spawn_us = 0;
};

std::optional<ResolveCost> resolve_cost(int rounds) {
  kelto::network_proxy::DnsOwner owner{std::filesystem::path(KELTO_DNS_WORKER_TEST_HOST)};
  const std::atomic<bool> cancel{false};
  std::vector<double> questions, spawns;
  for (int i = 0; i < rounds; ++i) {
    auto began = bench::Clock::now();
    auto addresses = owner.resolve(netns::kOriginHost, std::chrono::steady_clock::now() + 5s, cancel);
    if (!addresses) return std::nullopt;
    questions.push_back(bench::milliseconds_since(began) * 1000);
    kelto::platform::SpawnOptions options;
    options.program = "/bin/true";
    options.new_session = true;
    began = bench::Clock::now();
    auto child = kelto::platform::spawn(options);
    if (!child) return std::nullopt;
    int status = 0;
    ::waitpid(child->pid, &status, 0);
    spawns.push_back(bench::milliseconds_since(began) * 1000);
  }
  return ResolveCost{bench::spread(questions).median, bench::spread(spawns).median};
}

}  // namespace

int main(int argc, char** argv) {
  if (const int status = netns::reexec_inside(argc, argv); status >= 0) {
    if (status == 77) std::fprintf(stderr, "no user, network and mount namespaces here: skipped\n");
    return status;
  }
  const long long bulk_bytes = argc > 1 ? std::atoll(argv[1]) : 1LL << 30;
  const int samples = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  e2e::ProxyNetwork network;
  std::string why;
  if (!network.start(why)) {
    std::fprintf(stderr, "the end-to-end network did not start: %s\n", why.c_str());
    return 1;
  }

  const std::vector<Route> routes = {
      {"direct, IP literal", false, false, false, kDirectLiteral},
      {"direct, host name", true, false, false, kDirectName},
      {"forward, IP literal", false, true, false, kDirectLiteral},
      {"forward, host name", true, true, false, kDirectName},
      {"CONNECT, IP literal", false, true, true, kDirectLiteral},
      {"CONNECT, host name", true, true, true, kDirectName},
  };

  // Bulk: the routes take turns, three transfers each, after one warm-up
  // transfer so that the first route does not pay for cold caches; the
  // median of each route's three rates (a transfer cut after kBulkSeconds
  // counts with the rate of what arrived).
  const std::string bulk_path = "/bytes/" + std::to_string(bulk_bytes);
  if (!fetch(network, routes.front(), bulk_path, 1, 300s)) return 1;
  std::vector<std::vector<double>> throughput(routes.size());
  for (int round = 0; round < 3; ++round) {
    for (std::size_t r = 0; r < routes.size(); ++r) {
      auto t = fetch(network, routes[r], bulk_path, 1, 300s, /*cut=*/true);
      if (!t) return 1;
      throughput[r].push_back(t->front().bytes_per_second / (1 << 20));
    }
  }

  // Latency: the routes take turns in batches of up to 20 requests, so a
  // slow moment of the machine falls on all of them alike.
  std::vector<std::vector<double>> latency(routes.size());
  for (int done = 0; done < samples;) {
    const int batch = std::min(20, samples - done);
    for (std::size_t r = 0; r < routes.size(); ++r) {
      auto timings = fetch(network, routes[r], "/", batch, 60s);
      if (!timings) return 1;
      for (const auto& t : *timings) latency[r].push_back((t.first_byte - t.connect) * 1e6);
    }
    done += batch;
  }

  std::printf("%lld bytes per transfer, %d latency samples per route\n", bulk_bytes, samples);
  for (std::size_t r = 0; r < routes.size(); ++r) {
    const auto& route = routes[r];
    const bool is_floor = route.floor == r;
    const double rate = bench::spread(throughput[r]).median;
    const double floor_rate = bench::spread(throughput[route.floor]).median;
    bench::row("bulk, " + route.name, bench::rate(rate, "MiB/s"), bench::rate(floor_rate, "MiB/s"),
               rate / floor_rate, is_floor ? "floor" : bench::at_least(rate / floor_rate, kThroughputGoal));
    const double first_byte = bench::spread(latency[r]).median;
    const double floor_first_byte = bench::spread(latency[route.floor]).median;
    bench::row("connect to first byte (p50), " + route.name, bench::microseconds(first_byte),
               bench::microseconds(floor_first_byte), first_byte / floor_first_byte,
               is_floor ? "floor" : bench::at_most(first_byte / floor_first_byte, kLatencyGoal));
  }
  // A source check set against the direct round trip it guards.
  if (auto cost = source_check_cost(std::max(20, samples))) {
    const double floor_first_byte = bench::spread(latency[kDirectLiteral]).median;
    bench::row("one source check, re-check of the known owner (p50)", bench::microseconds(cost->cheap_us),
               bench::microseconds(floor_first_byte), cost->cheap_us / floor_first_byte);
    bench::row("one source check, re-check of the known owner (p99)", bench::microseconds(cost->cheap_p99_us),
               bench::microseconds(floor_first_byte), cost->cheap_p99_us / floor_first_byte);
    bench::row("one source check, full scan of the session (p50)", bench::microseconds(cost->full_us),
               bench::microseconds(floor_first_byte), cost->full_us / floor_first_byte);
    bench::row("capture at accept (p50)", bench::microseconds(cost->capture_us),
               bench::microseconds(floor_first_byte), cost->capture_us / floor_first_byte);
    bench::row("capture at accept listing twice (p50)", bench::microseconds(cost->capture_listing_twice_us),
               bench::microseconds(floor_first_byte), cost->capture_listing_twice_us / floor_first_byte);
  } else {
    std::fprintf(stderr, "the source check could not be measured\n");
    return 1;
  }
  if (auto cost = resolve_cost(std::max(10, samples / 2))) {
    const double floor_first_byte = bench::spread(latency[kDirectName]).median;
    bench::row("one DNS worker question (p50)", bench::microseconds(cost->question_us),
               bench::microseconds(floor_first_byte), cost->question_us / floor_first_byte);
    bench::row("bare fork and exec of /bin/true (p50)", bench::microseconds(cost->bare_spawn_us),
               bench::microseconds(floor_first_byte), cost->bare_spawn_us / floor_first_byte);
  } else {
    std::fprintf(stderr, "the DNS worker could not be measured\n");
    return 1;
  }
  return 0;
}
