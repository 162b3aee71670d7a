#include "gateway_peers.hpp"

// The WebSocket client of the gateway tests, in a file of its own: its
// asynchronous operations and the edge peer's blocking ones each take a good
// share of a translation unit's compile time.

// GCC 12 takes Boost's optional inside Beast's parser for uninitialised once
// it is inlined here (a known false alarm); the warning stays off for this file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace kelto::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

}  // namespace

struct WsTestClient::Impl {
  net::io_context ioc;
  websocket::stream<tcp::socket, /*deflateSupported=*/false> ws{ioc};
  beast::flat_buffer buffer;

  // Runs the started operation until `done` or the deadline; a late
  // operation is cancelled by closing the socket.
  bool run(bool& done, std::chrono::milliseconds timeout) {
    ioc.restart();
    ioc.run_for(timeout);
    if (!done) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).close(ignored);
      ioc.restart();
      ioc.run();
    }
    return done;
  }

  bool write(bool text, const std::string& data) {
    bool done = false;
    bool ok = false;
    ws.text(text);
    ws.async_write(net::buffer(data), [&](beast::error_code ec, std::size_t) {
      done = true;
      ok = !ec;
    });
    return run(done, std::chrono::seconds(10)) && ok;
  }
};

WsTestClient::WsTestClient() : impl_(std::make_unique<Impl>()) {
  impl_->ws.read_message_max(32 * 1024 * 1024);
}
WsTestClient::~WsTestClient() = default;

bool WsTestClient::connect(std::uint16_t port, const std::string& target) {
  bool done = false;
  bool ok = false;
  const tcp::endpoint endpoint(net::ip::address_v4::loopback(), port);
  beast::get_lowest_layer(impl_->ws).async_connect(endpoint, [&](beast::error_code ec) {
    if (ec) {
      done = true;
      return;
    }
    impl_->ws.async_handshake("127.0.0.1:" + std::to_string(port), target,
                              [&](beast::error_code handshake_ec) {
                                done = true;
                                ok = !handshake_ec;
                              });
  });
  return impl_->run(done, std::chrono::seconds(10)) && ok;
}

bool WsTestClient::send_text(const std::string& text) { return impl_->write(true, text); }

bool WsTestClient::send_binary(const std::string& bytes) { return impl_->write(false, bytes); }

bool WsTestClient::close(std::uint16_t code) {
  bool done = false;
  bool ok = false;
  impl_->ws.async_close(websocket::close_reason(code), [&](beast::error_code ec) {
    done = true;
    ok = !ec;
  });
  return impl_->run(done, std::chrono::seconds(10)) && ok;
}

std::optional<std::string> WsTestClient::read(std::chrono::milliseconds timeout) {
  bool done = false;
  beast::error_code result;
  impl_->ws.async_read(impl_->buffer, [&](beast::error_code ec, std::size_t) {
    done = true;
    result = ec;
  });
  if (!impl_->run(done, timeout) || result) {
    closed_ = closed_ || done;
    return std::nullopt;
  }
  std::string message = beast::buffers_to_string(impl_->buffer.data());
  impl_->buffer.consume(impl_->buffer.size());
  return message;
}

}  // namespace kelto::testing
