#include "runtime/terminal/network_proxy/transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "kelto_core/secret.hpp"
#include "runtime/terminal/network_proxy/tls_wire.hpp"
#include "runtime/terminal/network_proxy/transport_pump.hpp"

namespace kelto::network_proxy {

namespace {

[[nodiscard]] bool passed(ProxyClock::time_point deadline) { return ProxyClock::now() >= deadline; }
[[nodiscard]] bool passed(std::optional<ProxyClock::time_point> deadline) {
  return deadline && ProxyClock::now() >= *deadline;
}
[[nodiscard]] bool raised(const std::atomic<bool>& flag) { return flag.load(std::memory_order_acquire); }

}  // namespace

bool set_nonblocking(int socket) noexcept {
  int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0) return false;
  return (flags & O_NONBLOCK) != 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

// "Wait 2 ms, then check" on a socket: wake as soon as it is ready.
void wait_step(int socket, short events) noexcept {
  pollfd entry{socket, events, 0};
  (void)::poll(&entry, 1, static_cast<int>(kStepWait.count()));
}

namespace transport::detail {

bool peer_finished_sending(int socket) noexcept {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
  switch (info.tcpi_state) {
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
    case TCP_TIME_WAIT:
    case TCP_CLOSE:
      return true;
    default:
      return false;
  }
}

std::optional<Passage> Passage::open() noexcept {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  Passage passage;
  passage.from = UniqueFd(ends[0]);
  passage.into = UniqueFd(ends[1]);
  // As much as one copied step moves; a smaller pipe (the system's limit)
  // only means smaller steps.
  (void)::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(kPumpBuffer));
  return passage;
}

ProxyResult<bool> splice_pass(Passage& passage, int source, int sink, bool& read_ended) {
  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  bool moved = false;
  if (passage.held > 0) {
    const ssize_t n = ::splice(passage.from.get(), nullptr, sink, nullptr, passage.held, kFlags);
    if (n > 0) {
      passage.held -= static_cast<std::size_t>(n);
      moved = true;
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      return refuse(ProxyFailure::transport_unavailable);
    }
  }
  if (passage.held == 0 && !read_ended) {
    const ssize_t n = ::splice(source, nullptr, passage.into.get(), nullptr, kPumpBuffer, kFlags);
    if (n > 0) {
      passage.held = static_cast<std::size_t>(n);
      moved = true;
    } else if (n == 0) {
      read_ended = true;
      moved = true;
    } else if (errno != EAGAIN && errno != EINTR) {
      return refuse(ProxyFailure::transport_unavailable);
    }
  }
  return moved;
}

QuietPipes::QuietPipes() noexcept {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous_);
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) == 0) pending_before_ = sigismember(&pending, SIGPIPE) == 1;
}

QuietPipes::~QuietPipes() {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // A SIGPIPE raised by a failed write while held is this pump's own, and
  // must not reach the thread once the mask is restored; one that was
  // already waiting is not.
  if (!pending_before_) {
    timespec none{0, 0};
    while (::sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void wait_on(int client, short client_events, int upstream, short upstream_events) noexcept {
  // A socket the pass has no use for stays out of the wait, so a peer with
  // bytes that cannot be taken yet does not wake it over and over.
  std::array<pollfd, 2> entries{pollfd{client_events != 0 ? client : -1, client_events, 0},
                                pollfd{upstream_events != 0 ? upstream : -1, upstream_events, 0}};
  (void)::poll(entries.data(), entries.size(), static_cast<int>(kStepWait.count()));
}

}  // namespace transport::detail

// ---- SessionSourceCheck ----------------------------------------------------

SessionSourceCheck::SessionSourceCheck(platform::SourceWatch watch, UniqueFd check_copy,
                                       const std::atomic<bool>& retired,
                                       std::optional<ProxyClock::time_point> command_deadline,
                                       std::function<bool()> helper_current)
    : watch_(std::move(watch)),
      check_copy_(std::move(check_copy)),
      retired_(&retired),
      command_deadline_(command_deadline),
      helper_current_(std::move(helper_current)) {}

ProxyFailure SessionSourceCheck::operator()() {
  if (helper_current_ && !helper_current_()) return ProxyFailure::source_unavailable;
  if (raised(*retired_) || passed(command_deadline_)) return ProxyFailure::source_unavailable;
  if (watch_.recheck(check_copy_.get(), *retired_) != platform::SourceOutcome::same) {
    return ProxyFailure::source_unavailable;
  }
  // The re-attribution may have taken a while: a retirement or the deadline
  // that came meanwhile still wins.
  if (raised(*retired_) || passed(command_deadline_)) return ProxyFailure::source_unavailable;
  return ProxyFailure::none;
}

bool SessionSourceCheck::client_orphaned() const { return watch_.orphaned(*retired_); }

// ---- PeerAddress -----------------------------------------------------------

std::expected<PeerAddress, int> PeerAddress::of_peer(int socket) {
  PeerAddress address;
  address.size = sizeof address.storage;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address.storage), &address.size) != 0) {
    return std::unexpected(errno);
  }
  return address;
}

