#pragma once

// Finds the request heads in the byte stream a client sends on a plain
// (relayed) connection. HTTP/1.1 keeps connections alive, so one connection
// may carry many requests; each head is judged on its own, and a WebSocket
// upgrade that follows plain requests is handed to the guard like a first
// one. Bodies (by length or chunked) are passed through without looking at
// their content, so text inside a body is never taken for a head.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kelto::gateway_listener::transport {

// The longest request head a client may send.
inline constexpr std::size_t kMaxHeadBytes = 16'384;

enum class HeadKind : std::uint8_t { plain, websocket };

// A head is a WebSocket upgrade when one of its lines is an "Upgrade" header
// with an item "websocket" and one a "Connection" header with an item
// "upgrade" (names and items in any letter case).
[[nodiscard]] HeadKind classify_head(std::string_view head);

class RequestFramer {
 public:
  RequestFramer();
  RequestFramer(RequestFramer&&) noexcept;
  RequestFramer& operator=(RequestFramer&&) noexcept;
  ~RequestFramer();

  enum class Verdict : std::uint8_t {
    need_more,  // everything judged so far was moved to `forward`
    websocket,  // a complete upgrade head starts the buffer (see take_buffer)
    failed,     // a head too long, or a request that is not well-formed HTTP
  };

  void append(std::string_view bytes);
  // Moves every byte that may go to the gateway edge into `forward`.
  [[nodiscard]] Verdict next(std::string& forward);
  // Whether part of a head has arrived and waits for its end.
  [[nodiscard]] bool head_in_progress() const noexcept;
  // The bytes not yet judged or forwarded.
  [[nodiscard]] std::string take_buffer();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelto::gateway_listener::transport
