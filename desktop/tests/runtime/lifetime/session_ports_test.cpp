#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelto_core/unique_fd.hpp"
#include "runtime/lifetime/session_ports.hpp"

namespace kelto::session_ports {
namespace {

using Updates = std::vector<std::pair<std::string, std::string>>;

// A probe over a set of busy ports: planning logic without touching the
// real ports.
PortProbe busy(std::set<std::uint16_t> ports) {
  return [ports = std::move(ports)](std::uint16_t port) { return !ports.contains(port); };
}

std::vector<std::uint16_t> ports_of(const SessionPortPlan& plan) {
  std::vector<std::uint16_t> out;
  for (const auto& a : plan) out.push_back(a.port);
  return out;
}

std::vector<SessionPortSource> sources_of(const SessionPortPlan& plan) {
  std::vector<SessionPortSource> out;
  for (const auto& a : plan) out.push_back(a.source);
  return out;
}

constexpr auto D = SessionPortSource::default_port;
constexpr auto E = SessionPortSource::explicit_setting;
constexpr auto R = SessionPortSource::reserved;
constexpr auto U = SessionPortSource::unavailable;

TEST(SessionPorts, PlansDefaultsWhenEverythingIsFree) {
  auto planned = plan(Flavour::packaged, Environment{}, service_port_table(), busy({}));
  EXPECT_EQ(planned, (SessionPortPlan{{"vault", 8200, 8200, D},
                                      {"backend", 8765, 8765, D},
                                      {"gateway_edge", 8780, 8780, D},
                                      {"gateway_worker", 8786, 8786, D}}));
  EXPECT_TRUE(environment_updates(Flavour::packaged, planned).empty());
  EXPECT_TRUE(plan_messages(Flavour::packaged, planned).empty());
  auto development = plan(Flavour::development, Environment{}, service_port_table(), busy({}));
  EXPECT_EQ(ports_of(development), (std::vector<std::uint16_t>{18200, 18765, 18780, 18786}));
}

TEST(SessionPorts, ReadsExplicitSettings) {
  struct Case {
    Flavour flavour;
    std::vector<std::string> env;
    std::string service;
    std::optional<std::vector<std::uint16_t>> ports;
  };
  using P = std::vector<std::uint16_t>;
  const std::vector<Case> cases = {
      {Flavour::packaged, {}, "backend", std::nullopt},
      {Flavour::packaged, {"KELTO_PACKAGED_BACKEND_URL=http://127.0.0.1:8765/"}, "backend", std::nullopt},
      {Flavour::packaged, {"KELTO_PACKAGED_BACKEND_PORT=8765", "KELTO_PACKAGED_BACKEND_URL= http://127.0.0.1:8765//"}, "backend", std::nullopt},
      {Flavour::packaged, {"KELTO_PACKAGED_BACKEND_PORT= 9100 "}, "backend", P{9100}},
      {Flavour::packaged, {"KELTO_PACKAGED_BACKEND_PORT=+9100"}, "backend", P{9100}},
      {Flavour::packaged, {"KELTO_PACKAGED_BACKEND_URL=https://example.test"}, "backend", P{443}},
      {Flavour::packaged, {"KELTO_PACKAGED_BACKEND_URL=ws://user:pw@host:9200/path"}, "backend", P{9200}},
      {Flavour::packaged, {"KELTO_PACKAGED_BACKEND_URL=http://[::1]:9300"}, "backend", P{9300}},
      {Flavour::packaged, {"KELTO_PACKAGED_BACKEND_URL=http://localhost"}, "backend", P{80}},
      {Flavour::packaged, {"KELTO_PACKAGED_BACKEND_URL=ftp://files.test"}, "backend", P{21}},
      {Flavour::packaged, {"KELTO_PACKAGED_BACKEND_PORT=8765", "KELTO_PACKAGED_BACKEND_URL=http://h:9400"}, "backend", P{8765, 9400}},
      // Set, but nothing usable: explicit with no port.
      {Flavour::packaged, {"KELTO_PACKAGED_BACKEND_PORT=0"}, "backend", P{}},
      {Flavour::packaged, {"KELTO_PACKAGED_BACKEND_PORT=70000"}, "backend", P{}},
      {Flavour::packaged, {"KELTO_PACKAGED_BACKEND_PORT=localhost:9000"}, "backend", P{}},
      {Flavour::packaged, {"KELTO_PACKAGED_BACKEND_URL=custom://host"}, "backend", P{}},
      {Flavour::packaged, {"KELTO_PACKAGED_BACKEND_URL=http://h:0"}, "backend", P{}},
      {Flavour::packaged, {"KELTO_PACKAGED_BACKEND_URL=http://h:99999"}, "backend", P{}},
      {Flavour::packaged, {"KELTO_PACKAGED_BACKEND_URL=http://:9000"}, "backend", P{}},
      // Blank, slashes only or not valid text: as if unset.
      {Flavour::packaged, {"KELTO_PACKAGED_BACKEND_PORT=   "}, "backend", std::nullopt},
      {Flavour::packaged, {"KELTO_PACKAGED_BACKEND_PORT=///"}, "backend", std::nullopt},
      {Flavour::packaged, {"KELTO_PACKAGED_BACKEND_PORT=\xff"}, "backend", std::nullopt},
      // Each flavour reads only its own variables.
      {Flavour::packaged, {"KELTO_BACKEND_URL=http://h:9500", "KELTO_BACKEND_PORT=9501"}, "backend", std::nullopt},
      {Flavour::development, {"KELTO_PACKAGED_BACKEND_PORT=9100"}, "backend", std::nullopt},
      {Flavour::development, {"KELTO_BACKEND_PORT=18765", "VITE_KELTO_BACKEND_URL=http://127.0.0.1:9600"}, "backend", P{18765, 9600}},
      {Flavour::development, {"KELTO_VAULT_ADDR=http://127.0.0.1:18200/"}, "vault", std::nullopt},
      {Flavour::development, {"KELTO_VAULT_ADDR=http://127.0.0.1:28200"}, "vault", P{28200}},
      {Flavour::packaged, {"KELTO_PACKAGED_GATEWAY_EDGE_PORT=9700"}, "gateway_edge", P{9700}},
  };
  for (const auto& c : cases) {
    const ServicePort* row = nullptr;
    for (const auto& r : service_port_table().services) {
      if (r.service == c.service) row = &r;
    }
    ASSERT_NE(row, nullptr);
    auto env = Environment::from_entries(c.env);
    EXPECT_EQ(explicit_ports(c.flavour, *row, env), c.ports)
        << (c.env.empty() ? std::string("(empty)") : c.env.back());
  }
}

TEST(SessionPorts, MovesTakenDefaultsIntoTheReservedRange) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::set<std::uint16_t> busy_ports;
    std::vector<std::uint16_t> ports;
    std::vector<SessionPortSource> sources;
  };
  std::set<std::uint16_t> whole_range;
  for (std::uint16_t p = 8840; p <= 8871; ++p) whole_range.insert(p);
  auto with_range = whole_range;
  with_range.insert(8765);
  const std::vector<Case> cases = {
      {"backend busy", {}, {8765}, {8200, 8840, 8780, 8786}, {D, R, D, D}},
      {"two busy", {}, {8200, 8765}, {8840, 8841, 8780, 8786}, {R, R, D, D}},
      {"first reserved busy", {}, {8765, 8840}, {8200, 8841, 8780, 8786}, {D, R, D, D}},
      {"explicit takes a default", {"KELTO_PACKAGED_VAULT_PORT=8765"}, {}, {8765, 8840, 8780, 8786},
       {E, R, D, D}},
      {"explicit takes a reserved port", {"KELTO_PACKAGED_VAULT_PORT=8840"}, {8765},
       {8840, 8841, 8780, 8786}, {E, R, D, D}},
      {"explicit is not probed", {"KELTO_PACKAGED_BACKEND_PORT=9100"}, {9100},
       {8200, 9100, 8780, 8786}, {D, E, D, D}},
      {"explicit but unusable", {"KELTO_PACKAGED_BACKEND_PORT=0"}, {}, {8200, 8765, 8780, 8786},
       {D, E, D, D}},
      {"all taken", {}, with_range, {8200, 8765, 8780, 8786}, {D, U, D, D}},
  };
  for (const auto& c : cases) {
    auto planned = plan(Flavour::packaged, Environment::from_entries(c.env), service_port_table(),
                        busy(c.busy_ports));
    EXPECT_EQ(ports_of(planned), c.ports) << c.name;
    EXPECT_EQ(sources_of(planned), c.sources) << c.name;
  }
}

