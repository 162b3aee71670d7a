#include "runtime/channel/transport/connection.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <optional>

#include "kelto_core/secret.hpp"
#include "runtime/channel/transport/credential_lifetime.hpp"

namespace kelto::runtime_control::transport {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kInvalid = "runtime_control_request_invalid";
constexpr std::string_view kTooLarge = "runtime_control_request_too_large";
constexpr std::string_view kUnavailable = "runtime_control_unavailable";

bool json_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool ascii_white_space(char c) { return json_white_space(c) || c == '\f'; }

bool stop_refuses(ChannelSession& bridge, Lane lane) {
  return bridge.stop_flag().load(std::memory_order_acquire) &&
         (lane == Lane::runtime_control ||
          !bridge.auxiliary_flag().load(std::memory_order_acquire));
}

// Reads one request. The refusal, when there is one, is the reason code.
Result<WireRequest> read_request(const Socket& socket, ChannelSession& bridge, Lane lane) {
  const auto deadline = Clock::now() + kReadDeadline;
  const std::size_t limit = lane_read_limit(lane);
  std::string buffer;
  std::array<char, 4096> chunk{};
  struct Wipe {
    std::string& buffer;
    std::array<char, 4096>& chunk;
    ~Wipe() {
      secure_wipe(chunk.data(), chunk.size());
      secure_wipe(buffer);
    }
  } wipe{buffer, chunk};
  bool first_line_seen = false;
  // The bytes are usually there by the time the connection is served, so the
  // socket is read first and waited on only once it has nothing.
  bool try_first = true;

  while (true) {
    if (stop_refuses(bridge, lane)) return fail(kUnavailable);
    const auto now = Clock::now();
    if (now >= deadline) return fail(kInvalid);
    if (!try_first) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      const int ready = wait_readable(socket.get(), std::min(left, std::chrono::milliseconds(100)));
      if (ready < 0) return fail(kInvalid);
      if (ready == 0) continue;
    }
    const ssize_t n = ::recv(socket.get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n < 0) {
      try_first = false;
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(kInvalid);
    }
    try_first = true;
    if (n == 0) {
      if (Clock::now() >= deadline) return fail(kInvalid);
      auto request = read_wire_request(buffer);
      if (!request) return fail(kInvalid);
      return within_request_limit(std::move(*request), buffer.size(), lane);
    }
    const auto received = static_cast<std::size_t>(n);
    if (buffer.size() + received > limit) return fail(kTooLarge);
    const std::size_t searched_from = buffer.size();
    buffer.append(chunk.data(), received);
    secure_wipe(chunk.data(), received);
    if (first_line_seen) continue;
    // Only an operation framed to its first line may end at the first line
    // feed; every other request ends when the peer shuts down its sending
    // side.
    const auto line_end = buffer.find('\n', searched_from);
    if (line_end == std::string::npos) continue;
    first_line_seen = true;
    const auto line = std::string_view(buffer).substr(0, line_end);
    auto request = read_wire_request(line);
    if (!request) {
      // A first line that names an operation framed to its first line cannot
      // be made readable by anything after it: its refusal is due at once.
      const auto named = named_operation(line);
      if (named && info(*named).framing == Framing::first_line) return fail(kInvalid);
      continue;
    }
    if (info(request->operation.op()).framing != Framing::first_line) continue;
    for (std::size_t i = line_end + 1; i < buffer.size(); ++i) {
      if (!ascii_white_space(buffer[i])) return fail(kInvalid);
    }
    return within_request_limit(std::move(*request), line_end, lane);
  }
}

WireResponse serve_locked(const std::shared_ptr<DispatchLock>& dispatch_lock, ChannelSession& bridge,
                          Lane lane, WireRequest request, RequestContext context) {
  auto held = dispatch_lock->lock(kUnavailable);
  if (!held) return WireResponse::rejected(held.error().code());
  if (bridge.stop_flag().load(std::memory_order_acquire) &&
      !bridge.admitted_during_shutdown_export(lane, request)) {
    return WireResponse::rejected(kUnavailable);
  }
  return bridge.dispatch(std::move(request), lane, std::move(context));
}

