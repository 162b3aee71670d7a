#include "kelto_platform/socket_io.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>

#include "kelto_core/files.hpp"

namespace kelto::platform {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Deadline deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

// Waits until the socket is ready for `events` or the deadline passes: 1
// ready (or hung up, or failed: the next call says which), 0 timed out, -1
// failed.
int wait_for(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return 1;
    if (n == 0) {
      if (Clock::now() >= deadline) return 0;
      continue;  // a wait cut to the longest single poll
    }
    if (errno != EINTR) return -1;
  }
}

// One turn of a bounded read: waits for data until the deadline and
// receives what fits into `into`. None: go on (with `got` bytes, perhaps
// none after an interruption); otherwise how the read ends.
std::optional<ReadEnd> read_turn(int fd, std::span<char> into, Deadline deadline, std::size_t& got) {
  got = 0;
  int ready = wait_for(fd, POLLIN, deadline);
  if (ready == 0) return ReadEnd::timed_out;
  if (ready < 0) return ReadEnd::failed;
  ssize_t n = ::recv(fd, into.data(), into.size(), 0);
  if (n > 0) {
    got = static_cast<std::size_t>(n);
    return std::nullopt;
  }
  if (n == 0) return ReadEnd::closed;
  if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return ReadEnd::failed;
  if (Clock::now() >= deadline) return ReadEnd::timed_out;
  return std::nullopt;
}

}  // namespace

bool send_all(int fd, std::string_view bytes, std::optional<Deadline> deadline) noexcept {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && deadline) {
      int ready = wait_for(fd, POLLOUT, *deadline);
      if (ready > 0) continue;
      if (ready == 0) errno = ETIMEDOUT;
      return false;
    }
    if (n == 0) errno = EPIPE;
    return false;
  }
  return true;
}

bool write_all_to_pipe(int fd, std::string_view bytes) noexcept {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  const bool written = files::write_all(fd, bytes);
  if (!written && errno == EPIPE) {
    int error_number = errno;
    timespec none{0, 0};
    (void)::sigtimedwait(&pipe_signal, nullptr, &none);
    errno = error_number;
  }
  return written;
}

ReadEnd read_until(int fd, std::string& out, std::size_t limit, Deadline deadline,
                   const std::function<bool(std::string_view)>& complete) {
  std::array<char, 16'384> chunk{};
  for (;;) {
    if (complete(out)) return ReadEnd::complete;
    if (out.size() >= limit) return ReadEnd::limit;
    std::size_t got = 0;
    auto room = std::min(chunk.size(), limit - out.size());
    if (auto end = read_turn(fd, std::span<char>(chunk.data(), room), deadline, got)) return *end;
    out.append(chunk.data(), got);
  }
}

ReadEnd read_exact(int fd, std::span<char> buffer, Deadline deadline) {
  for (std::size_t filled = 0; filled < buffer.size();) {
    std::size_t got = 0;
    if (auto end = read_turn(fd, buffer.subspan(filled), deadline, got)) return *end;
    filled += got;
  }
  return ReadEnd::complete;
}

}  // namespace kelto::platform
