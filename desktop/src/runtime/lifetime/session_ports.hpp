#pragma once

// The session's loopback port plan: the runtime's four loopback services
// (secret store, backend, gateway edge, gateway worker) keep a port the user
// set explicitly, use their default when it is free, and otherwise move to a
// free port of a small reserved range. The plan is made once, at start-up,
// and its replacements are published into the desktop's environment value,
// from which every later child's environment is built.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelto_core/env.hpp"

namespace kelto::session_ports {

// Which defaults, variable prefix and reserved range apply.
enum class Flavour : std::uint8_t { packaged, development };

struct ServicePort {
  std::string_view service;        // "vault", "backend", "gateway_edge", "gateway_worker"
  std::string_view port_variable;  // "VAULT_PORT", ...
  std::uint16_t packaged_default;
  std::uint16_t development_default;
};

struct PortRange {
  std::uint16_t first;
  std::uint16_t last;
};

// The service table in planning order, and the reserved ranges. Fixed in
// the product; tests plan against a table of ephemeral ports instead.
struct PortTable {
  std::array<ServicePort, 4> services;
  PortRange packaged_reserved;
  PortRange development_reserved;
};

[[nodiscard]] const PortTable& service_port_table();

enum class SessionPortSource : std::uint8_t {
  default_port,      // the default port was free
  explicit_setting,  // set by the user in the environment
  reserved,          // the default was taken; a reserved port was free
  unavailable,       // the default and the whole reserved range were taken
};

struct SessionPortAssignment {
  std::string service;
  std::uint16_t default_port = 0;
  std::uint16_t port = 0;  // the default when unavailable
  SessionPortSource source = SessionPortSource::default_port;
  friend bool operator==(const SessionPortAssignment&, const SessionPortAssignment&) = default;
};

using SessionPortPlan = std::vector<SessionPortAssignment>;

// True when a TCP listener can be bound to 127.0.0.1 on the port; the probe
// listener is closed at once.
[[nodiscard]] bool loopback_port_is_free(std::uint16_t port);

using PortProbe = std::function<bool(std::uint16_t)>;

// The explicit ports of one service, in variable order; nothing when the
// user set nothing but the defaults. The list may be empty (set, but no
// usable port).
[[nodiscard]] std::optional<std::vector<std::uint16_t>> explicit_ports(
    Flavour flavour, const ServicePort& row, const Environment& env);

// The four assignments, in table order. Never fails.
[[nodiscard]] SessionPortPlan plan(Flavour flavour, const Environment& env,
                                   const PortTable& table = service_port_table(),
                                   const PortProbe& probe = loopback_port_is_free);

// The (name, value) pairs that publish the plan's reserved choices.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> environment_updates(
    Flavour flavour, const SessionPortPlan& plan, const PortTable& table = service_port_table());

// One line (without newline) for each reserved or unavailable service.
[[nodiscard]] std::vector<std::string> plan_messages(Flavour flavour, const SessionPortPlan& plan,
                                                     const PortTable& table = service_port_table());

// Plans once: the first call computes the plan, publishes its updates into
// `env` in order, reports each message line and keeps the plan; every later
// call returns that plan unchanged, whatever its arguments. Concurrent first
// callers wait for the one that computes it.
class PortPlanOnce {
 public:
  using Report = std::function<void(std::string_view line)>;
  const SessionPortPlan& prepare(Flavour flavour, Environment& env, const PortTable& table,
                                 const PortProbe& probe, const Report& report);

 private:
  std::once_flag once_;
  SessionPortPlan plan_;
};

// The process-wide plan: called once by process entry, before the runtime
// controller and any runtime process, with the desktop's environment value;
// messages go to standard error.
const SessionPortPlan& prepare(Flavour flavour, Environment& env);

}  // namespace kelto::session_ports
