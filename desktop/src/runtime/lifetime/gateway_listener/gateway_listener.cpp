#include "runtime/lifetime/gateway_listener/gateway_listener.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <system_error>
#include <thread>

#include "kelto_core/text.hpp"
#include "kelto_core/unique_fd.hpp"
#include "runtime/lifetime/gateway_listener/transport.hpp"

namespace kelto::gateway_listener {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kEndpointInvalid = "managed_gateway_listener_endpoint_invalid";
constexpr std::string_view kUnavailable = "managed_gateway_listener_unavailable";
constexpr std::string_view kStopFailed = "managed_gateway_listener_stop_failed";

// Linux keeps 15 bytes of a thread name; the logical names are longer.
constexpr const char* kListenerThreadName = "kelto-gw-listen";  // kelto-source-gateway-listener
constexpr const char* kConnectionThreadName = "kelto-gw-conn";  // kelto-source-gateway-connection
constexpr auto kIdleWait = 20ms;
constexpr auto kStopGrace = 3s;
constexpr auto kStopCheck = 10ms;

// What the listener thread and every connection thread share; it outlives
// the manager's hold on it while connections finish.
struct Shared {
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> connections{0};
  std::atomic<bool> failed{false};
};

bool loopback_peer(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
  }
  return false;
}

void serve_connection(UniqueFd connection, std::uint16_t upstream_port,
                      std::shared_ptr<Shared> shared) {
  // The count drops however the thread ends.
  struct Release {
    Shared& shared;
    ~Release() { shared.connections.fetch_sub(1); }
  } release{*shared};
  ::pthread_setname_np(::pthread_self(), kConnectionThreadName);
  try {
    transport::handle_connection(std::move(connection), upstream_port, shared->stop);
  } catch (const std::exception&) {
    // A connection's failure is never the listener's: the socket is closed.
  }
}

void accept_loop(UniqueFd listener, std::uint16_t upstream_port, std::shared_ptr<Shared> shared) {
  ::pthread_setname_np(::pthread_self(), kListenerThreadName);
  try {
    while (!shared->stop.load()) {
      // Waiting on the socket (not sleeping) takes a new connection at once.
      pollfd p{listener.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(kIdleWait.count())) <= 0) continue;
      if (shared->stop.load()) break;
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      UniqueFd connection(
          ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
      if (!connection) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
          continue;
        }
        break;
      }
      if (!loopback_peer(peer)) {
        ::shutdown(connection.get(), SHUT_RDWR);
        continue;
      }
      shared->connections.fetch_add(1);
      try {
        // Detached on purpose: a stop waits for the count, never longer than
        // its grace, and a connection still running after it keeps only the
        // shared state alive.
        std::thread(serve_connection, std::move(connection), upstream_port, shared).detach();
      } catch (const std::system_error&) {
        shared->connections.fetch_sub(1);
      }
    }
  } catch (const std::exception&) {
    shared->failed.store(true);
  }
}

}  // namespace

struct GatewayListenerManager::ListenerState {
  std::shared_ptr<Shared> shared;
  std::jthread thread;
  std::uint16_t port = 0;
};

Result<std::uint16_t> parse_loopback_endpoint(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!text::starts_with_ignoring_ascii_case(url, kScheme)) return fail(kEndpointInvalid);
  url.remove_prefix(kScheme.size());
  const auto authority_end = url.find_first_of("/?#");
  const auto authority = url.substr(0, authority_end);
  const auto rest =
      authority_end == std::string_view::npos ? std::string_view() : url.substr(authority_end);
  if (!rest.empty() && rest != "/") return fail(kEndpointInvalid);
  constexpr std::string_view kHost = "127.0.0.1:";
  if (!authority.starts_with(kHost)) return fail(kEndpointInvalid);
  const auto digits = authority.substr(kHost.size());
  if (digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail(kEndpointInvalid);
  }
  unsigned value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Port 80 is the scheme's default: such a URL names no port of its own.
  if (value > 65'535 || value == 80) return fail(kEndpointInvalid);
  return static_cast<std::uint16_t>(value);
}

GatewayListenerManager::GatewayListenerManager() = default;

GatewayListenerManager::~GatewayListenerManager() { (void)stop(); }

Status GatewayListenerManager::start(std::string_view listen_endpoint,
                                     std::string_view upstream_endpoint) {
  const auto listen_port = KELTO_TRY(parse_loopback_endpoint(listen_endpoint));
  const auto upstream_port = KELTO_TRY(parse_loopback_endpoint(upstream_endpoint));
  if (listen_port == upstream_port) return fail(kEndpointInvalid);

  auto state = KELTO_TRY(state_.lock(kUnavailable));
  if (*state) return fail("managed_gateway_listener_already_running");

  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fail("managed_gateway_listener_endpoint_occupied");
  const int on = 1;
  (void)::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(listen_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    return fail("managed_gateway_listener_endpoint_occupied");
  }
  socklen_t length = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail("managed_gateway_listener_endpoint_occupied");
  }
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail("managed_gateway_listener_launch_failed");
  }

  auto running = std::make_unique<ListenerState>();
  running->shared = std::make_shared<Shared>();
  running->port = ntohs(address.sin_port);
  try {
    running->thread =
        std::jthread(accept_loop, std::move(listener), upstream_port, running->shared);
  } catch (const std::system_error&) {
    return fail("managed_gateway_listener_launch_failed");
  }
  *state = std::move(running);
  return ok();
}

Status GatewayListenerManager::stop() {
  std::unique_ptr<ListenerState> running;
  {
    auto state = KELTO_TRY(state_.lock(kUnavailable));
    running = std::move(*state);
  }
  if (!running) return ok();
  running->shared->stop.store(true);
  if (running->thread.joinable()) running->thread.join();
  if (running->shared->failed.load()) return fail(kStopFailed);
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (running->shared->connections.load() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return fail(kStopFailed);
    std::this_thread::sleep_for(kStopCheck);
  }
  return ok();
}

std::optional<std::uint16_t> GatewayListenerManager::listen_port() {
  auto state = state_.lock(kUnavailable);
  if (!state || !**state) return std::nullopt;
  return (**state)->port;
}

}  // namespace kelto::gateway_listener
