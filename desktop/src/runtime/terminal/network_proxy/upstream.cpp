#include "runtime/terminal/network_proxy/upstream.hpp"

#include <poll.h>

#include <algorithm>
#include <charconv>

#include "kelto_core/utf8.hpp"

namespace kelto::network_proxy {

namespace {

using Clock = std::chrono::steady_clock;
using network_controls::ManagedNetworkPolicy;
using network_controls::NetworkDecision;

constexpr ProxyFailure kUnavailable = ProxyFailure::proxy_unavailable;

// Ends the calling step with the failure of a step that failed.
#define UPSTREAM_TRY(step)                         \
  do {                                             \
    if (auto done_ = (step); !done_) return refuse(done_.error()); \
  } while (false)

// A pass that moved nothing waits for the socket for at most one step, so a
// retirement or a deadline is seen within 2 ms.
void pause(const Wire& wire, bool writing) {
  pollfd entry{.fd = wire.socket(), .events = static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), .revents = 0};
  (void)::poll(&entry, 1, static_cast<int>(kStepWait.count()));
}

ProxyStatus checked(upstream::Deadline deadline, const std::atomic<bool>& cancel, const UpstreamServices& services) {
  ProxyFailure failure = connect_macos::check(deadline, cancel, services.guard);
  if (failure != ProxyFailure::none) return refuse(failure);
  return {};
}

// The start of one handshake pass: the checks, the policy effect for this
// pass, and the TLS records moved (whether any moved).
struct Pass {
  EffectHold hold;
  bool progress = false;
};

ProxyResult<Pass> begin_pass(Wire& wire, upstream::Deadline deadline, const std::atomic<bool>& cancel,
                             const UpstreamServices& services) {
  UPSTREAM_TRY(checked(deadline, cancel, services));
  auto hold = services.hold();
  if (!hold) return refuse(hold.error());
  auto moved = wire.poll();
  if (!moved) return refuse(moved.error());
  return Pass{std::move(*hold), *moved};
}

// Writes what is left of `bytes`; true when some went out.
ProxyResult<bool> send_rest(Wire& wire, std::string_view bytes, std::size_t& sent) {
  WireIo io = wire.write(bytes.substr(sent));
  if (io.kind == WireIo::Kind::ended || io.kind == WireIo::Kind::failed) return refuse(kUnavailable);
  if (!io.moved()) return false;
  if (io.bytes == 0) return refuse(kUnavailable);
  sent += io.bytes;
  return true;
}

// The address as a CONNECT authority: an IPv6 address in brackets.
std::string authority(std::string_view host, std::uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(std::to_string(port));
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool named(std::string_view name, std::string_view expected) {
  return name.size() == expected.size() &&
         std::equal(name.begin(), name.end(), expected.begin(), [](char a, char b) { return lower(a) == b; });
}

bool reason_text(std::string_view text) {
  return std::ranges::none_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

bool field_value(std::string_view text) {
  return std::ranges::none_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

struct ProxyEndpoint {
  std::string scheme;
  std::string host;  // canonical
  std::uint16_t port = 0;
};

ProxyResult<ProxyEndpoint> endpoint(const url::Url& proxy) {
  std::uint16_t default_port = 0;
  if (proxy.scheme == "http") {
    default_port = 80;
  } else if (proxy.scheme == "https") {
    default_port = 443;
  } else if (proxy.scheme == "socks5" || proxy.scheme == "socks5h") {
    default_port = 1080;
  } else {
    return refuse(kUnavailable);
  }
  std::string_view host = proxy.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return refuse(kUnavailable);
  auto canonical = network_policy::canonical_host(host);
  if (!canonical) return refuse(kUnavailable);
  return ProxyEndpoint{proxy.scheme, std::move(*canonical), proxy.port.value_or(default_port)};
}

// Connects to the first of `addresses` that accepts; a transport failure
// moves on to the next address, anything else ends the attempt.
ProxyResult<Wire> first_accepting(std::span<const IpAddress> addresses, std::uint16_t port, upstream::Deadline deadline,
                                  const std::atomic<bool>& cancel, const UpstreamServices& services,
                                  ProxyFailure exhausted) {
  for (const IpAddress& address : addresses) {
    auto socket = connect_macos::connect(address, port, deadline, cancel, services.guard, services.hold);
    if (socket) return Wire::make(std::move(*socket));
    if (socket.error() != ProxyFailure::transport_unavailable) return refuse(socket.error());
  }
  return refuse(exhausted);
}

}  // namespace

Result<std::shared_ptr<Upstream>> Upstream::prepare(const std::optional<Routing>& routing,
                                                    const std::optional<child_ca::PublicCaBundleReference>& bundle) {
  return prepare(routing, bundle, child_ca::CaCertificatesTrustSettings());
}

Result<std::shared_ptr<Upstream>> Upstream::prepare(const std::optional<Routing>& routing,
                                                    const std::optional<child_ca::PublicCaBundleReference>& bundle,
                                                    const child_ca::TrustSettingsSource& settings) {
  if (!routing) return std::shared_ptr<Upstream>(new Upstream(std::nullopt, nullptr));
  if (!routing->checked()) return fail(kUserEnvironmentInvalid);
  child_ca::SharedClientConfig trust;
  if (routing->mode != "direct" && routing->mode != "unavailable") {
    auto made = child_ca::upstream_trust(settings, bundle);
    if (!made) return fail(made.error());
    trust = std::move(*made);
  }
  return std::shared_ptr<Upstream>(new Upstream(routing, std::move(trust)));
}

ProxyResult<Wire> Upstream::connect(const request::ProxyRequest& request, const PinnedDestination& destination,
                                    const ManagedNetworkPolicy& policy, PinDeadline caller_deadline,
                                    const std::atomic<bool>& cancel, const UpstreamServices& services) const {
  const auto now = Clock::now();
  upstream::Deadline deadline = now + kUpstreamBudget;
  if (caller_deadline) {
    if (*caller_deadline <= now) return refuse(ProxyFailure::source_unavailable);
    deadline = std::min(deadline, *caller_deadline);
  }
  UPSTREAM_TRY(checked(deadline, cancel, services));

  std::optional<url::Url> proxy;
  if (routing_) {
    UPSTREAM_TRY(routing_->checked());
    auto selected =
        routing_->select(upstream::destination_url(request, destination.host, destination.port), cancel,
                         services.system_proxy);
    if (!selected) return refuse(selected.error());
    proxy = std::move(*selected);
  }
  if (!proxy) {
    return first_accepting(destination.addresses, destination.port, deadline, cancel, services,
                           ProxyFailure::transport_unavailable);
  }

  UPSTREAM_TRY(checked(deadline, cancel, services));
  auto parsed = endpoint(*proxy);
  if (!parsed) return refuse(parsed.error());
  const ProxyEndpoint& via = *parsed;
  const bool http = via.scheme == "http" || via.scheme == "https";
  if (services.proxy_selected) {
    services.proxy_selected(via.host, via.port, http ? std::optional<std::string_view>(via.scheme) : std::nullopt);
  }
  UPSTREAM_TRY(checked(deadline, cancel, services));

  // The proxy is a destination of the command too, under its own rules
  // alone: a proxy it must ask about is no proxy it can use unattended.
  ManagedNetworkPolicy endpoint_policy;
  endpoint_policy.default_decision = NetworkDecision::allow;
  endpoint_policy.destinations = policy.destinations;
  switch (network_controls::decision(endpoint_policy, via.host, via.port)) {
    case NetworkDecision::ask: return refuse(kUnavailable);
    case NetworkDecision::deny: return refuse(ProxyFailure::destination_denied);
    case NetworkDecision::allow: break;
  }
  auto local = services.local_addresses();
  if (!local) return refuse(local.error());
  auto pinned_proxy =
      PinnedDestination::prepare(via.host, via.port, endpoint_policy, *local, services.resolve, deadline);
  if (!pinned_proxy) return refuse(pinned_proxy.error());

  for (const IpAddress& target : destination.addresses) {
    UPSTREAM_TRY(checked(deadline, cancel, services));
    local = services.local_addresses();
    if (!local) return refuse(local.error());
    pinned_proxy = PinnedDestination::revalidate(*pinned_proxy, endpoint_policy, *local, services.resolve, deadline);
    if (!pinned_proxy) return refuse(pinned_proxy.error());

    auto wire = first_accepting(pinned_proxy->addresses, via.port, deadline, cancel, services, kUnavailable);
    if (!wire) return wire;
    if (via.scheme == "https") {
      if (!trust_) return refuse(ProxyFailure::trust_unavailable);
      auto layer = wire::client_connection(trust_->context(), via.host);
      if (!layer) {
        return refuse(layer.error() == ProxyFailure::request_invalid ? kUnavailable : ProxyFailure::trust_unavailable);
      }
      UPSTREAM_TRY(wire->add_tls(std::move(*layer)));
    }
    auto through = http ? upstream::http_connect(*wire, target, destination.port, deadline, cancel, services)
                        : upstream::socks_connect(*wire, target, destination.port, deadline, cancel, services);
    if (!through) return refuse(through.error());
    if (*through) return wire;
  }
  return refuse(kUnavailable);
}

namespace upstream {

std::string destination_url(const request::ProxyRequest& request, std::string_view host, std::uint16_t port) {
  if (request.connect) return "https://" + authority(host, port) + "/";
  return "http://" + authority(host, port) + std::string(request.path.view());
}

ProxyResult<bool> connect_response(std::string_view head) {
  if (!head.ends_with("\r\n\r\n") || head.size() > kMaxProxyResponseHead || !utf8::valid(head)) {
    return refuse(kUnavailable);
  }
  head.remove_suffix(4);
  const std::size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  std::string_view fields = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  if (line_end != std::string_view::npos && fields.empty()) return refuse(kUnavailable);

  const std::size_t first = status_line.find(' ');
  if (first == std::string_view::npos) return refuse(kUnavailable);
  const std::size_t second = status_line.find(' ', first + 1);
  if (second == std::string_view::npos) return refuse(kUnavailable);
  const std::string_view version = status_line.substr(0, first);
  const std::string_view status = status_line.substr(first + 1, second - first - 1);
  if (version != "HTTP/1.0" && version != "HTTP/1.1") return refuse(kUnavailable);
  if (status != "200" && status != "502" && status != "503" && status != "504") return refuse(kUnavailable);
  if (!reason_text(status_line.substr(second + 1))) return refuse(kUnavailable);

  bool length_seen = false;
  while (!fields.empty()) {
    const std::size_t end = fields.find("\r\n");
    const std::string_view line = fields.substr(0, end);
    fields = end == std::string_view::npos ? std::string_view() : fields.substr(end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return refuse(kUnavailable);
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    if (!request::token(name) || !field_value(value)) return refuse(kUnavailable);
    // A proxy that wants credentials, another protocol or a framed body
    // has not opened a plain tunnel.
    if (named(name, "upgrade") || named(name, "proxy-authenticate") || named(name, "transfer-encoding")) {
      return refuse(kUnavailable);
    }
    if (named(name, "content-length")) {
      if (length_seen) return refuse(kUnavailable);
      length_seen = true;
      const std::string_view digits = trimmed(value);
      std::uint64_t length = 0;
      auto [at, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
      if (digits.empty() || error != std::errc() || at != digits.data() + digits.size() ||
          !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return refuse(kUnavailable);
      }
      if (status == "200" && digits != "0") return refuse(kUnavailable);
    }
  }
  return status == "200";
}

ProxyResult<bool> http_connect(Wire& wire, const IpAddress& address, std::uint16_t port, Deadline deadline,
                               const std::atomic<bool>& cancel, const UpstreamServices& services) {
  const std::string target = authority(network_policy::canonical_address(address), port);
  const std::string head = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  std::size_t sent = 0;
  WipedText response;
  // Room for the longest head up front, so no copy of it is left behind.
  response.text().reserve(kMaxProxyResponseHead);
  for (;;) {
    auto pass = begin_pass(wire, deadline, cancel, services);
    if (!pass) return refuse(pass.error());
    if (sent < head.size()) {
      // Nothing goes out before every TLS layer carries application data.
      if (!wire.handshaking()) {
        auto wrote = send_rest(wire, head, sent);
        if (!wrote) return refuse(wrote.error());
        pass->progress |= *wrote;
      }
    } else {
      // One byte at a time: whatever follows the head is the destination's
      // and stays in the wire for the pump.
      char byte = 0;
      WireIo io = wire.read(std::span<char>(&byte, 1));
      if (io.kind == WireIo::Kind::ended || io.kind == WireIo::Kind::failed) return refuse(kUnavailable);
      if (io.moved() && io.bytes == 1) {
        response.text().push_back(byte);
        pass->progress = true;
        if (response.view().ends_with("\r\n\r\n")) return connect_response(response.view());
        if (response.size() >= kMaxProxyResponseHead) return refuse(kUnavailable);
      }
    }
    pass->hold.release();
    if (!pass->progress) pause(wire, sent < head.size() || wire.tls_output_pending());
  }
}

ProxyResult<WipedText> exchange(Wire& wire, std::string_view bytes, std::size_t expected, Deadline deadline,
                                const std::atomic<bool>& cancel, const UpstreamServices& services) {
  WipedText received;
  received.text().assign(expected, '\0');
  std::size_t sent = 0;
  std::size_t got = 0;
  for (;;) {
    if (sent == bytes.size() && got == expected && !wire.tls_output_pending()) return received;
    auto pass = begin_pass(wire, deadline, cancel, services);
    if (!pass) return refuse(pass.error());
    if (sent < bytes.size()) {
      auto wrote = send_rest(wire, bytes, sent);
      if (!wrote) return refuse(wrote.error());
      pass->progress |= *wrote;
    } else if (got < expected) {
      WireIo io = wire.read(std::span<char>(received.text().data() + got, expected - got));
      if (io.kind == WireIo::Kind::ended || io.kind == WireIo::Kind::failed) return refuse(kUnavailable);
      if (io.moved() && io.bytes > 0) {
        got += io.bytes;
        pass->progress = true;
      }
    }
    pass->hold.release();
    if (!pass->progress) pause(wire, sent < bytes.size() || wire.tls_output_pending());
  }
}

ProxyResult<bool> socks_connect(Wire& wire, const IpAddress& address, std::uint16_t port, Deadline deadline,
                                const std::atomic<bool>& cancel, const UpstreamServices& services) {
  auto method = exchange(wire, std::string_view("\x05\x01\x00", 3), 2, deadline, cancel, services);
  if (!method) return refuse(method.error());
  if (method->view() != std::string_view("\x05\x00", 2)) return refuse(kUnavailable);

  // The pinned address, never a name, whichever SOCKS scheme was chosen.
  std::string ask("\x05\x01\x00", 3);
  if (address.family == IpAddress::Family::ipv4) {
    ask.push_back('\x01');
    for (int shift = 24; shift >= 0; shift -= 8) ask.push_back(static_cast<char>((address.ipv4 >> shift) & 0xff));
  } else {
    ask.push_back('\x04');
    for (std::uint16_t group : address.ipv6) {
      ask.push_back(static_cast<char>(group >> 8));
      ask.push_back(static_cast<char>(group & 0xff));
    }
  }
  ask.push_back(static_cast<char>(port >> 8));
  ask.push_back(static_cast<char>(port & 0xff));
  auto reply = exchange(wire, ask, 4, deadline, cancel, services);
  if (!reply) return refuse(reply.error());
  const std::string_view head = reply->view();
  if (head[0] != '\x05' || head[2] != '\x00') return refuse(kUnavailable);
  const auto code = static_cast<unsigned char>(head[1]);
  if (code >= 3 && code <= 6) return false;
  if (code != 0) return refuse(kUnavailable);

  // The bound address is of no use here, but it must be read off the wire.
  std::size_t rest = 0;
  switch (head[3]) {
    case '\x01': rest = 6; break;
    case '\x04': rest = 18; break;
    case '\x03': {
      auto length = exchange(wire, {}, 1, deadline, cancel, services);
      if (!length) return refuse(length.error());
      rest = static_cast<unsigned char>(length->view()[0]) + std::size_t{2};
      if (rest == 2) return refuse(kUnavailable);
      break;
    }
    default: return refuse(kUnavailable);
  }
  auto bound = exchange(wire, {}, rest, deadline, cancel, services);
  if (!bound) return refuse(bound.error());
  return true;
}

}  // namespace upstream

}  // namespace kelto::network_proxy
