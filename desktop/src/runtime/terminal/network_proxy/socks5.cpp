#include "runtime/terminal/network_proxy/socks5.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "kelto_browser_contract/network_policy.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_core/utf8.hpp"
#include "runtime/terminal/network_policy/registry.hpp"

namespace kelto::network_proxy {

namespace socks5 {

namespace {

[[nodiscard]] bool interrupted() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// Zeroed on release: the bytes name the command's destination.
template <std::size_t N>
struct WipedBytes {
  WipedBytes() = default;
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { secure_wipe(bytes.data(), bytes.size()); }
  std::array<std::uint8_t, N> bytes{};
};

}  // namespace

std::array<std::uint8_t, 10> refusal(std::uint8_t code) noexcept {
  return {kVersion, code, 0, kIpv4, 0, 0, 0, 0, 0, 0};
}

EffectHolder lease_effect(const network_policy::CommandPolicyLease& lease) {
  return [&lease]() -> ProxyResult<EffectHold> {
    auto effect = lease.effect();
    if (!effect) return refuse(ProxyFailure::source_unavailable);
    return EffectHold(std::move(*effect));
  };
}

ProxyFailure Reader::checks() const {
  if (cancel_->load(std::memory_order_acquire)) return ProxyFailure::cancelled;
  if (ProxyClock::now() >= deadline_) return ProxyFailure::transport_unavailable;
  if (ProxyFailure checked = *source_ ? (*source_)() : ProxyFailure::source_unavailable;
      checked != ProxyFailure::none) {
    return checked;
  }
  if (cancel_->load(std::memory_order_acquire)) return ProxyFailure::cancelled;
  if (ProxyClock::now() >= deadline_) return ProxyFailure::transport_unavailable;
  return ProxyFailure::none;
}

ProxyFailure Reader::exact(std::span<std::uint8_t> buffer) {
  std::size_t have = 0;
  while (have < buffer.size()) {
    if (ProxyFailure checked = checks(); checked != ProxyFailure::none) return checked;
    ssize_t n = ::recv(client_, buffer.data() + have, buffer.size() - have, MSG_DONTWAIT);
    if (n < 0) {
      if (!interrupted()) return ProxyFailure::transport_unavailable;
      wait_step(client_, POLLIN);
      continue;
    }
    if (n == 0) return ProxyFailure::request_invalid;
    have += static_cast<std::size_t>(n);
  }
  return checks();
}

ProxyFailure Reader::reply(std::span<const std::uint8_t> bytes, const EffectHolder& hold) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    if (ProxyFailure checked = checks(); checked != ProxyFailure::none) return checked;
    ssize_t n = 0;
    {
      if (!hold) return ProxyFailure::source_unavailable;
      auto held = hold();
      if (!held) return held.error();
      if (cancel_->load(std::memory_order_acquire)) return ProxyFailure::cancelled;
      if (ProxyClock::now() >= deadline_) return ProxyFailure::transport_unavailable;
      n = ::send(client_, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    if (n < 0) {
      if (!interrupted()) return ProxyFailure::transport_unavailable;
      wait_step(client_, POLLOUT);
      continue;
    }
    if (n == 0) return ProxyFailure::transport_unavailable;
    sent += static_cast<std::size_t>(n);
  }
  return ProxyFailure::none;
}

ProxyFailure Reader::refused(std::uint8_t code, const EffectHolder& hold) {
  auto bytes = refusal(code);
  ProxyFailure written = reply(bytes, hold);
  return written == ProxyFailure::none ? ProxyFailure::request_invalid : written;
}

namespace {

// The standard text of an address in network order.
void address_text(int family, const std::uint8_t* address, WipedText& out) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, address, text, sizeof text);
  out.text() = text;
  secure_wipe(text, sizeof text);
}

// The SOCKS5 exchange after the first byte was seen to be 5.
ProxyResult<FirstRequest> negotiate(Reader& reader, const EffectHolder& hold) {
  auto fail = [](ProxyFailure failure) { return refuse(failure); };

  WipedBytes<2> greeting;
  if (ProxyFailure f = reader.exact(greeting.bytes); f != ProxyFailure::none) return fail(f);
  if (greeting.bytes[0] != kVersion || greeting.bytes[1] == 0) return fail(ProxyFailure::request_invalid);

  WipedBytes<255> methods;
  std::span<std::uint8_t> offered(methods.bytes.data(), greeting.bytes[1]);
  if (ProxyFailure f = reader.exact(offered); f != ProxyFailure::none) return fail(f);
  bool no_auth = std::find(offered.begin(), offered.end(), kNoAuthentication) != offered.end();
  const std::array<std::uint8_t, 2> choice{kVersion, no_auth ? kNoAuthentication : kNoAcceptableMethod};
  if (ProxyFailure f = reader.reply(choice, hold); f != ProxyFailure::none) return fail(f);
  if (!no_auth) return fail(ProxyFailure::request_invalid);

  WipedBytes<4> head;
  if (ProxyFailure f = reader.exact(head.bytes); f != ProxyFailure::none) return fail(f);
  if (head.bytes[0] != kVersion || head.bytes[2] != 0) return fail(reader.refused(kGeneralFailure, hold));
  if (head.bytes[1] != kConnect) return fail(reader.refused(kCommandNotSupported, hold));

  WipedText host;
  switch (head.bytes[3]) {
    case kIpv4: {
      WipedBytes<4> address;
      if (ProxyFailure f = reader.exact(address.bytes); f != ProxyFailure::none) return fail(f);
      address_text(AF_INET, address.bytes.data(), host);
      break;
    }
    case kDomain: {
      WipedBytes<1> length;
      if (ProxyFailure f = reader.exact(length.bytes); f != ProxyFailure::none) return fail(f);
      if (length.bytes[0] == 0) return fail(reader.refused(kAddressTypeNotSupported, hold));
      WipedBytes<255> name;
      std::span<std::uint8_t> named(name.bytes.data(), length.bytes[0]);
      if (ProxyFailure f = reader.exact(named); f != ProxyFailure::none) return fail(f);
      host.text().assign(reinterpret_cast<const char*>(named.data()), named.size());
      if (!utf8::valid(host.view())) return fail(ProxyFailure::request_invalid);
      break;
    }
    case kIpv6: {
      WipedBytes<16> address;
      if (ProxyFailure f = reader.exact(address.bytes); f != ProxyFailure::none) return fail(f);
      address_text(AF_INET6, address.bytes.data(), host);
      break;
    }
    default:
      return fail(reader.refused(kAddressTypeNotSupported, hold));
  }

  WipedBytes<2> port;
  if (ProxyFailure f = reader.exact(port.bytes); f != ProxyFailure::none) return fail(f);
  auto canonical = network_policy::canonical_host(host.view());
  if (!canonical) return fail(ProxyFailure::request_invalid);
  auto tunnel = request::tunnel(std::move(*canonical),
                                static_cast<std::uint16_t>((port.bytes[0] << 8) | port.bytes[1]));
  if (!tunnel) return fail(tunnel.error());
  FirstRequest first;
  first.request = std::move(*tunnel);
  first.socks5 = true;
  return first;
}

}  // namespace

