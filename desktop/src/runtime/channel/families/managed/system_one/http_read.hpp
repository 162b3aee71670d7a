#pragma once

// Reading one HTTP/1.1 response of the system-one engine. The engine is
// outside this system, so everything is bounded: a head of at most 16 KiB
// read byte by byte through one 8 KiB buffer, a body of an announced
// Content-Length no larger than the caller's limit (no chunked bodies, one
// length only), read into a buffer allocated once and wiped when released.
// Reads wake every socket time-out to ask the caller whether to go on.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"

namespace kelto::runtime_control::managed::system_one {

inline constexpr std::size_t kReadBufferBytes = 8'192;
inline constexpr std::size_t kMaxHeadBytes = 16'384;
inline constexpr std::size_t kMaxProofBodyBytes = 256;
inline constexpr std::size_t kMaxAnswerBodyBytes = 4'194'304;

// Asked before every read and after every read time-out; false ends the read
// with "system_one_unavailable".
using KeepGoing = std::function<bool()>;

// A connection's read side behind a read buffer. It does not own the
// descriptor.
class BufferedConnection {
 public:
  explicit BufferedConnection(int fd) noexcept : fd_(fd) {}
  BufferedConnection(const BufferedConnection&) = delete;
  BufferedConnection& operator=(const BufferedConnection&) = delete;
  ~BufferedConnection() { secure_wipe(buffer_.data(), buffer_.size()); }

  // Bytes received and not yet taken.
  [[nodiscard]] std::size_t buffered() const noexcept { return end_ - begin_; }

  // One byte, waiting while `keep_going` holds; "system_one_unavailable" at
  // the end of the stream, on a read error or when told to stop.
  [[nodiscard]] Result<char> byte(const KeepGoing& keep_going);
  // Fills `out` completely, the buffered bytes first.
  [[nodiscard]] Status fill(char* out, std::size_t size, const KeepGoing& keep_going);

 private:
  // Reads more into the empty buffer.
  [[nodiscard]] Status refill(const KeepGoing& keep_going);

  int fd_;
  std::array<char, kReadBufferBytes> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

struct HttpResponse {
  SecretString body;
  std::uint16_t status = 0;
};

// One head line with its CR LF (a lone LF does not end it), valid UTF-8.
// `head_bytes` counts the bytes of the whole head; beyond 16,384 the read
// fails with "system_one_local_engine_unqualified".
[[nodiscard]] Result<std::string> read_http_line(BufferedConnection& connection, const KeepGoing& keep_going,
                                                 std::size_t& head_bytes);

// One response: an "HTTP/1.1" status line with a code from 200 to 599, the
// headers up to an empty line, then exactly Content-Length bytes. A head
// that breaks a rule, a missing, repeated or too large Content-Length, or a
// Transfer-Encoding fails with "system_one_local_engine_unqualified"; the
// connection failing or the caller stopping fails with
// "system_one_unavailable".
[[nodiscard]] Result<HttpResponse> read_http(BufferedConnection& connection, const KeepGoing& keep_going,
                                             std::size_t body_limit);

}  // namespace kelto::runtime_control::managed::system_one
