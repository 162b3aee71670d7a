// The first request of a proxy connection, as a SOCKS5 client (or anything
// else) sends it: the input arrives over a socket pair whose writing side
// then ends, so every read ends in bytes or the end of stream.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kelto_browser_contract/network_policy.hpp"
#include "kelto_core/unique_fd.hpp"
#include "runtime/terminal/network_proxy/socks5.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace proxy = kelto::network_proxy;
  // Beyond a socket buffer's worth the writer would block; the reader never
  // needs more than a greeting, a request and a 32 KiB head.
  if (size > 40000) return 0;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  kelto::UniqueFd client(ends[0]);
  kelto::UniqueFd proxy_end(ends[1]);
  int buffer = 1 << 20;
  (void)::setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  (void)::setsockopt(proxy_end.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  for (std::size_t sent = 0; sent < size;) {
    ssize_t n = ::send(client.get(), data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) return 0;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(client.get(), SHUT_WR);

  std::atomic<bool> cancel{false};
  proxy::SourceCheck source = [] { return proxy::ProxyFailure::none; };
  proxy::EffectHolder hold = []() -> proxy::ProxyResult<proxy::EffectHold> { return proxy::EffectHold(0); };
  auto read = proxy::socks5::read_request(proxy_end.get(), proxy::ProxyClock::now() + std::chrono::seconds(5), cancel,
                                          source, hold);
  if (read) {
    // Whatever was accepted names a canonical destination the road can judge.
    const auto& request = read->request;
    if (request.port == 0) __builtin_trap();
    auto canonical = kelto::network_policy::canonical_host(request.host);
    if (!canonical || *canonical != request.host) __builtin_trap();
    if (read->socks5 && (!request.connect || !read->following.empty())) __builtin_trap();
  }
  return 0;
}
