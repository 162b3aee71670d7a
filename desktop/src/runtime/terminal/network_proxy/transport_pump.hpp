#pragma once

// The pump's passes, written once for every kind of upstream end (a plain
// TCP stream, or a wire with TLS layers). Included only by the transport's
// own sources.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "kelto_core/secret.hpp"
#include "kelto_core/unique_fd.hpp"
#include "runtime/terminal/network_proxy/transport.hpp"

namespace kelto::network_proxy::transport {

namespace detail {

// A pipe between two bare sockets, and how many bytes it holds.
struct Passage {
  UniqueFd from;  // the read end
  UniqueFd into;  // the write end
  std::size_t held = 0;

  // Nothing when no pipe could be made: the direction then copies.
  [[nodiscard]] static std::optional<Passage> open() noexcept;
};

// The descriptor of an end that is a bare socket (no layer in between),
// or -1.
template <class End>
[[nodiscard]] int bare_socket(const End& end) {
  if constexpr (requires { end.layers(); }) {
    return end.layers() == 0 ? end.socket() : -1;
  } else {
    return end.socket();
  }
}

// One pass of a direction through its pipe: out to the sink what the pipe
// holds, then, with the pipe empty, in from the source. Same answers as
// `move`.
[[nodiscard]] ProxyResult<bool> splice_pass(Passage& passage, int source, int sink, bool& read_ended);

// One direction of a tunnel: what must go out first, then whatever is read
// from its source. Zeroed on release.
struct Direction {
  Direction(WipedText first) : pending(std::move(first)) {}
  Direction(const Direction&) = delete;
  Direction& operator=(const Direction&) = delete;
  ~Direction() { secure_wipe(buffer.data(), buffer.size()); }

  [[nodiscard]] bool buffered() const noexcept { return end > start || (passage && passage->held > 0); }
  [[nodiscard]] bool pending_left() const noexcept { return pending_position < pending.size(); }
  // Nothing left that this direction still owes its sink.
  [[nodiscard]] bool drained() const noexcept { return !buffered() && !pending_left(); }
  // Whether the next pass would read from the source.
  [[nodiscard]] bool wants_read() const noexcept { return drained() && !read_ended; }

  WipedText pending;
  std::size_t pending_position = 0;
  // On the heap: a stream thread's stack is no place for two of these.
  std::vector<char> buffer = std::vector<char>(kPumpBuffer);
  std::size_t start = 0;
  std::size_t end = 0;
  bool read_ended = false;
  bool write_ended = false;
  // Set when both ends are bare sockets: once the pending bytes are out,
  // the direction moves its bytes through this pipe in the kernel, and no
  // copy of them ever reaches this process's memory.
  std::optional<Passage> passage;
};

template <class Io>
[[nodiscard]] bool is(const Io& io, auto kind) {
  return static_cast<int>(io.kind) == static_cast<int>(kind);
}

// One pass of a direction: write what the buffer holds to the sink, then,
// with the buffer empty, refill it from the pending bytes or the source.
// Reports whether anything moved.
template <class Source, class Sink>
[[nodiscard]] ProxyResult<bool> move(Direction& d, Source& source, Sink& sink) {
  if (d.passage && d.end == d.start && !d.pending_left()) {
    return splice_pass(*d.passage, bare_socket(source), bare_socket(sink), d.read_ended);
  }
  bool moved = false;
  if (d.buffered()) {
    auto io = sink.write(std::string_view(d.buffer.data() + d.start, d.end - d.start));
    if (is(io, StreamIo::Kind::moved)) {
      if (io.bytes == 0) return refuse(ProxyFailure::transport_unavailable);
      secure_wipe(d.buffer.data() + d.start, io.bytes);
      d.start += io.bytes;
      if (d.start >= d.end) d.start = d.end = 0;
      moved = true;
    } else if (!is(io, StreamIo::Kind::would_block)) {
      return refuse(ProxyFailure::transport_unavailable);
    }
  }
  if (!d.buffered() && !d.read_ended) {
    if (d.pending_left()) {
      std::size_t take = std::min(kPumpBuffer, d.pending.size() - d.pending_position);
      char* from = d.pending.text().data() + d.pending_position;
      std::memcpy(d.buffer.data(), from, take);
      secure_wipe(from, take);
      d.pending_position += take;
      d.start = 0;
      d.end = take;
      moved = true;
    } else {
      auto io = source.read(std::span<char>(d.buffer.data(), d.buffer.size()));
      if (is(io, StreamIo::Kind::moved)) {
        d.start = 0;
        d.end = io.bytes;
        moved = io.bytes > 0;
      } else if (is(io, StreamIo::Kind::ended)) {
        d.read_ended = true;
        moved = true;
      } else if (!is(io, StreamIo::Kind::would_block)) {
        return refuse(ProxyFailure::transport_unavailable);
      }
    }
  }
  return moved;
}

template <class End>
[[nodiscard]] bool tls_output_pending(const End& end) {
  if constexpr (requires { end.tls_output_pending(); }) {
    return end.tls_output_pending();
  } else {
    return false;
  }
}

// Holds SIGPIPE back on this thread for its life and drops one left
// pending by a failed write; the thread's mask is restored at the end.
class QuietPipes {
 public:
  QuietPipes() noexcept;
  ~QuietPipes();
  QuietPipes(const QuietPipes&) = delete;
  QuietPipes& operator=(const QuietPipes&) = delete;

