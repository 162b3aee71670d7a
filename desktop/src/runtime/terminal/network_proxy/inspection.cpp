#include "runtime/terminal/network_proxy/inspection.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "kelto_browser_contract/network_policy.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/terminal/network_proxy/credential_response.hpp"

namespace kelto::network_proxy::inspection_transport {

namespace {

using network_controls::requests::HeaderField;
using network_controls::requests::RequestPolicy;
using network_inspection::CommandInspection;

// Bytes read per round. Each round runs all its checks, so a bigger round
// spreads their cost over more data.
constexpr std::size_t kReadBuffer = 262144;
constexpr auto kIdle = std::chrono::milliseconds(2);

bool interrupted(int error) noexcept { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

bool same_peer(const sockaddr_storage& a, const sockaddr_storage& b) noexcept {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && x.sin6_flowinfo == y.sin6_flowinfo && x.sin6_scope_id == y.sin6_scope_id &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

// The request's header fields in the form the request rules match on.
// They may hold credentials, so they are wiped when dropped.
class PolicyFields {
 public:
  explicit PolicyFields(const std::vector<Header>& headers) {
    fields_.reserve(headers.size());
    for (const Header& header : headers) fields_.emplace_back(header.name.view(), header.value.view());
  }
  PolicyFields(const PolicyFields&) = delete;
  PolicyFields& operator=(const PolicyFields&) = delete;
  ~PolicyFields() {
    for (HeaderField& field : fields_) {
      secure_wipe(field.first);
      secure_wipe(field.second);
    }
  }
  [[nodiscard]] std::span<const HeaderField> view() const noexcept { return fields_; }

 private:
  std::vector<HeaderField> fields_;
};

bool allowed(const RequestPolicy& policy, const std::string& host, std::uint16_t port,
             const request::ProxyRequest& request) {
  const PolicyFields fields(request.headers);
  return policy.allows(host, port, request.method, request.path.view(), fields.view());
}

// A connection's read buffer, kept on the heap rather than on the stream
// thread's stack, and zeroed when released.
struct ReadBuffer {
  std::vector<char> bytes = std::vector<char>(kReadBuffer);
  ~ReadBuffer() { secure_wipe(bytes.data(), bytes.size()); }
  [[nodiscard]] std::string_view first(std::size_t n) const noexcept { return {bytes.data(), n}; }
};

// Runs a connection's rounds: checks first, holds taken around each I/O
// step, and a pause when a round moved nothing.
class Rounds {
 public:
  Rounds(const std::atomic<bool>& stopping, const StepContext& context, const EffectHold& hold,
         const CommandInspection* inspection)
      : stopping_(stopping), context_(context), hold_(hold), inspection_(inspection) {}

  // Called after an empty round to wait (at most kIdle) for the next one;
  // when absent, the round simply sleeps kIdle.
  template <class Io>
  [[nodiscard]] ProxyStatus step(std::optional<Clock::time_point> deadline, Io&& io,
                                 const std::function<void()>& idle = {}) {
    if (auto checked = checked_guard(deadline, stopping_, context_, inspection_); !checked) return checked;
    bool moved = false;
    auto held = hold_([&]() -> ProxyStatus {
      std::optional<network_inspection::CaEffect> authority;
      if (inspection_ != nullptr) {
        auto effect = inspection_->authority()->effect();
        if (!effect) return refuse(ProxyFailure::vault_unavailable);
        authority.emplace(std::move(*effect));
      }
      auto result = io();
      if (!result) return refuse(result.error());
      moved = *result;
      return {};
    });
    if (!held) return held;
    if (!moved) {
      if (idle) {
        idle();
      } else {
        std::this_thread::sleep_for(kIdle);
      }
    }
    return {};
  }

 private:
  const std::atomic<bool>& stopping_;
  const StepContext& context_;
  const EffectHold& hold_;
  const CommandInspection* inspection_;
};

ProxyStatus set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return refuse(ProxyFailure::transport_unavailable);
  return {};
}

ProxyStatus answer_connect(int fd, Rounds& rounds, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < kConnectAnswer.size()) {
    auto status = rounds.step(deadline, [&]() -> ProxyResult<bool> {
      const ssize_t n = ::send(fd, kConnectAnswer.data() + sent, kConnectAnswer.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && interrupted(errno)) return false;
      if (n <= 0) return refuse(ProxyFailure::transport_unavailable);
      sent += static_cast<std::size_t>(n);
      return true;
    });
    if (!status) return status;
  }
  return {};
}

// Reads the request head that the command sent inside its TLS tunnel.
ProxyResult<request::ProxyRequest> read_inner_head(Wire& client, Rounds& rounds, Clock::time_point deadline,
                                                   const request::ProxyRequest& tunnel, WipedText& leftover) {
  WipedText head;
  head.text().reserve(request::kMaxHead + kReadBuffer);
  ReadBuffer buffer;
  std::size_t end = std::string_view::npos;
  while (end == std::string_view::npos) {
    auto status = rounds.step(deadline, [&]() -> ProxyResult<bool> {
      auto polled = client.poll();
      if (!polled) return polled;
      const std::size_t room = request::kMaxHead + 1 - head.size();
      const WireIo io = client.read(std::span(buffer.bytes.data(), std::min(room, buffer.bytes.size())));
      if (io.kind == WireIo::Kind::failed) return refuse(ProxyFailure::inspection_unavailable);
      if (io.kind == WireIo::Kind::ended) return refuse(ProxyFailure::request_invalid);
      if (io.kind == WireIo::Kind::would_block) return *polled;
      const std::size_t searched_from = head.size() >= 3 ? head.size() - 3 : 0;
      head.text().append(buffer.first(io.bytes));
      secure_wipe(buffer.bytes.data(), io.bytes);
      end = head.view().find("\r\n\r\n", searched_from);
      if (end == std::string_view::npos && head.size() > request::kMaxHead) {
        return refuse(ProxyFailure::request_invalid);
      }
      return true;
    });
    if (!status) return refuse(status.error());
  }
  const std::size_t head_size = end + 4;
  if (head_size > request::kMaxHead) return refuse(ProxyFailure::request_invalid);
  auto parsed = request::parse_origin(head.view().substr(0, head_size), tunnel.host, tunnel.port);
  if (!parsed) return refuse(parsed.error());
  leftover.text().append(head.view().substr(head_size));
  return parsed;
}

// Sets up both TLS sides of a tunnel: answers the CONNECT, ends the
// command's TLS with a certificate from the authority, and checks the real
// server's certificate against the system roots.
ProxyResult<Wire> open_tunnel(UniqueFd client_socket, Wire& upstream, InspectedRequest& inspected,
                              const CommandInspection& inspection, Rounds& rounds, Clock::time_point deadline,
                              const std::atomic<bool>& stopping, const StepContext& context) {
  const request::ProxyRequest& tunnel = inspected.request;
  auto config = inspection.authority()->server_config(tunnel.host);
  if (!config || !*config) return refuse(ProxyFailure::vault_unavailable);
  if (auto checked = checked_guard(deadline, stopping, context, &inspection); !checked) return refuse(checked.error());
  if (auto nonblocking = set_nonblocking(client_socket.get()); !nonblocking) return refuse(nonblocking.error());
  if (auto answered = answer_connect(client_socket.get(), rounds, deadline); !answered) {
    return refuse(answered.error());
  }

  const auto canonical = network_policy::canonical_host(tunnel.host);
  if (!canonical || *canonical != tunnel.host) return refuse(ProxyFailure::request_invalid);
  auto server = wire::server_connection((*config)->context());
  if (!server) return refuse(ProxyFailure::inspection_unavailable);
  auto client = Wire::make(std::move(client_socket), std::move(*server), inspected.leftover.view());
  inspected.leftover.clear();
  if (!client) return refuse(client.error());

  const child_ca::SharedClientConfig& roots = inspection.upstream();
  if (!roots) return refuse(ProxyFailure::inspection_unavailable);
  auto destination = wire::client_connection(roots->context(), tunnel.host);
  if (!destination) return refuse(ProxyFailure::inspection_unavailable);
  if (auto added = upstream.add_tls(std::move(*destination)); !added) return refuse(added.error());
  return client;
}

// Carries the single request upstream and its response back.
class Exchange {
 public:
  Exchange(Wire& client, Wire& upstream, http_body::BodyFramer framer, std::optional<CredentialResponse> watch)
      : client_(client), upstream_(upstream), framer_(std::move(framer)), watch_(std::move(watch)) {}