std::expected<PeerAddress, int> PeerAddress::of_local(int socket) {
  PeerAddress address;
  address.size = sizeof address.storage;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address.storage), &address.size) != 0) {
    return std::unexpected(errno);
  }
  return address;
}

bool PeerAddress::same_endpoint(const PeerAddress& other) const noexcept {
  if (storage.ss_family != other.storage.ss_family) return false;
  if (storage.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
    const auto& b = reinterpret_cast<const sockaddr_in&>(other.storage);
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
  }
  if (storage.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
    const auto& b = reinterpret_cast<const sockaddr_in6&>(other.storage);
    return std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0 && a.sin6_port == b.sin6_port &&
           a.sin6_flowinfo == b.sin6_flowinfo && a.sin6_scope_id == b.sin6_scope_id;
  }
  return false;
}

// ---- TcpStream -------------------------------------------------------------

ProxyResult<TcpStream> TcpStream::make(UniqueFd socket) {
  if (!socket || !set_nonblocking(socket.get())) return refuse(ProxyFailure::transport_unavailable);
  return TcpStream(std::move(socket));
}

StreamIo TcpStream::read(std::span<char> buffer) {
  ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n > 0) return {StreamIo::Kind::moved, static_cast<std::size_t>(n)};
  if (n == 0) return {StreamIo::Kind::ended, 0};
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {StreamIo::Kind::would_block, 0};
  return {StreamIo::Kind::failed, 0};
}

StreamIo TcpStream::write(std::string_view bytes) {
  ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) return {StreamIo::Kind::moved, static_cast<std::size_t>(n)};
  if (n == 0) return {StreamIo::Kind::failed, 0};
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {StreamIo::Kind::would_block, 0};
  return {StreamIo::Kind::failed, 0};
}

ProxyResult<bool> TcpStream::end_writes() {
  if (::shutdown(socket_.get(), SHUT_WR) != 0) return refuse(ProxyFailure::transport_unavailable);
  return true;
}

// ---- Reading a request head ------------------------------------------------

namespace transport {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Zeroes its whole room on release, whatever left it.
struct WipedBuffer {
  explicit WipedBuffer(std::size_t size) : bytes(size) {}
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() { secure_wipe(bytes.data(), bytes.size()); }
  std::vector<char> bytes;
};

}  // namespace