 private:
  sigset_t previous_{};
  bool pending_before_ = false;
};

void wait_on(int client, short client_events, int upstream, short upstream_events) noexcept;

// Whether the peer of a TCP socket has ended its sending side (its FIN
// arrived, or the connection was reset).
[[nodiscard]] bool peer_finished_sending(int socket) noexcept;

}  // namespace detail

// Moves bytes both ways until both write sides are closed. The connection
// guard and the upstream's peer address are checked before each half of a
// pass, and every write, read and end of writes happens under the effect
// hold; the pass waits up to 2 ms on the sockets only when nothing moved.
template <class Upstream>
[[nodiscard]] ProxyFailure pump(TcpStream& client, Upstream& upstream, WipedText& first_up, WipedText& first_down,
                                std::optional<ProxyClock::time_point> deadline, const std::atomic<bool>& cancel,
                                const UpstreamChecks& checks, const EffectHolder& hold) {
  if (first_up.size() > kMaxPending || first_down.size() > kMaxPending) return ProxyFailure::capacity_unavailable;
  detail::Direction up(std::move(first_up));
  detail::Direction down(std::move(first_down));
  if (detail::bare_socket(client) >= 0 && detail::bare_socket(upstream) >= 0) {
    up.passage = detail::Passage::open();
    down.passage = detail::Passage::open();
  }
  // A write into a socket whose peer is gone through a pipe cannot ask the
  // kernel to keep SIGPIPE back, so this thread holds it while it pumps.
  const detail::QuietPipes quiet;
  auto raised = [&] { return cancel.load(std::memory_order_acquire); };
  auto late = [&] { return deadline && ProxyClock::now() >= *deadline; };
  if (raised()) return ProxyFailure::cancelled;

  // Before each half pass. Nothing: go on; a value: the pump ends with it
  // (`none` for a client that left after all its bytes were delivered).
  auto before = [&]() -> std::optional<ProxyFailure> {
    if (late()) return ProxyFailure::transport_unavailable;
    ProxyFailure guarded = checks.guard ? checks.guard() : ProxyFailure::source_unavailable;
    if (guarded == ProxyFailure::source_unavailable) {
      if (up.drained()) {
        // The command's process may have exited after it closed its end: a
        // finished tunnel is not a failure.
        char byte = 0;
        ssize_t n = ::recv(client.socket(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == ENOTCONN))) return ProxyFailure::none;
      }
      // A client that wrote its last bytes (a TLS close notification), closed
      // and exited before they were read: the tunnel ended. Those bytes stay
      // behind, as no process can be shown to have sent them; a socket that
      // any process still holds keeps failing.
      if (detail::peer_finished_sending(client.socket()) && checks.client_orphaned && checks.client_orphaned()) {
        return ProxyFailure::none;
      }
      return ProxyFailure::source_unavailable;
    }
    if (guarded != ProxyFailure::none) return guarded;
    auto peer = PeerAddress::of_peer(checks.upstream_copy);
    if (peer) {
      if (!peer->same_endpoint(checks.upstream_peer)) return ProxyFailure::destination_changed;
    } else if (peer.error() != ENOTCONN) {
      return ProxyFailure::transport_unavailable;
    }
    // ENOTCONN: both sides have finished and the kernel has dropped the
    // connection, while its last bytes may still wait in the receive queue
    // for the client. A socket in that state reaches no destination at all,
    // so draining it is safe; failing here would cut off the end of every
    // answer that arrives together with the upstream's close.
    if (raised()) return ProxyFailure::cancelled;
    if (late()) return ProxyFailure::transport_unavailable;
    return std::nullopt;
  };
  bool progress = false;
  auto take_hold = [&]() -> ProxyResult<EffectHold> {
    if (!hold) return refuse(ProxyFailure::source_unavailable);
    return hold();
  };

  // One half pass: the checks, then under one hold the upstream's records,
  // the direction's write and refill, and the end of its sink's writes once
  // its source has ended and everything is delivered (the client's
  // `end_writes` fails only as a transport failure).
  auto half = [&](detail::Direction& d, auto& source, auto& sink) -> std::optional<ProxyFailure> {
    if (auto ended = before()) return *ended;
    auto held = take_hold();
    if (!held) return held.error();
    auto polled = upstream.poll();
    if (!polled) return polled.error();
    progress |= *polled;
    auto moved = detail::move(d, source, sink);
    if (!moved) return moved.error();
    progress |= *moved;
    if (d.read_ended && !d.buffered() && !d.write_ended) {
      auto closed = sink.end_writes();
      if (!closed) return closed.error();
      d.write_ended = *closed;
      progress |= *closed;
    }
    return std::nullopt;
  };

  for (;;) {
    progress = false;
    if (auto ended = half(up, client, upstream)) return *ended;
    if (auto ended = half(down, upstream, client)) return *ended;
    if (up.write_ended && down.write_ended) return ProxyFailure::none;
    if (!progress) {
      short client_events = static_cast<short>((up.wants_read() ? POLLIN : 0) | (down.buffered() ? POLLOUT : 0));
      short upstream_events = static_cast<short>((down.wants_read() ? POLLIN : 0) |
                                                 (up.buffered() || detail::tls_output_pending(upstream) ? POLLOUT : 0));
      detail::wait_on(client.socket(), client_events, upstream.socket(), upstream_events);
    }
    if (raised()) return ProxyFailure::cancelled;
  }
}

}  // namespace kelto::network_proxy::transport