  void start(std::string_view head, std::string_view leftover) {
    WipedText first{std::string(head)};
    first.text().append(leftover);
    to_upstream_.replace(first.view());
  }

  ProxyResult<bool> round() {
    bool moved = false;
    auto client_polled = client_.poll();
    if (!client_polled) return client_polled;
    auto upstream_polled = upstream_.poll();
    if (!upstream_polled) return upstream_polled;
    moved = *client_polled || *upstream_polled;
    if (!finished_) {
      auto sent = to_upstream_.send(upstream_);
      if (!sent) return sent;
      moved = moved || *sent;
    }
    auto delivered = to_client_.send(client_);
    if (!delivered) return delivered;
    moved = moved || *delivered;
    if (!finished_ && to_upstream_.empty() && !framer_.complete()) {
      const WireIo io = client_.read(buffer_.bytes);
      if (io.kind == WireIo::Kind::ended) return refuse(ProxyFailure::request_invalid);
      if (io.kind == WireIo::Kind::failed) return refuse(ProxyFailure::transport_unavailable);
      if (io.moved()) {
        const std::string_view bytes = buffer_.first(io.bytes);
        if (auto framed = framer_.accept(bytes); !framed) return refuse(framed.error());
        to_upstream_.replace(bytes);
        secure_wipe(buffer_.bytes.data(), io.bytes);
        moved = true;
      }
    }
    if (!finished_ && to_client_.empty()) {
      const WireIo io = upstream_.read(buffer_.bytes);
      if (io.kind == WireIo::Kind::failed) return refuse(ProxyFailure::transport_unavailable);
      if (io.moved()) {
        const std::string_view bytes = buffer_.first(io.bytes);
        if (watch_) {
          auto released = watch_->feed(bytes);
          secure_wipe(buffer_.bytes.data(), io.bytes);
          if (!released) return refuse(released.error());
          to_client_.replace(released->view());
          finished_ = watch_->complete();
        } else {
          to_client_.replace(bytes);
          secure_wipe(buffer_.bytes.data(), io.bytes);
        }
        moved = true;
      } else if (io.kind == WireIo::Kind::ended) {
        if (watch_) {
          auto tail = watch_->finish();
          if (!tail) return refuse(tail.error());
          to_client_.replace(tail->view());
        }
        finished_ = true;
        moved = true;
      }
    }
    return moved;
  }