ProxyResult<FirstRequest> read_request(int client, ProxyClock::time_point read_deadline,
                                       const std::atomic<bool>& cancel, const SourceCheck& source,
                                       const EffectHolder& hold) {
  if (!set_nonblocking(client)) return refuse(ProxyFailure::transport_unavailable);
  if (cancel.load(std::memory_order_acquire)) return refuse(ProxyFailure::cancelled);

  std::uint8_t first = 0;
  for (;;) {
    if (ProxyClock::now() >= read_deadline) return refuse(ProxyFailure::transport_unavailable);
    if (ProxyFailure checked = source ? source() : ProxyFailure::source_unavailable; checked != ProxyFailure::none) {
      return refuse(checked);
    }
    if (cancel.load(std::memory_order_acquire)) return refuse(ProxyFailure::cancelled);
    if (ProxyClock::now() >= read_deadline) return refuse(ProxyFailure::transport_unavailable);
    ssize_t n = ::recv(client, &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 1) break;
    if (n == 0) return refuse(ProxyFailure::request_invalid);
    if (!interrupted()) return refuse(ProxyFailure::transport_unavailable);
    wait_step(client, POLLIN);
    if (cancel.load(std::memory_order_acquire)) return refuse(ProxyFailure::cancelled);
  }

  if (first != kVersion) {
    auto read = transport::read_request(client, read_deadline, cancel, source);
    if (!read) return refuse(read.error());
    FirstRequest http;
    http.request = std::move(read->request);
    http.following = std::move(read->following);
    return http;
  }
  Reader reader(client, read_deadline, cancel, source);
  return negotiate(reader, hold);
}

}  // namespace socks5

namespace protocol {

std::optional<WipedText> success_reply(bool socks5, bool tunnel, const PeerAddress& upstream_local) {
  WipedText reply;
  if (socks5) {
    std::string& out = reply.text();
    out.reserve(22);
    out.push_back(static_cast<char>(socks5::kVersion));
    out.push_back(0);
    out.push_back(0);
    if (upstream_local.storage.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(upstream_local.storage);
      out.push_back(static_cast<char>(socks5::kIpv4));
      out.append(reinterpret_cast<const char*>(&in.sin_addr), 4);
      out.append(reinterpret_cast<const char*>(&in.sin_port), 2);  // already network order
    } else if (upstream_local.storage.ss_family == AF_INET6) {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(upstream_local.storage);
      out.push_back(static_cast<char>(socks5::kIpv6));
      out.append(reinterpret_cast<const char*>(&in6.sin6_addr), 16);
      out.append(reinterpret_cast<const char*>(&in6.sin6_port), 2);
    } else {
      return std::nullopt;
    }
  } else if (tunnel) {
    reply.text() = kTunnelEstablished;
  }
  return reply;
}

}  // namespace protocol

}  // namespace kelto::network_proxy
