#pragma once

// The byte-moving steps of a proxied connection: reading the request head,
// connecting upstream and pumping a tunnel both ways. Each runs on the
// connection's own thread over non-blocking sockets. Between steps it waits
// on its sockets for at most 2 ms, and before every step it asks again
// whether the connection may go on (cancelled, past its deadline, no longer
// the command's, no longer allowed), so a retirement or a policy change
// takes effect between two writes and never waits behind a slow peer.
//
// Every buffer that carried request or response bytes is zeroed as soon as
// its bytes are written or replaced, and again before it is released.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kelto_browser_contract/network_policy.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/unique_fd.hpp"
#include "kelto_platform/socket_owner.hpp"
#include "runtime/terminal/network_proxy/proxy_failure.hpp"
#include "runtime/terminal/network_proxy/request.hpp"
#include "runtime/terminal/network_proxy/wiped.hpp"

namespace kelto::network_proxy {

class Wire;

using ProxyClock = std::chrono::steady_clock;

// The longest a waiting step sleeps before it checks again.
inline constexpr std::chrono::milliseconds kStepWait{2};

// ---- The checks that travel with a connection -----------------------------
//
// Each answers `ProxyFailure::none` when the next step may proceed, else the
// failure that ends the connection.

// Is the connection still the one the command's process opened.
using SourceCheck = std::function<ProxyFailure()>;
// The source check plus the policy, helper and browser checks of the pinned
// destination.
using ConnectionGuard = std::function<ProxyFailure()>;

namespace detail {
template <class T>
inline constexpr bool kIsExpected = false;
template <class T, class E>
inline constexpr bool kIsExpected<std::expected<T, E>> = true;
}  // namespace detail

// The policy locks one step holds while it writes, reads, connects or ends
// writes: while held, the command's registration (and an allowed held
// connection) cannot finish retiring. Released by destruction or `release`.
class EffectHold {
 public:
  EffectHold() = default;
  // Never from a result that may itself hold a hold: left open, the
  // converting constructors of std::expected<EffectHold, ...> ask whether a
  // hold is made from that very result, a question that asks itself again.
  template <class Held>
    requires(!std::same_as<Held, EffectHold> && !detail::kIsExpected<Held>)
  explicit EffectHold(Held held)
      : held_(new Held(std::move(held)), [](void* p) { delete static_cast<Held*>(p); }) {}

  void release() noexcept { held_.reset(); }
  [[nodiscard]] bool holding() const noexcept { return held_ != nullptr; }

 private:
  std::unique_ptr<void, void (*)(void*)> held_{nullptr, [](void*) {}};
};

// Takes the hold for one step, or answers why the step may not happen.
using EffectHolder = std::function<ProxyResult<EffectHold>()>;

// The source check of a command's connection, kept beside it for its whole
// life: the expected terminal helper unchanged, the command neither retired
// nor past its deadline, and the client socket still held by the process
// of the command's session that opened it (re-attributed through the copy
// of the client socket kept for these checks). Anything else is
// "command_network_source_unavailable".
class SessionSourceCheck {
 public:
  // `retired` (also the cancel flag of the re-attribution) must outlive the
  // check; `helper_current` is empty when no helper is expected.
  SessionSourceCheck(platform::SourceWatch watch, UniqueFd check_copy, const std::atomic<bool>& retired,
                     std::optional<ProxyClock::time_point> command_deadline,
                     std::function<bool()> helper_current = {});

  [[nodiscard]] ProxyFailure operator()();
  // Whether the client's end is held by no process at all any more.
  [[nodiscard]] bool client_orphaned() const;
  [[nodiscard]] const platform::SourceWatch& watch() const noexcept { return watch_; }

 private:
  platform::SourceWatch watch_;
  UniqueFd check_copy_;
  const std::atomic<bool>* retired_;
  std::optional<ProxyClock::time_point> command_deadline_;
  std::function<bool()> helper_current_;
};

// The peer address of a connected socket as the kernel reports it; two are
// the same endpoint when family, address and port (for IPv6 also flow
// information and scope) are equal.
struct PeerAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;

  // The failure is the errno of the query (ENOTCONN once the connection has
  // ended).
  [[nodiscard]] static std::expected<PeerAddress, int> of_peer(int socket);
  [[nodiscard]] static std::expected<PeerAddress, int> of_local(int socket);
  [[nodiscard]] bool same_endpoint(const PeerAddress& other) const noexcept;
};

// What a transfer re-checks before each step: the connection guard, and the
// upstream socket (a copy kept for the checks) still connected to the peer
// recorded right after connecting.
struct UpstreamChecks {
  ConnectionGuard guard;
  int upstream_copy = -1;
  PeerAddress upstream_peer;
  // Whether no process holds the client's end any more; asked only after
  // the guard failed the source and the client finished sending. Empty:
  // never shown.
  std::function<bool()> client_orphaned;
};

// ---- Streams --------------------------------------------------------------

// How the pump closes the write side of one end of a tunnel: true once it is
// closed, false while the stream still has output to flush first.
class PumpStream {
 public:
  virtual ~PumpStream() = default;
  [[nodiscard]] virtual ProxyResult<bool> end_writes() = 0;
};

