// The single-instance primary's reader of a later launch's hand-off, fed
// through a socket the way a peer of the same user sends it: a length
// prefix and a JSON record of arguments and working folder.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "kelto_core/unique_fd.hpp"
#include "kelto_platform/single_instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 128 * 1024) return 0;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) return 0;
  kelto::UniqueFd reader(pair[0]);
  kelto::UniqueFd writer(pair[1]);
  // A larger socket buffer takes the whole input at once.
  int buffer = 512 * 1024;
  ::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(reader.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(writer.get(), data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) return 0;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(writer.get(), SHUT_WR);
  auto launch = kelto::single_instance::receive_launch(
      reader.get(), std::chrono::steady_clock::now() + std::chrono::seconds(2));
  if (launch) {
    std::size_t total = launch->cwd.size();
    for (const auto& arg : launch->args) total += arg.size();
    if (total + 4 > size) __builtin_trap();
  }
  return 0;
}