  // After an empty round, waits up to kIdle for either end to become ready
  // for the next round's work. With TLS in the way, decoded bytes may be
  // pending that the socket no longer signals, so it only pauses.
  void idle() const {
    if (client_.layers() != 0 || upstream_.layers() != 0) {
      std::this_thread::sleep_for(kIdle);
      return;
    }
    std::array<pollfd, 2> ends{};
    ends[0].fd = client_.socket();
    ends[1].fd = upstream_.socket();
    if (!finished_ && to_upstream_.empty() && !framer_.complete()) ends[0].events |= POLLIN;
    if (!to_client_.empty()) ends[0].events |= POLLOUT;
    if (!finished_ && to_client_.empty()) ends[1].events |= POLLIN;
    if (!finished_ && !to_upstream_.empty()) ends[1].events |= POLLOUT;
    (void)::poll(ends.data(), ends.size(), static_cast<int>(kIdle.count()));
  }

  // With the holds released: send the close notification once everything
  // is delivered, and finish when it has gone out.
  [[nodiscard]] bool done() {
    if (!finished_ || !to_client_.empty()) return false;
    if (!client_.writes_ended()) client_.close_notify();
    return !client_.tls_output_pending();
  }

 private:
  Wire& client_;
  Wire& upstream_;
  http_body::BodyFramer framer_;
  std::optional<CredentialResponse> watch_;
  Pending to_upstream_;
  Pending to_client_;
  ReadBuffer buffer_;
  bool finished_ = false;
};

// Validates the request, has the authority put saved tokens into it, and
// arms the response watch that hides any echo of them.
ProxyResult<std::optional<CredentialResponse>> admit(request::ProxyRequest& request, const std::string& host,
                                                     std::uint16_t port, const RequestPolicy& policy,
                                                     const CommandInspection* inspection) {
  if (auto valid = request.validate_inspected(); !valid) return refuse(valid.error());
  if (!allowed(policy, host, port, request)) return refuse(ProxyFailure::request_denied);
  if (inspection == nullptr) return std::optional<CredentialResponse>();
  const auto& authority = *inspection->authority();
  if (!authority.confirm_current()) return refuse(ProxyFailure::vault_unavailable);
  auto injected = authority.inject_tokens(host, port, request.method, request.path.view(), request.headers);
  if (!injected) {
    return refuse(injected.error() == failure_code(ProxyFailure::request_denied) ? ProxyFailure::request_denied
                                                                                 : ProxyFailure::vault_unavailable);
  }
  if (!injected->has_value()) return std::optional<CredentialResponse>();
  network_inspection::InjectedSecrets secrets = std::move(**injected);
  if (auto rebuilt = request.rebuild_credential_head(); !rebuilt) return refuse(rebuilt.error());
  if (!allowed(policy, host, port, request)) return refuse(ProxyFailure::request_denied);
  auto watch = CredentialResponse::make(std::move(secrets), request.method);
  if (!watch) return refuse(watch.error());
  return std::optional<CredentialResponse>(std::move(*watch));
}

}  // namespace

ProxyStatus checked_guard(std::optional<Clock::time_point> deadline, const std::atomic<bool>& stopping,
                          const StepContext& context, const CommandInspection* inspection) {
  const auto cancelled_or_late = [&]() -> ProxyStatus {
    if (stopping.load(std::memory_order_acquire)) return refuse(ProxyFailure::cancelled);
    if (deadline && Clock::now() >= *deadline) return refuse(ProxyFailure::transport_unavailable);
    return {};
  };
  if (auto first = cancelled_or_late(); !first) return first;
  if (context.guard) {
    if (auto guarded = context.guard(); !guarded) return guarded;
  }
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(context.upstream_socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
    return refuse(ProxyFailure::transport_unavailable);
  }
  if (length != context.upstream_peer_length || !same_peer(peer, context.upstream_peer)) {
    return refuse(ProxyFailure::destination_changed);
  }
  if (auto again = cancelled_or_late(); !again) return again;
  if (inspection == nullptr) return {};
  const auto& authority = inspection->authority();
  if (!authority || !authority->usable()) return refuse(ProxyFailure::vault_unavailable);
  return {};
}

ProxyStatus forward(UniqueFd client_socket, Wire upstream, InspectedRequest inspected, const RequestPolicy& policy,
                    const CommandInspection* inspection, std::optional<Clock::time_point> deadline,
                    const std::atomic<bool>& stopping, const StepContext& context, const EffectHold& hold) {
  const Clock::time_point now = Clock::now();
  if (deadline && *deadline <= now) return refuse(ProxyFailure::source_unavailable);
  if (now > Clock::time_point::max() - kStepBound) return refuse(ProxyFailure::request_invalid);
  const Clock::time_point step_deadline = deadline ? std::min(*deadline, now + kStepBound) : now + kStepBound;
  Rounds rounds(stopping, context, hold, inspection);
  const bool tunnel = inspected.request.connect;
  // Policy and authority decide on the destination this connection was
  // approved for; the Host line inside the tunnel does not change it.
  const std::string host = inspected.request.host;
  const std::uint16_t port = inspected.request.port;

  std::optional<Wire> client;
  if (!tunnel) {
    auto plain = Wire::make(std::move(client_socket));
    if (!plain) return refuse(plain.error());
    client.emplace(std::move(*plain));
  } else {
    if (inspection == nullptr) return refuse(ProxyFailure::inspection_unavailable);
    auto opened = open_tunnel(std::move(client_socket), upstream, inspected, *inspection, rounds, step_deadline,
                              stopping, context);
    if (!opened) return refuse(opened.error());
    client.emplace(std::move(*opened));
  }

  while (client->handshaking() || upstream.handshaking()) {
    auto status = rounds.step(step_deadline, [&]() -> ProxyResult<bool> {
      auto a = client->poll();
      if (!a) return a;
      auto b = upstream.poll();
      if (!b) return b;
      return *a || *b;
    });
    if (!status) return status;
  }

  if (tunnel) {
    if (auto named = client->client_server_name()) {
      const auto canonical = network_policy::canonical_host(*named);
      if (!canonical || *canonical != host) return refuse(ProxyFailure::request_invalid);
    }
    auto inner = read_inner_head(*client, rounds, step_deadline, inspected.request, inspected.leftover);
    if (!inner) return refuse(inner.error());
    inspected.request = std::move(*inner);
  }

  auto watch = admit(inspected.request, host, port, policy, inspection);
  if (!watch) return refuse(watch.error());

  if (auto checked = checked_guard(deadline, stopping, context, inspection); !checked) return checked;
  http_body::BodyFramer framer(inspected.request.framing);
  if (auto framed = framer.accept(inspected.leftover.view()); !framed) return refuse(framed.error());
  Exchange exchange(*client, upstream, std::move(framer), std::move(*watch));
  exchange.start(inspected.request.upstream_head.view(), inspected.leftover.view());
  inspected.leftover.clear();
  while (!exchange.done()) {
    auto status = rounds.step(deadline, [&]() { return exchange.round(); }, [&] { exchange.idle(); });
    if (!status) return status;
  }
  return {};
}

}  // namespace kelto::network_proxy::inspection_transport
