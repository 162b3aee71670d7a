#include "runtime/channel/transport/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kelto_core/secret.hpp"
#include "kelto_platform/socket_io.hpp"

namespace kelto::runtime_control::transport {

Result<BoundListener> bind_loopback_listener() {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return fail("runtime_control_bind_failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s.get(), SOMAXCONN) != 0) {
    return fail("runtime_control_bind_failed");
  }
  socklen_t length = sizeof address;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail("runtime_control_bind_failed");
  }
  return BoundListener{std::move(s), ntohs(address.sin_port)};
}

Result<Socket> duplicate(const Socket& socket) {
  int fd = ::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail("socket_duplicate_failed");
  return Socket(fd);
}

bool set_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

void set_send_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  int ms = static_cast<int>(std::max<std::int64_t>(0, timeout.count()));
  int r = ::poll(&p, 1, ms);
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (r == 0) return 0;
  // End-of-stream, errors and hang-ups are read by the caller's recv.
  return 1;
}

bool send_all(int fd, std::string_view bytes) { return platform::send_all(fd, bytes); }

void shutdown_and_drain(int fd) {
  using namespace std::chrono_literals;
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + 100ms;
  char chunk[4096];
  std::size_t drained = 0;
  while (drained < 4 * 1024 * 1024) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    if (wait_readable(fd, left) <= 0) break;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  secure_wipe(chunk, sizeof chunk);
}

void name_this_thread(std::string_view name) {
  char os_name[16] = {};
  name.copy(os_name, 15);
  (void)pthread_setname_np(pthread_self(), os_name);
}

}  // namespace kelto::runtime_control::transport
