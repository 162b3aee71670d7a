#include "gateway_peers.hpp"

// GCC 12 takes Boost's optional inside Beast's parser for uninitialised once
// it is inlined here (a known false alarm); the warning stays off for this file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cctype>

#include "kelto_platform/socket_io.hpp"

namespace kelto::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

int remaining(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// ---------------------------------------------------------------- gateway edge

GatewayEdgePeer::GatewayEdgePeer(Options options) : options_(std::move(options)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_, 64);
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

GatewayEdgePeer::~GatewayEdgePeer() {
  stop_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : open_fds_) ::close(fd);
  ::close(listener_);
}

void GatewayEdgePeer::accept_loop() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 20) != 1) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void GatewayEdgePeer::serve(int fd) {
  // The descriptor stays allocated until the peer goes (the destructor
  // shuts down every one it knows); the connection itself ends here.
  struct Hangup {
    int fd;
    ~Hangup() { ::shutdown(fd, SHUT_RDWR); }
  } hangup{fd};
  std::string head(4096, '\0');
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, remaining(deadline)) != 1) break;
    const auto got = ::recv(fd, head.data(), head.size(), MSG_PEEK);
    if (got <= 0) break;
    const std::string seen = lower(head.substr(0, static_cast<std::size_t>(got)));
    if (seen.find("\r\n\r\n") == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    if (seen.find("upgrade: websocket") != std::string::npos) {
      serve_websocket(fd);
    } else {
      serve_plain(fd);
    }
    return;
  }
}

void GatewayEdgePeer::serve_websocket(int fd) {
  ++websocket_connections_;
  try {
    net::io_context ioc;
    tcp::socket socket(ioc);
    socket.assign(tcp::v4(), ::dup(fd));
    websocket::stream<tcp::socket, /*deflateSupported=*/false> ws(std::move(socket));
    ws.read_message_max(32 * 1024 * 1024);
    ws.accept();
    beast::flat_buffer buffer;
    while (true) {
      beast::error_code ec;
      ws.read(buffer, ec);
      if (ec) {
        if (ec == websocket::error::closed) {
          std::lock_guard lock(mutex_);
          close_code_ = static_cast<std::uint16_t>(ws.reason().code);
        }
        break;
      }
      std::string message = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
      }
      if (options_.replies) {
        for (const auto& reply : options_.replies(message)) {
          ws.text(true);
          ws.write(net::buffer(reply), ec);
          if (ec) break;
        }
      }
    }
  } catch (const std::exception&) {
  }
}

void GatewayEdgePeer::serve_plain(int fd) {
  ++plain_connections_;
  std::string pending;
  std::string chunk(16384, '\0');
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) < 0) break;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const auto got = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (got <= 0) break;
    {
      std::lock_guard lock(mutex_);
      plain_.append(chunk.data(), static_cast<std::size_t>(got));
    }
    pending.append(chunk.data(), static_cast<std::size_t>(got));
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
      pending.erase(0, end + 4);
      if (options_.endless_download) {
        const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n";
        ::send(fd, header.data(), header.size(), MSG_NOSIGNAL);
        const std::string block(16384, 'd');
        while (!stop_ && ::send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
        }
        return;
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  }
}

std::vector<std::string> GatewayEdgePeer::messages() {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::string GatewayEdgePeer::plain_bytes() {
  std::lock_guard lock(mutex_);
  return plain_;
}

std::optional<std::uint16_t> GatewayEdgePeer::last_close_code() {
  std::lock_guard lock(mutex_);
  return close_code_;
}

bool GatewayEdgePeer::wait_for_messages(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (messages().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return messages().size() >= count;
}

bool GatewayEdgePeer::wait_for_plain_bytes(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (plain_bytes().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return plain_bytes().size() >= count;
}

// ---------------------------------------------------------------- client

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

// ---------------------------------------------------------------- plain

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& bytes) { return platform::send_all(fd, bytes); }

std::string read_until(int fd, const std::string& until, std::chrono::milliseconds timeout) {
  std::string seen;
  (void)platform::read_until(fd, seen, std::string::npos, Clock::now() + timeout,
                             [&](std::string_view text) { return text.find(until) != std::string_view::npos; });
  return seen;
}

bool closed_without_answer(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, 0) <= 0;
}

}  // namespace kelto::testing
