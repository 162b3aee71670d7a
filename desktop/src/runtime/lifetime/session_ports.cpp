#include "runtime/lifetime/session_ports.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "kelto_core/unique_fd.hpp"

namespace kelto::session_ports {

namespace {

constexpr std::string_view kLoopbackUrl = "http://127.0.0.1:";

std::uint16_t default_of(Flavour flavour, const ServicePort& row) {
  return flavour == Flavour::packaged ? row.packaged_default : row.development_default;
}

PortRange reserved_of(Flavour flavour, const PortTable& table) {
  return flavour == Flavour::packaged ? table.packaged_reserved : table.development_reserved;
}

std::string_view prefix_of(Flavour flavour) {
  return flavour == Flavour::packaged ? "KELTO_PACKAGED_" : "KELTO_";
}

// The development gateway edge also needs the port 1000 above its own.
bool needs_twin(Flavour flavour, const ServicePort& row) {
  return flavour == Flavour::development && row.service == "gateway_edge";
}

constexpr std::uint16_t kTwinOffset = 1000;
constexpr std::uint16_t kMaxTwinBase = 65535 - kTwinOffset;

// "+9100", "09100": a decimal port from 1 to 65535.
std::optional<std::uint16_t> decimal_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> known_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return known_default_port(scheme).has_value() || scheme == "file";
}

bool forbidden_host_byte(unsigned char c, bool special) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '/': case ':': case '<': case '>': case '?': case '@': case '[':
    case '\\': case ']': case '^': case '|':
      return true;
    case '%':
      return special;  // a domain may not hold it; an opaque host may
    default:
      return false;
  }
}

// The port a URL names, or else the usual port of its scheme: what a URL
// parser gives as "port or known default". Nothing for text that is not a
// URL with a host, and for a URL without a port whose scheme has no default.
std::optional<std::uint16_t> url_port(std::string_view input) {
  std::string text;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return std::nullopt;
  }
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  bool special = is_special(scheme);
  if (scheme == "file") return std::nullopt;  // file URLs carry no port
  std::string_view rest = std::string_view(text).substr(colon + 1);
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else {
    if (!rest.starts_with("//")) return std::nullopt;  // no authority, so no port
    rest.remove_prefix(2);
  }
  auto end = rest.find_first_of(special ? "/\\?#" : "/?#");
  std::string_view authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  std::optional<std::string_view> port_text;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else {
    auto port_colon = authority.find(':');
    host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) port_text = authority.substr(port_colon + 1);
    for (char c : host) {
      if (forbidden_host_byte(static_cast<unsigned char>(c), special)) return std::nullopt;
    }
  }
  if (host.empty() && (special || port_text)) return std::nullopt;
  if (port_text && !port_text->empty()) {
    std::uint32_t value = 0;
    for (char c : *port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
  }
  return known_default_port(scheme);
}

std::vector<std::string> variables_of(Flavour flavour, const ServicePort& row) {
  std::vector<std::string> names;
  names.push_back(std::string(prefix_of(flavour)) + std::string(row.port_variable));
  if (flavour == Flavour::packaged) {
    if (row.service == "backend") names.emplace_back("KELTO_PACKAGED_BACKEND_URL");
  } else {
    if (row.service == "vault") names.emplace_back("KELTO_VAULT_ADDR");
    if (row.service == "backend") {
      names.emplace_back("KELTO_BACKEND_URL");
      names.emplace_back("VITE_KELTO_BACKEND_URL");
    }
  }
  return names;
}

const ServicePort* row_of(const PortTable& table, std::string_view service) {
  for (const auto& row : table.services) {
    if (row.service == service) return &row;
  }
  return nullptr;
}

struct Reservations {
  std::vector<std::uint16_t> ports;
  [[nodiscard]] bool holds(std::uint32_t port) const {
    return std::find(ports.begin(), ports.end(), port) != ports.end();
  }
  void add(std::uint16_t port) { ports.push_back(port); }
};

// A port this service may take: not promised to another service, free on
// loopback, and for the development gateway edge with a usable twin.
bool can_take(std::uint32_t port, bool twin, const Reservations& reserved, const PortProbe& probe) {
  if (port == 0 || port > 65535 || reserved.holds(port)) return false;
  if (twin) {
    if (port > kMaxTwinBase || reserved.holds(port + kTwinOffset)) return false;
  }
  if (!probe(static_cast<std::uint16_t>(port))) return false;
  if (twin && !probe(static_cast<std::uint16_t>(port + kTwinOffset))) return false;
  return true;
}

}  // namespace

const PortTable& service_port_table() {
  static const PortTable table{
      {{
          {"vault", "VAULT_PORT", 8200, 18200},
          {"backend", "BACKEND_PORT", 8765, 18765},
          {"gateway_edge", "GATEWAY_EDGE_PORT", 8780, 18780},
          {"gateway_worker", "GATEWAY_WORKER_PORT", 8786, 18786},
      }},
      {8840, 8871},
      {18840, 18871},
  };
  return table;
}

bool loopback_port_is_free(std::uint16_t port) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return false;
  // Like any server that will bind it later: a port left in TIME_WAIT by an
  // earlier run is free.
  int reuse = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return false;
  }
  return ::listen(listener.get(), 128) == 0;
}

