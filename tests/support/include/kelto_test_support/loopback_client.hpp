#pragma once

// A plain TCP client for tests of loopback servers: connect, write, shut
// down the sending side, read lines or everything until the peer closes,
// each wait with a deadline.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelto::testing {

class LoopbackConnection {
 public:
  // Connects to 127.0.0.1:port; check connected() afterwards.
  explicit LoopbackConnection(std::uint16_t port);
  LoopbackConnection(LoopbackConnection&& other) noexcept;
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;
  ~LoopbackConnection();

  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  [[nodiscard]] int fd() const { return fd_; }

  // Writes every byte; false when the peer is gone.
  bool send(std::string_view bytes);
  void shutdown_write();
  void close();

  // The next line without its line feed, or nothing when the peer closed or
  // the deadline passed first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Everything until the peer closes (or the deadline passes).
  std::string read_all(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Whether the peer closed its side within the time-out.
  bool peer_closed(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  std::string pending_;
};

// A listening socket on 127.0.0.1 at a port the system chooses; the caller
// closes `fd`. `fd` is -1 when the socket could not be set up.
struct LoopbackListener {
  int fd = -1;
  std::uint16_t port = 0;
};
LoopbackListener listen_on_loopback(int backlog = 64);

// One request per connection: connect, write, shut down the sending side,
// read one line back ("" when none came).
std::string round_trip(std::uint16_t port, std::string_view request,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace kelto::testing