WireResponse serve(WireRequest request, ChannelSession& bridge, Lane lane,
                   const std::shared_ptr<DispatchLock>& dispatch_lock, RequestContext context) {
  const Operation op = request.operation.op();
  const DispatchMode mode = lane_serves(lane, op) ? info(op).mode : DispatchMode::locked;
  if (mode == DispatchMode::live_first) {
    if (bridge.stop_flag().load(std::memory_order_acquire)) return WireResponse::rejected(kUnavailable);
    if (auto refusal = bridge.admit(request, lane)) return std::move(*refusal);
    FamilyHandler& handler = bridge.handler_of(op);
    if (auto live = handler.serve_live(request.operation)) return std::move(*live);
    auto held = dispatch_lock->lock(kUnavailable);
    if (!held) return WireResponse::rejected(held.error().code());
    if (bridge.stop_flag().load(std::memory_order_acquire)) return WireResponse::rejected(kUnavailable);
    request.auth_token.clear();
    secure_wipe(request.session_id);
    return handler.serve(std::move(request.operation), std::move(context));
  }
  if (mode == DispatchMode::unlocked) {
    if (bridge.stop_flag().load(std::memory_order_acquire)) return WireResponse::rejected(kUnavailable);
    return bridge.dispatch(std::move(request), lane, std::move(context));
  }
  return serve_locked(dispatch_lock, bridge, lane, std::move(request), std::move(context));
}

}  // namespace

Result<WireRequest> within_request_limit(WireRequest request, std::size_t size, Lane lane) {
  if (size > request_limit(lane, request.operation.op())) return fail(kTooLarge);
  return request;
}

void write_response(int fd, const WireResponse& response) {
  if (!response.writable()) return;
  std::string line;
  line.reserve(128);
  line.append(response.json());
  line.push_back('\n');
  (void)send_all(fd, line);
  secure_wipe(line);
}

void handle_connection(Socket socket, std::shared_ptr<ChannelSession> bridge, Lane lane,
                       std::shared_ptr<DispatchLock> dispatch_lock) {
  set_send_timeout(socket.get(), lane == Lane::browser_control ? std::chrono::seconds(70)
                                                               : std::chrono::seconds(5));
  auto request = read_request(socket, *bridge, lane);
  if (!request) {
    write_response(socket.get(), WireResponse::rejected(request.error().code()));
    // The peer may still be sending the rest of a refused request.
    shutdown_and_drain(socket.get());
    return;
  }
  if (stop_refuses(*bridge, lane) && !bridge->admitted_during_shutdown_export(lane, *request)) {
    write_response(socket.get(), WireResponse::rejected(kUnavailable));
    return;
  }

  RequestContext context;
  std::optional<CredentialConnectionLifetime> lifetime;
  const OperationInfo& row = info(request->operation.op());
  if (row.needs == ConnectionNeeds::peer_socket) {
    auto copy = duplicate(socket);
    if (!copy) {
      write_response(socket.get(), WireResponse::rejected(row.needs_refusal));
      return;
    }
    context.socket_duplicate = std::move(*copy);
  } else if (row.needs == ConnectionNeeds::credential_watch) {
    auto started = CredentialConnectionLifetime::start(socket, bridge);
    if (!started) {
      write_response(socket.get(), WireResponse::rejected(row.needs_refusal));
      return;
    }
    lifetime.emplace(std::move(*started));
    auto copy = duplicate(socket);
    if (!copy) {
      lifetime.reset();
      write_response(socket.get(), WireResponse::rejected(row.needs_refusal));
      return;
    }
    context.cancelled = lifetime->cancelled();
    context.socket_duplicate = std::move(*copy);
  }

  WireResponse response = serve(std::move(*request), *bridge, lane, dispatch_lock, std::move(context));
  write_response(socket.get(), response);
  lifetime.reset();
}

}  // namespace kelto::runtime_control::transport