TEST(SessionPorts, DevelopmentGatewayEdgeNeedsItsTwin) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::set<std::uint16_t> busy_ports;
    std::uint16_t edge;
    SessionPortSource source;
  };
  const std::vector<Case> cases = {
      {"free", {}, {}, 18780, D},
      {"twin busy", {}, {19780}, 18840, R},
      {"twin of first reserved busy", {}, {19780, 19840}, 18841, R},
      // An explicit edge port reserves its twin for the others.
      {"twin reserved by explicit port", {"KELTO_GATEWAY_EDGE_PORT=17780"}, {}, 17780, E},
  };
  for (const auto& c : cases) {
    auto planned = plan(Flavour::development, Environment::from_entries(c.env),
                        service_port_table(), busy(c.busy_ports));
    EXPECT_EQ(planned[2].port, c.edge) << c.name;
    EXPECT_EQ(planned[2].source, c.source) << c.name;
  }
  // The worker whose default is another service's explicit twin moves away.
  auto planned = plan(Flavour::development,
                      Environment::from_entries({"KELTO_GATEWAY_EDGE_PORT=17786"}),
                      service_port_table(), busy({}));
  EXPECT_EQ(planned[3].port, 18840);
  EXPECT_EQ(planned[3].source, R);
  // A busy edge default moves the edge alone.
  planned = plan(Flavour::development, Environment{}, service_port_table(), busy({18780}));
  EXPECT_EQ(planned[2].port, 18840);
  EXPECT_EQ(planned[3].port, 18786);
}

