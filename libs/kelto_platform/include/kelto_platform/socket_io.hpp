#pragma once

// Sends and bounded reads on stream sockets (and the write to a pipe): every
// byte goes out or the send fails, never with SIGPIPE; every read stops at a
// size limit and a deadline. They work on blocking and non-blocking sockets
// alike, waiting with poll.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelto::platform {

using Deadline = std::chrono::steady_clock::time_point;

// Sends every byte, going on after interruptions and short sends; a peer
// that went away is a failure, never a SIGPIPE. Without a deadline a send
// that would block ends it (a blocking socket's send time-out included);
// with one, a full send buffer is waited out until the deadline. False on
// failure, with errno saying why (ETIMEDOUT: the deadline passed).
[[nodiscard]] bool send_all(int fd, std::string_view bytes,
                            std::optional<Deadline> deadline = std::nullopt) noexcept;

// Writes every byte to a pipe whose reader may already be gone: SIGPIPE is
// blocked on the calling thread and a pending one is taken back, so a
// vanished reader is a failure (EPIPE), not the end of this process. Meant
// for a thread of its own that ends after the write: the mask stays.
[[nodiscard]] bool write_all_to_pipe(int fd, std::string_view bytes) noexcept;

enum class ReadEnd : std::uint8_t {
  complete,   // what was asked for arrived
  closed,     // the peer closed its side first
  limit,      // the limit was reached first
  timed_out,  // the deadline passed first
  failed,     // the socket failed (errno says why)
};

// Appends what arrives to `out` until `complete(out)` holds, `out` holds
// `limit` bytes, the peer closes or the deadline passes; never reads past
// the limit. `complete` is asked before every read.
[[nodiscard]] ReadEnd read_until(int fd, std::string& out, std::size_t limit, Deadline deadline,
                                 const std::function<bool(std::string_view)>& complete);

// Fills the whole buffer before the deadline.
[[nodiscard]] ReadEnd read_exact(int fd, std::span<char> buffer, Deadline deadline);

}  // namespace kelto::platform
