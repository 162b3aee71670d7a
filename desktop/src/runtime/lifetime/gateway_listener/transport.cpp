#include "runtime/lifetime/gateway_listener/transport.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_platform/socket_io.hpp"
#include "runtime/lifetime/gateway_listener/request_framing.hpp"
#include "runtime/lifetime/gateway_listener/websocket_relay.hpp"

namespace kelto::gateway_listener::transport {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kHeadTimeout = 2s;
constexpr auto kWriteTimeout = 2s;
constexpr auto kConnectTimeout = 2s;
constexpr int kPassMilliseconds = 25;
constexpr std::size_t kChunk = 16'384;

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

UniqueFd connect_upstream(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return fd;
  }
  if (errno != EINPROGRESS) return {};
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kConnectTimeout).count())) != 1) {
    return {};
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return {};
  return fd;
}

void close_both_ways(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

enum class HeadWait : std::uint8_t { complete, peer_closed, refused };

// Waits for the end of the first request head: at most 16,384 bytes, at most
// two seconds from the start.
HeadWait wait_for_head(int fd, std::string& head) {
  auto end = platform::read_until(fd, head, kMaxHeadBytes, Clock::now() + kHeadTimeout, [](std::string_view seen) {
    return seen.find("\r\n\r\n") != std::string_view::npos;
  });
  if (end == platform::ReadEnd::complete) return HeadWait::complete;
  if (end == platform::ReadEnd::closed && head.empty()) return HeadWait::peer_closed;
  return HeadWait::refused;
}

// Passes what the gateway edge has already sent on to the client before its
// connection is given up for a WebSocket.
void drain_upstream(int upstream, int client) {
  std::array<char, kChunk> chunk{};
  while (true) {
    const auto got = ::recv(upstream, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (got <= 0 ||
        !write_all(client, std::string_view(chunk.data(), static_cast<std::size_t>(got)))) {
      return;
    }
  }
}

// Relays bytes both ways until both directions ended, a side failed, or
// `stop` is set. Each request head the client sends is judged: a WebSocket
// upgrade, even after plain requests on the same connection, leaves the
// relay for the guard (the answer is then true, the upgrade head waiting in
// the framer).
bool relay_plain(int client, int upstream, RequestFramer& framer, const std::atomic<bool>& stop) {
  std::array<char, kChunk> chunk{};
  bool client_open = true;
  bool upstream_open = true;
  std::optional<Clock::time_point> head_started;
  std::string forward;

  auto judge = [&]() -> std::optional<bool> {
    forward.clear();
    const auto verdict = framer.next(forward);
    if (!forward.empty() && !write_all(upstream, forward)) return false;
    if (verdict == RequestFramer::Verdict::failed) return false;
    if (verdict == RequestFramer::Verdict::websocket) return true;
    if (framer.head_in_progress()) {
      if (!head_started) head_started = Clock::now();
    } else {
      head_started.reset();
    }
    return std::nullopt;
  };
  // The bytes that came with the first head.
  if (auto decided = judge()) return *decided;

  while (!stop.load() && (client_open || upstream_open)) {
    std::array<pollfd, 2> fds{pollfd{client_open ? client : -1, POLLIN, 0},
                              pollfd{upstream_open ? upstream : -1, POLLIN, 0}};
    const int ready = ::poll(fds.data(), fds.size(), kPassMilliseconds);
    if (ready < 0 && errno != EINTR) return false;
    if (head_started && Clock::now() - *head_started > kHeadTimeout) return false;
    if (ready <= 0) continue;

    if (client_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const auto got = ::recv(client, chunk.data(), chunk.size(), 0);
      if (got > 0) {
        framer.append(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
        if (auto decided = judge()) {
          if (*decided) drain_upstream(upstream, client);
          return *decided;
        }
      } else if (got == 0) {
        // A head cut short is never forwarded.
        client_open = false;
        head_started.reset();
        ::shutdown(upstream, SHUT_WR);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return false;
      }
    }
    if (upstream_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const auto got = ::recv(upstream, chunk.data(), chunk.size(), 0);
      if (got > 0) {
        if (!write_all(client, std::string_view(chunk.data(), static_cast<std::size_t>(got)))) {
          return false;
        }
      } else if (got == 0) {
        upstream_open = false;
        ::shutdown(client, SHUT_WR);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return false;
      }
    }
  }
  return false;
}

}  // namespace

bool write_all(int fd, std::string_view data) { return platform::send_all(fd, data, Clock::now() + kWriteTimeout); }

void configure_socket(int fd) noexcept {
  const timeval read_timeout{0, kPassMilliseconds * 1000};
  const timeval write_timeout{2, 0};
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_timeout, sizeof read_timeout);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &write_timeout, sizeof write_timeout);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void handle_connection(UniqueFd client, std::uint16_t upstream_port,
                       const std::atomic<bool>& stop) {
  if (!set_nonblocking(client.get())) return close_both_ways(client.get());
  std::string received;
  const auto waited = wait_for_head(client.get(), received);
  if (waited == HeadWait::refused) return close_both_ways(client.get());

  RequestFramer framer;
  framer.append(received);
  if (waited == HeadWait::complete &&
      classify_head(received.substr(0, received.find("\r\n\r\n") + 4)) == HeadKind::websocket) {
    relay_websocket(std::move(client), framer.take_buffer(), upstream_port, stop);
    return;
  }

  UniqueFd upstream = connect_upstream(upstream_port);
  if (!upstream) return close_both_ways(client.get());
  configure_socket(client.get());
  configure_socket(upstream.get());
  if (waited == HeadWait::peer_closed) ::shutdown(upstream.get(), SHUT_WR);

  const bool upgrade =
      waited == HeadWait::complete && relay_plain(client.get(), upstream.get(), framer, stop);
  close_both_ways(upstream.get());
  upstream.reset();
  if (upgrade) {
    relay_websocket(std::move(client), framer.take_buffer(), upstream_port, stop);
    return;
  }
  close_both_ways(client.get());
}

}  // namespace kelto::gateway_listener::transport