// One read or write on a plain stream.
struct StreamIo {
  enum class Kind : std::uint8_t { moved, would_block, ended, failed };
  Kind kind = Kind::would_block;
  std::size_t bytes = 0;
};

// A non-blocking TCP stream: one end of a tunnel without TLS.
class TcpStream final : public PumpStream {
 public:
  // Switches the socket to non-blocking mode:
  // "command_network_transport_unavailable" otherwise (the socket closed).
  [[nodiscard]] static ProxyResult<TcpStream> make(UniqueFd socket);

  [[nodiscard]] StreamIo read(std::span<char> buffer);
  [[nodiscard]] StreamIo write(std::string_view bytes);
  // Shuts down the write direction; an error is
  // "command_network_transport_unavailable".
  [[nodiscard]] ProxyResult<bool> end_writes() override;
  // A plain stream has no records to move.
  [[nodiscard]] ProxyResult<bool> poll() { return false; }

  [[nodiscard]] int socket() const noexcept { return socket_.get(); }
  [[nodiscard]] UniqueFd release() noexcept { return std::move(socket_); }

 private:
  explicit TcpStream(UniqueFd socket) : socket_(std::move(socket)) {}
  UniqueFd socket_;
};

// Makes a socket non-blocking; false on failure.
[[nodiscard]] bool set_nonblocking(int socket) noexcept;
// One wait between attempts: until the socket is ready for `events`, at
// most kStepWait.
void wait_step(int socket, short events) noexcept;

namespace transport {

// The head buffer's room, the size of one read into it, and the longest head
// (its final empty line included).
inline constexpr std::size_t kHeadCapacity = 33792;
inline constexpr std::size_t kHeadRead = 1024;
inline constexpr std::size_t kMaxHead = request::kMaxHead;
// One direction's buffer (one step moves at most this much, each step after
// its own checks: larger steps spread their cost over more bytes), and the
// most bytes a direction may start with.
inline constexpr std::size_t kPumpBuffer = 262144;
inline constexpr std::size_t kMaxPending = 33792;

// A parsed request head and whatever the client sent after it (a pipelined
// body, a TLS first flight), which goes upstream first.
struct ReadRequest {
  request::ProxyRequest request;
  WipedText following;
};

// Reads one HTTP proxy request head from `client` (left open), checking the
// source before every read. "command_network_request_invalid" for a client
// that closes early or a head over 32,768 bytes; the deadline passing is
// "command_network_transport_unavailable"; the cancel flag
// "command_network_cancelled"; a failed source check its code.
[[nodiscard]] ProxyResult<ReadRequest> read_request(int client, ProxyClock::time_point read_deadline,
                                                    const std::atomic<bool>& cancel, const SourceCheck& source);

// Moves bytes both ways between the client and the upstream until both
// write sides are closed (`none`), or a failure. The pending bytes go out
// before anything read (towards the upstream: the request's upstream bytes
// and what followed the head; towards the client: the success reply). The
// command's deadline bounds the whole transfer. Consumes and closes both
// ends.
[[nodiscard]] ProxyFailure pump_wire_effects(UniqueFd client, Wire upstream, WipedText to_upstream,
                                             WipedText to_client, std::optional<ProxyClock::time_point> deadline,
                                             const std::atomic<bool>& cancel, const UpstreamChecks& checks,
                                             const EffectHolder& hold);

// The same pump for an upstream without TLS layers.
[[nodiscard]] ProxyFailure pump_tcp(UniqueFd client, UniqueFd upstream, WipedText to_upstream, WipedText to_client,
                                    std::optional<ProxyClock::time_point> deadline, const std::atomic<bool>& cancel,
                                    const UpstreamChecks& checks, const EffectHolder& hold);

}  // namespace transport

namespace connect_macos {

// Between connecting steps: cancelled, past the deadline, or the guard's
// answer; `none` when the next step may proceed.
[[nodiscard]] ProxyFailure check(std::optional<ProxyClock::time_point> deadline, const std::atomic<bool>& cancel,
                                 const ConnectionGuard& guard);

// Opens a TCP connection to exactly `address` and `port` under the checks;
// the result is connected, non-blocking and close-on-exec. Port 0 is
// "command_network_request_invalid"; a peer other than the one asked for
// "command_network_destination_changed".
[[nodiscard]] ProxyResult<UniqueFd> connect(const network_policy::IpAddress& address, std::uint16_t port,
                                            std::optional<ProxyClock::time_point> deadline,
                                            const std::atomic<bool>& cancel, const ConnectionGuard& guard,
                                            const EffectHolder& hold);

}  // namespace connect_macos

namespace sandbox_macos {

// Appends the network part of a confined child's sandbox profile: outbound
// only to the proxy's loopback port, no system sockets, and inbound only on
// `inbound_port` when given. The proxy must be 127.0.0.1 on a port other
// than 0; otherwise "terminal_command_policy_unavailable" (the profile is
// dropped). The text is data for the command sandbox.
[[nodiscard]] Result<std::string> restrict_network(std::string profile, std::string_view proxy_address,
                                                   std::uint16_t proxy_port,
                                                   std::optional<std::uint16_t> inbound_port);

}  // namespace sandbox_macos

}  // namespace kelto::network_proxy