ProxyResult<ReadRequest> read_request(int client, ProxyClock::time_point read_deadline,
                                      const std::atomic<bool>& cancel, const SourceCheck& source) {
  if (!set_nonblocking(client)) return refuse(ProxyFailure::transport_unavailable);
  if (raised(cancel)) return refuse(ProxyFailure::cancelled);

  WipedBuffer head(kHeadCapacity);
  WipedBuffer area(kHeadRead);
  std::size_t buffered = 0;
  std::size_t searched = 0;  // the end cannot begin before this offset
  for (;;) {
    if (passed(read_deadline)) return refuse(ProxyFailure::transport_unavailable);
    if (ProxyFailure checked = source ? source() : ProxyFailure::source_unavailable; checked != ProxyFailure::none) {
      return refuse(checked);
    }
    if (raised(cancel)) return refuse(ProxyFailure::cancelled);
    if (passed(read_deadline)) return refuse(ProxyFailure::transport_unavailable);

    ssize_t n = ::recv(client, area.bytes.data(), kHeadRead, MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return refuse(ProxyFailure::transport_unavailable);
      wait_step(client, POLLIN);
      if (raised(cancel)) return refuse(ProxyFailure::cancelled);
      continue;
    }
    if (n == 0) return refuse(ProxyFailure::request_invalid);
    // Fewer than 32,768 bytes are buffered here, so the room always holds
    // one more read.
    std::memcpy(head.bytes.data() + buffered, area.bytes.data(), static_cast<std::size_t>(n));
    secure_wipe(area.bytes.data(), kHeadRead);
    buffered += static_cast<std::size_t>(n);

    if (buffered >= kHeadEnd.size()) {
      std::string_view seen(head.bytes.data(), buffered);
      std::size_t at = seen.find(kHeadEnd, searched);
      if (at != std::string_view::npos) {
        std::size_t end = at + kHeadEnd.size();
        if (end > kMaxHead) return refuse(ProxyFailure::request_invalid);
        ReadRequest read;
        read.following.text().assign(head.bytes.data() + end, buffered - end);
        secure_wipe(head.bytes.data() + end, buffered - end);
        auto parsed = request::parse(std::string_view(head.bytes.data(), end));
        if (!parsed) return refuse(parsed.error());  // `read` wipes the moved bytes
        read.request = std::move(*parsed);
        return read;
      }
      searched = buffered - (kHeadEnd.size() - 1);
    }
    if (buffered >= kMaxHead) return refuse(ProxyFailure::request_invalid);
    if (raised(cancel)) return refuse(ProxyFailure::cancelled);
  }
}

ProxyFailure pump_wire_effects(UniqueFd client, Wire upstream, WipedText to_upstream, WipedText to_client,
                               std::optional<ProxyClock::time_point> deadline, const std::atomic<bool>& cancel,
                               const UpstreamChecks& checks, const EffectHolder& hold) {
  auto near = TcpStream::make(std::move(client));
  if (!near) return near.error();
  return pump(*near, upstream, to_upstream, to_client, deadline, cancel, checks, hold);
}

ProxyFailure pump_tcp(UniqueFd client, UniqueFd upstream, WipedText to_upstream, WipedText to_client,
                      std::optional<ProxyClock::time_point> deadline, const std::atomic<bool>& cancel,
                      const UpstreamChecks& checks, const EffectHolder& hold) {
  auto near = TcpStream::make(std::move(client));
  if (!near) return near.error();
  auto far = TcpStream::make(std::move(upstream));
  if (!far) return far.error();
  return pump(*near, *far, to_upstream, to_client, deadline, cancel, checks, hold);
}

}  // namespace transport

// ---- Connecting upstream ---------------------------------------------------

