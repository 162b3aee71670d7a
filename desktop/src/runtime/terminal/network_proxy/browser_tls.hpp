#pragma once

// The first flight of a browser task's TLS tunnel. Browser tunnels are never
// inspected, so the proxy answers their CONNECT itself and reads the
// browser's ClientHello before a byte goes upstream: the tunnel must speak
// HTTP (h2 or http/1.1) to the host it asked for, or a shared rule that
// judged the destination by its scheme would have been judged on a lie.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/terminal/network_proxy/proxy_failure.hpp"
#include "runtime/terminal/network_proxy/wiped.hpp"

namespace kelto::network_proxy::browser_tls {

// The record of a first flight never grows past this many bytes; a browser
// whose ClientHello does not fit is refused.
inline constexpr std::size_t kRecordBound = 131072;

// The answer to a browser's CONNECT, written before its first flight is read.
inline constexpr std::string_view kConnectEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

// What one read gave: bytes (0 is the end of the stream), or why none came.
struct ReadOutcome {
  enum class Kind : std::uint8_t { bytes, would_block, interrupted, other };
  Kind kind = Kind::bytes;
  std::size_t count = 0;
  // For `other`: what went wrong, never carrying read bytes.
  std::string_view text;

  [[nodiscard]] static ReadOutcome of(std::size_t count) { return {Kind::bytes, count, {}}; }
  [[nodiscard]] static ReadOutcome failure(Kind kind, std::string_view text = {}) { return {kind, 0, text}; }
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual ReadOutcome read(std::span<char> buffer) = 0;
};

// A reader over another that keeps every byte it hands out, up to the
// record bound; a read once the record is full fails with the bound's text.
class RecordingReader final : public Reader {
 public:
  static constexpr std::string_view kBoundText = "browser TLS first flight exceeds its bound";

  explicit RecordingReader(Reader& inner) : inner_(inner) {}
  ReadOutcome read(std::span<char> buffer) override;

  [[nodiscard]] const WipedText& record() const { return record_; }
  [[nodiscard]] WipedText take_record() { return std::move(record_); }

 private:
  Reader& inner_;
  WipedText record_;
};

// What a complete ClientHello offered.
struct ClientHello {
  std::optional<std::string> server_name;
  // Absent when the hello carried no application-protocol extension.
  std::optional<std::vector<std::string>> protocols;
};

// Feeds first-flight bytes, in the order they arrived, to the TLS library's
// own acceptor until it has read a whole ClientHello.
class ClientHelloAcceptor {
 public:
  enum class State : std::uint8_t { incomplete, complete, rejected };

  ClientHelloAcceptor();
  ~ClientHelloAcceptor();
  ClientHelloAcceptor(const ClientHelloAcceptor&) = delete;
  ClientHelloAcceptor& operator=(const ClientHelloAcceptor&) = delete;

  // Takes the next bytes; the bytes are not kept beyond the call except in
  // the library's own zeroing input buffer.
  State feed(std::string_view bytes);
  [[nodiscard]] State state() const { return state_; }
  // Only once complete.
  [[nodiscard]] const ClientHello& hello() const { return hello_; }

  struct Inner;

 private:
  Inner* inner_;
  State state_ = State::incomplete;
  ClientHello hello_;
};

// Whether the TLS server name suits the CONNECT host: an address literal
// (IPv6 in one pair of brackets) only without a name; otherwise the same
// name, ASCII case folded, where the host may carry one trailing dot the name
// lacks. An empty host never matches.
[[nodiscard]] bool server_name_matches(std::string_view host, std::optional<std::string_view> server_name);

// Whether the offered protocols, searched in order for the first "h2" or
// "http/1.1", lead to a server name that matches the host.
[[nodiscard]] bool hello_confirms(std::string_view host, const ClientHello& hello);

// Runs one write with the command's policy effect held; refused with
// "command_network_source_unavailable" when the effect cannot be taken.
using WithEffect = std::function<ProxyStatus(const std::function<ProxyStatus()>& step)>;

// The effect guard of a policy lease (anything whose `effect()` answers a
// value that holds the effect while it lives).
template <class Lease>
[[nodiscard]] WithEffect effect_of(const Lease& lease) {
  return [&lease](const std::function<ProxyStatus()>& step) -> ProxyStatus {
    auto held = lease.effect();
    if (!held) return refuse(ProxyFailure::source_unavailable);
    return step();
  };
}

using Clock = std::chrono::steady_clock;

// The connection road's per-step check for browser tunnels.
using TunnelCheck = std::function<ProxyStatus()>;

// Answers the browser's CONNECT on `client` (made non-blocking here) and
// reads its first flight, the leftover bytes of the CONNECT head first,
// within 30 seconds or the command's deadline if earlier. Gives the recorded
// flight (leftover bytes, then everything read, in order) to relay upstream
// before pumping; the leftover bytes are wiped on every path.
[[nodiscard]] ProxyResult<WipedText> confirm_for_host(int client, std::string_view host, WipedText leftover,
                                                      std::optional<Clock::time_point> deadline,
                                                      const std::atomic<bool>& stopping, const TunnelCheck& check,
                                                      const WithEffect& with_effect);

template <class Lease>
[[nodiscard]] ProxyResult<WipedText> confirm_for_host(int client, std::string_view host, WipedText leftover,
                                                      std::optional<Clock::time_point> deadline,
                                                      const std::atomic<bool>& stopping, const TunnelCheck& check,
                                                      const Lease& lease) {
  return confirm_for_host(client, host, std::move(leftover), deadline, stopping, check, effect_of(lease));
}

}  // namespace kelto::network_proxy::browser_tls