std::optional<std::vector<std::uint16_t>> explicit_ports(Flavour flavour, const ServicePort& row,
                                                         const Environment& env) {
  std::uint16_t default_port = default_of(flavour, row);
  std::string default_text = std::to_string(default_port);
  std::string default_url = std::string(kLoopbackUrl) + default_text;

  std::vector<std::string> values;
  for (const auto& name : variables_of(flavour, row)) {
    auto raw = env.get(name);
    if (!raw) continue;
    auto trimmed = trim_unicode_whitespace(*raw);  // nothing when not valid text
    if (!trimmed) continue;
    while (!trimmed->empty() && trimmed->back() == '/') trimmed->pop_back();
    if (!trimmed->empty()) values.push_back(std::move(*trimmed));
  }
  bool only_defaults = std::all_of(values.begin(), values.end(), [&](const std::string& v) {
    return v == default_text || v == default_url;
  });
  if (values.empty() || only_defaults) return std::nullopt;

  std::vector<std::uint16_t> ports;
  for (const auto& value : values) {
    auto port = decimal_port(value);
    if (!port) port = url_port(value);
    if (port && *port != 0) ports.push_back(*port);
  }
  return ports;
}

SessionPortPlan plan(Flavour flavour, const Environment& env, const PortTable& table,
                     const PortProbe& probe) {
  std::array<std::optional<std::vector<std::uint16_t>>, 4> explicit_settings;
  Reservations reserved;
  for (std::size_t i = 0; i < table.services.size(); ++i) {
    const auto& row = table.services[i];
    explicit_settings[i] = explicit_ports(flavour, row, env);
    if (!explicit_settings[i]) continue;
    for (std::uint16_t port : *explicit_settings[i]) {
      reserved.add(port);
      if (needs_twin(flavour, row) && port <= kMaxTwinBase) {
        reserved.add(static_cast<std::uint16_t>(port + kTwinOffset));
      }
    }
  }

  PortRange range = reserved_of(flavour, table);
  SessionPortPlan result;
  for (std::size_t i = 0; i < table.services.size(); ++i) {
    const auto& row = table.services[i];
    std::uint16_t default_port = default_of(flavour, row);
    SessionPortAssignment assignment{std::string(row.service), default_port, default_port,
                                     SessionPortSource::unavailable};
    bool twin = needs_twin(flavour, row);
    auto take = [&](std::uint16_t port, SessionPortSource source) {
      assignment.port = port;
      assignment.source = source;
      reserved.add(port);
      if (twin) reserved.add(static_cast<std::uint16_t>(port + kTwinOffset));
    };

    if (const auto& ports = explicit_settings[i]) {
      assignment.port = ports->empty() ? default_port : ports->front();
      assignment.source = SessionPortSource::explicit_setting;
    } else if (can_take(default_port, twin, reserved, probe)) {
      take(default_port, SessionPortSource::default_port);
    } else {
      for (std::uint32_t candidate = range.first; candidate <= range.last; ++candidate) {
        if (can_take(candidate, twin, reserved, probe)) {
          take(static_cast<std::uint16_t>(candidate), SessionPortSource::reserved);
          break;
        }
      }
    }
    result.push_back(std::move(assignment));
  }
  return result;
}

std::vector<std::pair<std::string, std::string>> environment_updates(Flavour flavour,
                                                                     const SessionPortPlan& plan,
                                                                     const PortTable& table) {
  std::vector<std::pair<std::string, std::string>> updates;
  for (const auto& assignment : plan) {
    if (assignment.source != SessionPortSource::reserved) continue;
    const ServicePort* row = row_of(table, assignment.service);
    if (row == nullptr) continue;
    std::string port = std::to_string(assignment.port);
    std::string url = std::string(kLoopbackUrl) + port;
    std::string variable(row->port_variable);
    if (flavour == Flavour::packaged) updates.emplace_back("KELTO_PACKAGED_" + variable, port);
    updates.emplace_back("KELTO_" + variable, port);
    if (assignment.service == "vault") updates.emplace_back("KELTO_VAULT_ADDR", url);
    if (assignment.service == "backend") {
      if (flavour == Flavour::packaged) updates.emplace_back("KELTO_PACKAGED_BACKEND_URL", url);
      updates.emplace_back("KELTO_BACKEND_URL", url);
      updates.emplace_back("VITE_KELTO_BACKEND_URL", url);
    }
  }
  return updates;
}

std::vector<std::string> plan_messages(Flavour flavour, const SessionPortPlan& plan,
                                       const PortTable& table) {
  PortRange range = reserved_of(flavour, table);
  std::vector<std::string> lines;
  for (const auto& a : plan) {
    if (a.source == SessionPortSource::reserved) {
      lines.push_back(fmt::format(
          "[kelto-ports] {} default port {} is in use by another program; this session uses "
          "reserved port {}",
          a.service, a.default_port, a.port));
    } else if (a.source == SessionPortSource::unavailable) {
      lines.push_back(fmt::format(
          "[kelto-ports] {} default port {} and reserved ports {}-{} are all in use by other "
          "programs",
          a.service, a.default_port, range.first, range.last));
    }
  }
  return lines;
}

const SessionPortPlan& PortPlanOnce::prepare(Flavour flavour, Environment& env,
                                             const PortTable& table, const PortProbe& probe,
                                             const Report& report) {
  std::call_once(once_, [&] {
    auto planned = plan(flavour, env, table, probe);
    for (const auto& [name, value] : environment_updates(flavour, planned, table)) {
      env.set(name, value);
    }
    for (const auto& line : plan_messages(flavour, planned, table)) report(line);
    plan_ = std::move(planned);
  });
  return plan_;
}

const SessionPortPlan& prepare(Flavour flavour, Environment& env) {
  static PortPlanOnce once;
  return once.prepare(flavour, env, service_port_table(), loopback_port_is_free,
                      [](std::string_view line) {
                        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
                      });
}

}  // namespace kelto::session_ports
