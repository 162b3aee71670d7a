#pragma once

// Peers of the gateway listener for tests: a stand-in gateway edge that
// speaks plain HTTP and WebSocket on "/ws", and a WebSocket client whose every
// wait has a deadline.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelto::testing {

class GatewayEdgePeer {
 public:
  // Answers one WebSocket text message with any number of text messages.
  using Replies = std::function<std::vector<std::string>(const std::string& message)>;

  struct Options {
    Replies replies{};
    // Plain connections: after each request head, send this many bytes of
    // body without end (a long download), instead of a short answer.
    bool endless_download = false;
  };

  explicit GatewayEdgePeer(Options options);
  GatewayEdgePeer() : GatewayEdgePeer(Options{}) {}
  GatewayEdgePeer(const GatewayEdgePeer&) = delete;
  GatewayEdgePeer& operator=(const GatewayEdgePeer&) = delete;
  ~GatewayEdgePeer();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  [[nodiscard]] std::vector<std::string> messages();
  [[nodiscard]] std::string plain_bytes();
  [[nodiscard]] int websocket_connections() const { return websocket_connections_.load(); }
  [[nodiscard]] int plain_connections() const { return plain_connections_.load(); }
  [[nodiscard]] std::optional<std::uint16_t> last_close_code();
  // Waits until `count` WebSocket messages arrived.
  bool wait_for_messages(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool wait_for_plain_bytes(std::size_t count,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void accept_loop();
  void serve(int fd);
  void serve_websocket(int fd);
  void serve_plain(int fd);

  Options options_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> websocket_connections_{0};
  std::atomic<int> plain_connections_{0};
  std::mutex mutex_;
  std::vector<std::string> messages_;
  std::string plain_;
  std::optional<std::uint16_t> close_code_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A WebSocket client for tests: each call completes or gives up by its
// deadline.
class WsTestClient {
 public:
  WsTestClient();
  ~WsTestClient();
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  bool connect(std::uint16_t port, const std::string& target = "/ws");
  bool send_text(const std::string& text);
  bool send_binary(const std::string& bytes);
  bool close(std::uint16_t code);
  // The next text message, or nothing when the connection closed (see
  // closed()) or the deadline passed.
  std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  [[nodiscard]] bool closed() const { return closed_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool closed_ = false;
};

// Plain TCP: connects, sends, and reads until `until` appears, the peer
// closes, or the deadline passes; returns what was read.
int connect_loopback(std::uint16_t port);
bool send_all(int fd, const std::string& bytes);
std::string read_until(int fd, const std::string& until,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Whether the peer closed the connection (end of stream or reset) within the
// timeout, having sent nothing.
bool closed_without_answer(int fd, std::chrono::milliseconds timeout);

}  // namespace kelto::testing
