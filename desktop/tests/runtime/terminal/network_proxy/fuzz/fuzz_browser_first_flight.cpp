// A browser tunnel's first flight, bytes from the browser: fed to the
// ClientHello acceptor in pieces whose sizes the input chooses, then judged
// against a CONNECT host that the input also chooses.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "runtime/terminal/network_proxy/browser_tls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace tls = kelto::network_proxy::browser_tls;
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0];
  const std::size_t host_size = data[1] % 32;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string_view host = bytes.substr(0, std::min(host_size, bytes.size()));
  bytes.remove_prefix(host.size());
  tls::ClientHelloAcceptor acceptor;
  while (!bytes.empty() && acceptor.state() == tls::ClientHelloAcceptor::State::incomplete) {
    const auto chunk = bytes.substr(0, piece);
    bytes.remove_prefix(chunk.size());
    (void)acceptor.feed(chunk);
  }
  if (acceptor.state() == tls::ClientHelloAcceptor::State::complete) {
    const auto& hello = acceptor.hello();
    // What the acceptor hands over was bounded by the wire's own lengths.
    if (hello.server_name && (hello.server_name->empty() || hello.server_name->size() > 255)) __builtin_trap();
    if (hello.protocols) {
      for (const auto& protocol : *hello.protocols) {
        if (protocol.empty() || protocol.size() > 255) __builtin_trap();
      }
    }
    (void)tls::hello_confirms(host, hello);
  }
  (void)tls::server_name_matches(host, bytes.empty() ? std::nullopt : std::optional<std::string_view>(bytes));
  return 0;
}
