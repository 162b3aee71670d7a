#include "runtime/lifetime/gateway_listener/websocket_relay.hpp"

// GCC 12 takes Boost's optional inside Beast's parser for uninitialised once
// it is inlined here (a known false alarm); the warning stays off for this file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <deque>
#include <string_view>

#include "runtime/lifetime/gateway_listener/frame_guard.hpp"
#include "runtime/lifetime/gateway_listener/request_framing.hpp"
#include "runtime/lifetime/gateway_listener/transport.hpp"

namespace kelto::gateway_listener::transport {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kHandshakeTimeout = 2s;
constexpr auto kWriteTimeout = 2s;
// How long a closing relay waits for the peers' close replies; on loopback
// they come at once, and a peer that does not answer is simply cut off.
constexpr auto kCloseTimeout = 500ms;
constexpr auto kStopCheck = 25ms;
// Guard answers a client may leave unread before its next message waits.
constexpr std::size_t kMaxQueuedToClient = 16;

constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 32\r\n"
    "Connection: close\r\n\r\ngateway websocket path not found";

// Best effort, bounded: the connection is closed right after.
void send_and_close(UniqueFd fd, std::string_view text) {
  (void)write_all(fd.get(), text);
  ::shutdown(fd.get(), SHUT_RDWR);
}

struct Outgoing {
  enum class Kind : std::uint8_t { text, binary, ping, pong };
  Kind kind;
  std::string data;
};

// The relay never offers or accepts the compression extension, so the stream
// is built without it (its code is a good part of the stream's compile time).
using WebSocket = websocket::stream<tcp::socket, /*deflateSupported=*/false>;

// One side of the relay: a WebSocket and the messages waiting to be written
// to it, written one at a time.
struct Side {
  Side(net::io_context& ioc, tcp::socket socket) : ws(std::move(socket)), write_timer(ioc) {}
  explicit Side(net::io_context& ioc) : ws(ioc), write_timer(ioc) {}

  WebSocket ws;
  beast::flat_buffer read_buffer;
  std::deque<Outgoing> queue;
  net::steady_timer write_timer;
  bool writing = false;
  bool reading = false;
  bool close_started = false;
  bool close_after_drain = false;

  [[nodiscard]] bool idle() const { return !writing && queue.empty(); }
  void hard_close() {
    error_code ignored;
    beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close(ignored);
  }
};

class GuardedRelay {
 public:
  GuardedRelay(net::io_context& ioc, tcp::socket client, std::uint16_t upstream_port,
               const std::atomic<bool>& stop)
      : client_(ioc, std::move(client)),
        upstream_(ioc),
        upstream_port_(upstream_port),
        stop_(stop),
        phase_timer_(ioc),
        stop_timer_(ioc) {}

  void start(const http::request<http::empty_body>& request) {
    client_.ws.read_message_max(frame_guard::kMessageLimit);
    upstream_.ws.read_message_max(frame_guard::kMessageLimit);
    arm_phase_timer();
    client_.ws.async_accept(request, [this](error_code ec) {
      if (ec) return abandon();
      connect_upstream();
    });
  }

 private:
  void arm_phase_timer() {
    phase_timer_.expires_after(kHandshakeTimeout);
    phase_timer_.async_wait([this](error_code ec) {
      if (!ec) abandon();
    });
  }

  // A failure before the relay ran: nothing to close gracefully.
  void abandon() {
    finished_ = true;
    phase_timer_.cancel();
    stop_timer_.cancel();
    client_.hard_close();
    upstream_.hard_close();
  }

  void connect_upstream() {
    arm_phase_timer();
    const tcp::endpoint endpoint(net::ip::address_v4::loopback(), upstream_port_);
    beast::get_lowest_layer(upstream_.ws).async_connect(endpoint, [this](error_code ec) {
      if (ec) return refuse_client();
      arm_phase_timer();
      const std::string host = "127.0.0.1:" + std::to_string(upstream_port_);
      upstream_.ws.async_handshake(host, "/ws", [this](error_code handshake_ec) {
        if (handshake_ec) return refuse_client();
        phase_timer_.cancel();
        begin_relay();
      });
    });
  }