TEST(SessionPorts, PublishesReservedChoices) {
  SessionPortPlan planned = {{"vault", 8200, 8841, R},
                             {"backend", 8765, 8840, R},
                             {"gateway_edge", 8780, 8780, U},
                             {"gateway_worker", 8786, 9999, E}};
  EXPECT_EQ(environment_updates(Flavour::packaged, planned),
            (Updates{{"KELTO_PACKAGED_VAULT_PORT", "8841"},
                     {"KELTO_VAULT_PORT", "8841"},
                     {"KELTO_VAULT_ADDR", "http://127.0.0.1:8841"},
                     {"KELTO_PACKAGED_BACKEND_PORT", "8840"},
                     {"KELTO_BACKEND_PORT", "8840"},
                     {"KELTO_PACKAGED_BACKEND_URL", "http://127.0.0.1:8840"},
                     {"KELTO_BACKEND_URL", "http://127.0.0.1:8840"},
                     {"VITE_KELTO_BACKEND_URL", "http://127.0.0.1:8840"}}));
  EXPECT_EQ(environment_updates(Flavour::development, {{"backend", 18765, 18840, R}}),
            (Updates{{"KELTO_BACKEND_PORT", "18840"},
                     {"KELTO_BACKEND_URL", "http://127.0.0.1:18840"},
                     {"VITE_KELTO_BACKEND_URL", "http://127.0.0.1:18840"}}));
  EXPECT_EQ(plan_messages(Flavour::packaged, planned),
            (std::vector<std::string>{
                "[kelto-ports] vault default port 8200 is in use by another program; this session "
                "uses reserved port 8841",
                "[kelto-ports] backend default port 8765 is in use by another program; this "
                "session uses reserved port 8840",
                "[kelto-ports] gateway_edge default port 8780 and reserved ports 8840-8871 are all "
                "in use by other programs"}));
  EXPECT_EQ(plan_messages(Flavour::development, {{"vault", 18200, 18200, U}}),
            (std::vector<std::string>{"[kelto-ports] vault default port 18200 and reserved ports "
                                      "18840-18871 are all in use by other programs"}));
}

