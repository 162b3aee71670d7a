// A command's first TLS flight as the inspected tunnel's server layer reads
// it: any bytes, in any cut, end in a handshake, a wait for more, or a
// refusal, never in more than the first-flight bound buffered.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kelto_test_support/test_command_ca.hpp"
#include "runtime/terminal/network_proxy/tls_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace proxy = kelto::network_proxy;
  static kelto::test_support::TestRoot root;
  static ssl_ctx_st* const config = root.server_context("api.test");
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  kelto::UniqueFd peer(fds[1]);
  auto server = proxy::wire::server_connection(config);
  if (!server) __builtin_trap();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t initial = size == 0 ? 0 : data[0] % (size + 1);
  auto wire = proxy::Wire::make(kelto::UniqueFd(fds[0]), std::move(*server), bytes.substr(0, initial));
  if (!wire) return 0;
  const std::string_view rest = bytes.substr(initial);
  if (!rest.empty() && ::send(peer.get(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) return 0;
  ::shutdown(peer.get(), SHUT_WR);
  for (int i = 0; i < 64; ++i) {
    auto polled = wire->poll();
    if (!polled) break;
  }
  return 0;
}