  // The gateway edge cannot be reached: the client's WebSocket is closed.
  void refuse_client() {
    upstream_.hard_close();
    finish({});
  }

  void begin_relay() {
    error_code ignored;
    beast::get_lowest_layer(client_.ws).set_option(tcp::no_delay(true), ignored);
    beast::get_lowest_layer(upstream_.ws).set_option(tcp::no_delay(true), ignored);
    client_.ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      forward_control(upstream_, kind, payload);
    });
    upstream_.ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      forward_control(client_, kind, payload);
    });
    watch_stop();
    read_client();
    read_upstream();
  }

  void watch_stop() {
    stop_timer_.expires_after(kStopCheck);
    stop_timer_.async_wait([this](error_code ec) {
      if (ec || finished_) return;
      if (stop_.load()) return finish({});
      watch_stop();
    });
  }

  void forward_control(Side& to, websocket::frame_type kind, beast::string_view payload) {
    if (finished_ || kind == websocket::frame_type::close) return;
    enqueue(to, {kind == websocket::frame_type::ping ? Outgoing::Kind::ping : Outgoing::Kind::pong,
                 std::string(payload)});
  }

  bool may_read_client() const {
    return !finished_ && !client_.reading && !client_.close_after_drain && upstream_.idle() &&
           client_.queue.size() < kMaxQueuedToClient;
  }
  bool may_read_upstream() const { return !finished_ && !upstream_.reading && client_.idle(); }

  void read_client() {
    if (may_read_client()) read(client_);
  }

  void read_upstream() {
    if (may_read_upstream()) read(upstream_);
  }

  // One completion for both sides, so the read operation is compiled once.
  void read(Side& side) {
    side.reading = true;
    side.ws.async_read(side.read_buffer, [this, &side](error_code ec, std::size_t) {
      side.reading = false;
      if (finished_) return;
      if (&side == &client_) {
        client_message(ec);
      } else {
        upstream_message(ec);
      }
    });
  }

  void client_message(error_code ec) {
    if (ec == websocket::error::closed) return finish(client_.ws.reason(), Direction::from_client);
    if (ec) return finish({});
    std::string message = beast::buffers_to_string(client_.read_buffer.data());
    client_.read_buffer.consume(client_.read_buffer.size());
    if (!client_.ws.got_text()) {
      answer_client(frame_guard::GatewayFrameGuard::client_binary());
    } else if (auto refused = guard_.client_text(message)) {
      answer_client(*refused);
    } else {
      enqueue(upstream_, {Outgoing::Kind::text, std::move(message)});
    }
    read_client();
  }

  void upstream_message(error_code ec) {
    if (ec == websocket::error::closed) {
      return finish(upstream_.ws.reason(), Direction::from_upstream);
    }
    if (ec) return finish({});
    std::string message = beast::buffers_to_string(upstream_.read_buffer.data());
    upstream_.read_buffer.consume(upstream_.read_buffer.size());
    const bool text = upstream_.ws.got_text();
    if (text) guard_.gateway_text(message);
    enqueue(client_, {text ? Outgoing::Kind::text : Outgoing::Kind::binary, std::move(message)});
    read_upstream();
  }

  void answer_client(const frame_guard::GuardError& refused) {
    enqueue(client_, {Outgoing::Kind::text, refused.response()});
    if (refused.closes) client_.close_after_drain = true;
  }

  void enqueue(Side& side, Outgoing item) {
    side.queue.push_back(std::move(item));
    pump(side);
  }

  void pump(Side& side) {
    if (side.writing || finished_) return;
    if (side.queue.empty()) {
      if (side.close_after_drain) return finish({});
      read_client();
      read_upstream();
      return;
    }
    side.writing = true;
    Outgoing item = std::move(side.queue.front());
    side.queue.pop_front();
    side.write_timer.expires_after(kWriteTimeout);
    side.write_timer.async_wait([this, &side](error_code ec) {
      if (ec || !side.writing) return;
      // A peer that does not read for 2 seconds ends the relay.
      side.hard_close();
      finish({});
    });
    auto done = [this, &side](error_code ec, std::size_t = 0) {
      side.writing = false;
      side.write_timer.cancel();
      if (ec) return finish({});
      pump(side);
    };
    switch (item.kind) {
      case Outgoing::Kind::text:
      case Outgoing::Kind::binary: {
        side.ws.text(item.kind == Outgoing::Kind::text);
        auto data = std::make_shared<std::string>(std::move(item.data));
        side.ws.async_write(net::buffer(*data),
                            [data, done](error_code ec, std::size_t n) { done(ec, n); });
        break;
      }
      case Outgoing::Kind::ping:
      case Outgoing::Kind::pong: {
        websocket::ping_data payload;
        payload.assign(item.data.data(), std::min(item.data.size(), payload.max_size()));
        if (item.kind == Outgoing::Kind::ping) {
          side.ws.async_ping(payload, done);
        } else {
          side.ws.async_pong(payload, done);
        }
        break;
      }
    }
  }

  enum class Direction : std::uint8_t { none, from_client, from_upstream };

  // Ends the relay: both WebSockets are closed (with the peer's own close
  // frame when one side closed), and after a bounded wait both sockets.
  void finish(const websocket::close_reason& reason, Direction origin = Direction::none) {
    if (finished_) return;
    finished_ = true;
    stop_timer_.cancel();
    phase_timer_.expires_after(kCloseTimeout);
    phase_timer_.async_wait([this](error_code ec) {
      if (ec) return;
      client_.hard_close();
      upstream_.hard_close();
    });
    close_side(client_, origin == Direction::from_upstream ? reason : websocket::close_reason{});
    close_side(upstream_, origin == Direction::from_client ? reason : websocket::close_reason{});
    if (closes_pending_ == 0) all_closed();
  }

  void close_side(Side& side, const websocket::close_reason& reason) {
    if (side.close_started || !side.ws.is_open()) return;
    side.close_started = true;
    ++closes_pending_;
    side.ws.async_close(reason, [this](error_code) {
      if (--closes_pending_ == 0) all_closed();
    });
  }

  void all_closed() {
    phase_timer_.cancel();
    client_.write_timer.cancel();
    upstream_.write_timer.cancel();
    client_.hard_close();
    upstream_.hard_close();
  }

  Side client_;
  Side upstream_;
  std::uint16_t upstream_port_;
  const std::atomic<bool>& stop_;
  net::steady_timer phase_timer_;
  net::steady_timer stop_timer_;
  frame_guard::GatewayFrameGuard guard_;
  bool finished_ = false;
  int closes_pending_ = 0;
};

bool path_is_ws(beast::string_view target) {
  const auto query = target.find('?');
  return target.substr(0, query) == "/ws";
}

}  // namespace

void relay_websocket(UniqueFd client, std::string received, std::uint16_t upstream_port,
                     const std::atomic<bool>& stop) {
  try {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    error_code ec;
    const auto used = parser.put(net::buffer(received), ec);
    // A client may send frames only after the handshake has been answered.
    if (ec || !parser.is_done() || used != received.size()) {
      ::shutdown(client.get(), SHUT_RDWR);
      return;
    }
    if (!path_is_ws(parser.get().target())) {
      send_and_close(std::move(client), kNotFound);
      return;
    }
    net::io_context ioc(1);
    tcp::socket socket(ioc);
    socket.assign(tcp::v4(), client.get(), ec);
    if (ec) return;
    (void)client.release();  // the socket owns it now
    GuardedRelay relay(ioc, std::move(socket), upstream_port, stop);
    relay.start(parser.get());
    ioc.run();
  } catch (const std::exception&) {
    // The connection is dropped; nothing reaches the listener.
  }
}

}  // namespace kelto::gateway_listener::transport