namespace connect_macos {

ProxyFailure check(std::optional<ProxyClock::time_point> deadline, const std::atomic<bool>& cancel,
                   const ConnectionGuard& guard) {
  if (raised(cancel)) return ProxyFailure::cancelled;
  if (passed(deadline)) return ProxyFailure::transport_unavailable;
  if (ProxyFailure guarded = guard ? guard() : ProxyFailure::source_unavailable; guarded != ProxyFailure::none) {
    return guarded;
  }
  if (raised(cancel)) return ProxyFailure::cancelled;
  if (passed(deadline)) return ProxyFailure::transport_unavailable;
  return ProxyFailure::none;
}

namespace {

PeerAddress socket_address(const network_policy::IpAddress& address, std::uint16_t port) {
  PeerAddress out;
  if (address.family == network_policy::IpAddress::Family::ipv4) {
    auto& in = reinterpret_cast<sockaddr_in&>(out.storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(address.ipv4);
    out.size = sizeof(sockaddr_in);
  } else {
    // Flow information and scope stay 0: a pinned destination never names
    // an interface.
    auto& in6 = reinterpret_cast<sockaddr_in6&>(out.storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    for (std::size_t i = 0; i < 8; ++i) {
      in6.sin6_addr.s6_addr[2 * i] = static_cast<std::uint8_t>(address.ipv6[i] >> 8);
      in6.sin6_addr.s6_addr[2 * i + 1] = static_cast<std::uint8_t>(address.ipv6[i] & 0xff);
    }
    out.size = sizeof(sockaddr_in6);
  }
  return out;
}

}  // namespace

ProxyResult<UniqueFd> connect(const network_policy::IpAddress& address, std::uint16_t port,
                              std::optional<ProxyClock::time_point> deadline, const std::atomic<bool>& cancel,
                              const ConnectionGuard& guard, const EffectHolder& hold) {
  if (port == 0) return refuse(ProxyFailure::request_invalid);
  if (ProxyFailure checked = check(deadline, cancel, guard); checked != ProxyFailure::none) return refuse(checked);

  const PeerAddress wanted = socket_address(address, port);
  // Close-on-exec from the start: a worker forked meanwhile by another
  // thread must not inherit the connection.
  UniqueFd socket(::socket(wanted.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return refuse(ProxyFailure::transport_unavailable);

  if (ProxyFailure checked = check(deadline, cancel, guard); checked != ProxyFailure::none) return refuse(checked);
  {
    if (!hold) return refuse(ProxyFailure::source_unavailable);
    auto held = hold();
    if (!held) return refuse(held.error());
    int started = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&wanted.storage), wanted.size);
    // An interrupted non-blocking connect goes on in the background, like
    // one in progress.
    if (started != 0 && errno != EINPROGRESS && errno != EINTR) return refuse(ProxyFailure::transport_unavailable);
  }

  for (;;) {
    if (ProxyFailure checked = check(deadline, cancel, guard); checked != ProxyFailure::none) return refuse(checked);
    pollfd entry{socket.get(), POLLOUT, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(kStepWait.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return refuse(ProxyFailure::transport_unavailable);
    }
    if (ready == 0) continue;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || size != sizeof error || error != 0) {
      return refuse(ProxyFailure::transport_unavailable);
    }
    break;
  }

  if (ProxyFailure checked = check(deadline, cancel, guard); checked != ProxyFailure::none) return refuse(checked);
  auto peer = PeerAddress::of_peer(socket.get());
  if (!peer) return refuse(ProxyFailure::transport_unavailable);
  if (!peer->same_endpoint(wanted)) return refuse(ProxyFailure::destination_changed);
  return socket;
}

}  // namespace connect_macos

// ---- The sandbox profile's network part -------------------------------------

namespace sandbox_macos {

Result<std::string> restrict_network(std::string profile, std::string_view proxy_address, std::uint16_t proxy_port,
                                     std::optional<std::uint16_t> inbound_port) {
  if (proxy_address != "127.0.0.1" || proxy_port == 0) return fail("terminal_command_policy_unavailable");
  profile += "(deny network-outbound (require-not (require-all (remote tcp \"localhost:";
  profile += std::to_string(proxy_port);
  profile += "\") (socket-domain AF_INET)))) (deny system-socket) ";
  if (inbound_port) {
    profile += "(deny network-inbound (require-not (require-all (local tcp \"localhost:";
    profile += std::to_string(*inbound_port);
    profile += "\") (socket-domain AF_INET)))) ";
  } else {
    profile += "(deny network-inbound) ";
  }
  return profile;
}

}  // namespace sandbox_macos

}  // namespace kelto::network_proxy
