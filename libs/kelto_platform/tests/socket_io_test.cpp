// Sends and bounded reads over real socket pairs and pipes.

#include "kelto_platform/socket_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "kelto_core/unique_fd.hpp"

namespace kelto::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Pair {
  UniqueFd a;
  UniqueFd b;
};

Pair socket_pair(bool non_blocking = false) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TEST(SendAll, DeliversEveryByteThroughAFullBuffer) {
  for (bool non_blocking : {false, true}) {
    auto pair = socket_pair(non_blocking);
    const std::string payload(4 * 1024 * 1024, 'x');
    std::string received;
    std::thread reader([&] {
      (void)read_until(pair.b.get(), received, payload.size(), Clock::now() + 20s,
                       [&](std::string_view seen) { return seen.size() == payload.size(); });
    });
    // A non-blocking socket needs the deadline to wait for room.
    EXPECT_TRUE(send_all(pair.a.get(), payload, Clock::now() + 20s)) << non_blocking;
    reader.join();
    EXPECT_EQ(received.size(), payload.size());
  }
}

TEST(SendAll, FailsWithoutSigpipeOrAtTheDeadline) {
  auto pair = socket_pair();
  pair.b.reset();
  EXPECT_FALSE(send_all(pair.a.get(), "x"));
  EXPECT_EQ(errno, EPIPE);  // and this process is still here

  auto full = socket_pair(/*non_blocking=*/true);
  const std::string big(8 * 1024 * 1024, 'y');
  auto began = Clock::now();
  EXPECT_FALSE(send_all(full.a.get(), big, Clock::now() + 100ms));
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_GE(Clock::now() - began, 100ms);
  // Without a deadline a full non-blocking socket ends the send at once.
  EXPECT_FALSE(send_all(full.a.get(), big));
  EXPECT_EQ(errno, EAGAIN);
}

TEST(ReadUntil, StopsAtCompletionTheLimitTheEndOrTheDeadline) {
  auto head_done = [](std::string_view seen) { return seen.find("\r\n\r\n") != std::string_view::npos; };
  struct Case {
    const char* name;
    std::string sent;
    bool close_after;
    std::size_t limit;
    ReadEnd end;
    std::size_t kept;
  };
  const Case cases[] = {
      {"complete head", "GET / HTTP/1.1\r\n\r\n", false, 64, ReadEnd::complete, 18},
      {"limit before the end", std::string(100, 'a'), false, 64, ReadEnd::limit, 64},
      {"peer closed", "GET /", true, 64, ReadEnd::closed, 5},
      {"nothing more within the deadline", "GET /", false, 64, ReadEnd::timed_out, 5},
  };
  for (const auto& c : cases) {
    auto pair = socket_pair();
    ASSERT_TRUE(send_all(pair.a.get(), c.sent));
    if (c.close_after) pair.a.reset();
    std::string out;
    EXPECT_EQ(read_until(pair.b.get(), out, c.limit, Clock::now() + 100ms, head_done), c.end) << c.name;
    EXPECT_EQ(out.size(), c.kept) << c.name;
  }
}

TEST(ReadExact, FillsTheBufferAcrossWritesOrSaysWhyNot) {
  auto pair = socket_pair(/*non_blocking=*/true);
  std::thread writer([&] {
    (void)send_all(pair.a.get(), "ab");
    std::this_thread::sleep_for(50ms);
    (void)send_all(pair.a.get(), "cd");
  });
  char buffer[4];
  EXPECT_EQ(read_exact(pair.b.get(), buffer, Clock::now() + 5s), ReadEnd::complete);
  writer.join();
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(read_exact(pair.b.get(), buffer, Clock::now() + 50ms), ReadEnd::timed_out);
  pair.a.reset();
  EXPECT_EQ(read_exact(pair.b.get(), buffer, Clock::now() + 5s), ReadEnd::closed);
}

TEST(WriteAllToPipe, AReaderThatLeftIsAFailureNotASignal) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  bool written = true;
  int error_number = 0;
  std::thread writer([&] {
    ASSERT_TRUE(write_all_to_pipe(write_end.get(), "hello"));
    read_end.reset();
    written = write_all_to_pipe(write_end.get(), "gone");
    error_number = errno;
  });
  writer.join();
  EXPECT_FALSE(written);
  EXPECT_EQ(error_number, EPIPE);
}

}  // namespace
}  // namespace kelto::platform
