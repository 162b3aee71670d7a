// A command's network traffic in the end-to-end network: a bulk transfer
// (1 GiB by default) and the latency from connect to first byte of a small
// GET, each by IP literal and by host name. The floor is the same transfer
// sent directly over the veth pair to the origin, measured in the same run
// and the same namespaces, so only the route differs between rows.
//
//   kelto_command_network_bench [BULK_BYTES] [LATENCY_SAMPLES]
//
// The client is curl (as a command would run it), so the client's own cost
// is in the floor too; latency is curl's time to first byte less its time
// to connect (to the origin, or to the proxy), which leaves out the start of
// the process.

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelto_bench/table.hpp"
#include "kelto_netns/curl.hpp"
#include "kelto_netns/namespace.hpp"
#include "kelto_netns/network.hpp"

namespace {

namespace bench = kelto::bench;
namespace netns = kelto::testing::netns;
using namespace std::chrono_literals;

constexpr double kThroughputGoal = 0.9;  // share of the direct throughput
constexpr double kLatencyGoal = 2.0;     // times the direct latency

// One way for curl to reach the origin: the arguments that pick the route,
// given the origin URL of the request.
struct Route {
  std::string name;
  bool by_name = false;
  std::function<std::vector<std::string>(const std::string& url)> args;
  // The direct route this one is measured against: the same request by the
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

std::optional<Timing> fetch(const Route& route, const std::string& path, std::chrono::milliseconds timeout) {
  auto args = route.args(origin_url(route, path));
  args.insert(args.end(), {"-o", "/dev/null", "-w", "%{speed_download} %{time_connect} %{time_starttransfer}",
                           "--fail", origin_url(route, path)});
  const auto result = netns::curl(args, timeout);
  Timing t;
  if (result.status != 0 ||
      std::sscanf(result.out.c_str(), "%lf %lf %lf", &t.bytes_per_second, &t.connect, &t.first_byte) != 3) {
    std::fprintf(stderr, "%s: curl ended with %d: %s\n", route.name.c_str(), result.status, result.err.c_str());
    return std::nullopt;
  }
  return t;
}

// The routes the proxy adds to the table: forward and CONNECT, each by IP
// literal and by host name, through a command's proxy in this namespace.
std::vector<Route> proxied_routes() { return {}; }

}  // namespace

int main(int argc, char** argv) {
  if (const int status = netns::reexec_inside(argc, argv); status >= 0) {
    if (status == 77) std::fprintf(stderr, "no user, network and mount namespaces here: skipped\n");
    return status;
  }
  const long long bulk_bytes = argc > 1 ? std::atoll(argv[1]) : 1LL << 30;
  const int samples = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  std::string why;
  auto network = netns::OriginNetwork::start({}, &why);
  if (!network) {
    std::fprintf(stderr, "the end-to-end network did not start: %s\n", why.c_str());
    return 1;
  }

  std::vector<Route> routes = {
      {"direct, IP literal", false, [](const std::string&) { return std::vector<std::string>{}; }, kDirectLiteral},
      {"direct, host name", true, [](const std::string&) { return std::vector<std::string>{}; }, kDirectName},
  };
  for (auto& route : proxied_routes()) routes.push_back(std::move(route));

  // Bulk: the routes take turns, three transfers each, after one warm-up
  // transfer so that the first route does not pay for cold caches; the
  // median of each route's three counts.
  const std::string bulk_path = "/bytes/" + std::to_string(bulk_bytes);
  if (!fetch(routes.front(), bulk_path, 300s)) return 1;
  std::vector<std::vector<double>> throughput(routes.size());
  for (int round = 0; round < 3; ++round) {
    for (std::size_t r = 0; r < routes.size(); ++r) {
      auto t = fetch(routes[r], bulk_path, 300s);
      if (!t) return 1;
      throughput[r].push_back(t->bytes_per_second / (1 << 20));
    }
  }

  // Latency: the routes take turns sample by sample, so a slow moment of the
  // machine falls on all of them alike.
  std::vector<std::vector<double>> latency(routes.size());
  for (int i = 0; i < samples; ++i) {
    for (std::size_t r = 0; r < routes.size(); ++r) {
      auto t = fetch(routes[r], "/", 20s);
      if (!t) return 1;
      latency[r].push_back((t->first_byte - t->connect) * 1e6);
    }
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
  return 0;
}
