#pragma once

// Loopback TCP connections for the transport and SOCKS5 tests: the test
// plays the command's client (or the destination) on one end, the proxy's
// code runs on the other.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "kelto_core/unique_fd.hpp"
#include "kelto_platform/socket_io.hpp"
#include "runtime/terminal/network_proxy/transport.hpp"

namespace kelto::network_proxy::testing {

inline UniqueFd listen_loopback(int family = AF_INET) {
  UniqueFd listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  } else {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  }
  if (::listen(listener.get(), 16) != 0) return {};
  return listener;
}

inline std::uint16_t port_of(int socket) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
}

inline UniqueFd connect_loopback(std::uint16_t port) {
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return client;
}

// One connected loopback pair: `near` is the peer the test drives, `far`
// the end the proxy's code works on.
struct Connection {
  UniqueFd near;
  UniqueFd far;
};

inline Connection connect_pair() {
  UniqueFd listener = listen_loopback();
  Connection pair;
  pair.near = connect_loopback(port_of(listener.get()));
  pair.far = UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return pair;
}

inline bool send_text(int socket, std::string_view bytes) {
  return platform::send_all(socket, bytes, std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

// Everything the peer sends until it closes (or 10 s pass).
inline std::string read_to_end(int socket) {
  std::string out;
  (void)platform::read_until(socket, out, 1 << 30, std::chrono::steady_clock::now() + std::chrono::seconds(10),
                             [](std::string_view) { return false; });
  return out;
}

inline SourceCheck always_same() {
  return [] { return ProxyFailure::none; };
}

inline EffectHolder always_held() {
  return []() -> ProxyResult<EffectHold> { return EffectHold(0); };
}

inline ProxyClock::time_point in(std::chrono::milliseconds delay) { return ProxyClock::now() + delay; }

}  // namespace kelto::network_proxy::testing
