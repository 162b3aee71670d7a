// What an upstream proxy answers the proxy's handshake: the first byte picks
// an HTTP CONNECT response head, or whole replies read off a socket by the
// HTTP and SOCKS5 handshakes (the peer's end follows the bytes).
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/terminal/network_proxy/upstream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace proxy = kelto::network_proxy;
  if (size == 0 || size > 65536) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 3 == 0) {
    (void)proxy::upstream::connect_response(bytes);
    return 0;
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  kelto::UniqueFd peer(ends[1]);
  int room = 1 << 20;
  ::setsockopt(peer.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  if (::write(peer.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ::close(ends[0]);
    return 0;
  }
  ::shutdown(peer.get(), SHUT_WR);
  auto wire = proxy::Wire::make(kelto::UniqueFd(ends[0]));
  if (!wire) return 0;
  proxy::UpstreamServices services;
  services.guard = [] { return proxy::ProxyFailure::none; };
  services.hold = []() -> proxy::ProxyResult<proxy::EffectHold> { return proxy::EffectHold(0); };
  std::atomic<bool> cancel{false};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  kelto::network_policy::IpAddress address;
  address.ipv4 = 0xc0000201;
  if (data[0] % 3 == 1) {
    (void)proxy::upstream::http_connect(*wire, address, 443, deadline, cancel, services);
  } else {
    (void)proxy::upstream::socks_connect(*wire, address, 443, deadline, cancel, services);
  }
  return 0;
}
