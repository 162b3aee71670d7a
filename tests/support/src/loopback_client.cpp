#include "kelto_test_support/loopback_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "kelto_platform/socket_io.hpp"

namespace kelto::testing {

LoopbackListener listen_on_loopback(int backlog) {
  LoopbackListener listener;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return listener;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return listener;
  }
  listener.fd = fd;
  listener.port = ntohs(address.sin_port);
  return listener;
}

LoopbackConnection::LoopbackConnection(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return;
  }
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
}

LoopbackConnection::LoopbackConnection(LoopbackConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

LoopbackConnection::~LoopbackConnection() { close(); }

void LoopbackConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool LoopbackConnection::send(std::string_view bytes) { return platform::send_all(fd_, bytes); }

void LoopbackConnection::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

namespace {
constexpr auto kUnbounded = std::string::npos;
bool never(std::string_view) { return false; }
std::chrono::steady_clock::time_point after(std::chrono::milliseconds timeout) {
  return std::chrono::steady_clock::now() + timeout;
}
}  // namespace

std::optional<std::string> LoopbackConnection::read_line(std::chrono::milliseconds timeout) {
  (void)platform::read_until(fd_, pending_, kUnbounded, after(timeout),
                             [](std::string_view seen) { return seen.find('\n') != std::string_view::npos; });
  auto end = pending_.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = pending_.substr(0, end);
  pending_.erase(0, end + 1);
  return line;
}

std::string LoopbackConnection::read_all(std::chrono::milliseconds timeout) {
  (void)platform::read_until(fd_, pending_, kUnbounded, after(timeout), never);
  return std::exchange(pending_, {});
}

bool LoopbackConnection::peer_closed(std::chrono::milliseconds timeout) {
  // A reset counts as closed; what arrives first is kept for the readers.
  auto end = platform::read_until(fd_, pending_, kUnbounded, after(timeout), never);
  return end == platform::ReadEnd::closed || end == platform::ReadEnd::failed;
}

std::string round_trip(std::uint16_t port, std::string_view request,
                       std::chrono::milliseconds timeout) {
  LoopbackConnection connection(port);
  if (!connection.connected()) return {};
  connection.send(request);
  connection.shutdown_write();
  return connection.read_line(timeout).value_or(std::string());
}

}  // namespace kelto::testing