// A listener on an ephemeral loopback port, held until released.
struct Listener {
  UniqueFd fd;
  std::uint16_t port = 0;
  Listener() {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd.get(), 1);
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
};

TEST(SessionPorts, ProbesRealLoopbackPorts) {
  Listener held;
  ASSERT_NE(held.port, 0);
  EXPECT_FALSE(loopback_port_is_free(held.port));
  std::uint16_t port = held.port;
  held.fd.reset();
  EXPECT_TRUE(loopback_port_is_free(port));
  EXPECT_TRUE(loopback_port_is_free(port));  // the probe let go of it again
}

TEST(SessionPorts, PlansAgainstRealListeners) {
  // Defaults and a one-port reserved range made of ephemeral ports: the
  // backend's default is held by a listener, the rest are free.
  Listener vault, backend, edge, worker, spare;
  PortTable table{{{{"vault", "VAULT_PORT", vault.port, 0},
                    {"backend", "BACKEND_PORT", backend.port, 0},
                    {"gateway_edge", "GATEWAY_EDGE_PORT", edge.port, 0},
                    {"gateway_worker", "GATEWAY_WORKER_PORT", worker.port, 0}}},
                  {spare.port, spare.port},
                  {0, 0}};
  vault.fd.reset();
  edge.fd.reset();
  worker.fd.reset();
  spare.fd.reset();

  Environment env = Environment::from_entries({"HOME=/home/someone"});
  std::vector<std::string> lines;
  PortPlanOnce once;
  const auto& planned = once.prepare(Flavour::packaged, env, table, loopback_port_is_free,
                                     [&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(sources_of(planned), (std::vector<SessionPortSource>{D, R, D, D}));
  EXPECT_EQ(planned[1].port, spare.port);
  std::string port = std::to_string(spare.port);
  EXPECT_EQ(env.get("KELTO_PACKAGED_BACKEND_PORT"), port);
  EXPECT_EQ(env.get("KELTO_BACKEND_PORT"), port);
  EXPECT_EQ(env.get("KELTO_PACKAGED_BACKEND_URL"), "http://127.0.0.1:" + port);
  EXPECT_EQ(env.get("KELTO_BACKEND_URL"), "http://127.0.0.1:" + port);
  EXPECT_EQ(env.get("VITE_KELTO_BACKEND_URL"), "http://127.0.0.1:" + port);
  EXPECT_EQ(env.get("HOME"), "/home/someone");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("backend default port " + std::to_string(backend.port)),
            std::string::npos);

  // Later calls return the first plan and change and print nothing.
  Environment other;
  const auto& again = once.prepare(Flavour::development, other, service_port_table(),
                                   busy({}), [&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(&again, &planned);
  EXPECT_TRUE(other.entries().empty());
  EXPECT_EQ(lines.size(), 1u);
}

TEST(SessionPorts, ConcurrentFirstCallersShareOnePlan) {
  PortPlanOnce once;
  std::atomic<int> probes{0};
  auto counting = [&](std::uint16_t) {
    ++probes;
    return true;
  };
  Environment a, b;
  const SessionPortPlan* seen[2] = {};
  {
    std::jthread first([&] {
      seen[0] = &once.prepare(Flavour::packaged, a, service_port_table(), counting, [](auto) {});
    });
    std::jthread second([&] {
      seen[1] = &once.prepare(Flavour::packaged, b, service_port_table(), counting, [](auto) {});
    });
  }
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(probes.load(), 4);
}

}  // namespace
}  // namespace kelto::session_ports
