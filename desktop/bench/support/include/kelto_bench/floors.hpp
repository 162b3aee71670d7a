#pragma once

// The physical floors the benchmarks set their figures against: the least
// work the system itself needs for what the measured code does, measured in
// the same run so that a figure can be compared across machines and days.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_test_support/latency.hpp"

namespace kelto::bench {

using Clock = std::chrono::steady_clock;

[[nodiscard]] double milliseconds_since(Clock::time_point start);

// What a bare start needs: the program, its arguments (after the program),
// exactly `environment` ("NAME=value" entries), and the bytes written to its
// standard input before that is closed (/dev/null when there are none).
struct BareLaunch {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> environment;
  std::optional<std::string> input;
  // The standard input stays open after `input` until the child is
  // terminated, for a program that ends at the end of its input.
  bool keep_input_open = false;
  // Standard output and error into one pipe that wait_for_output() reads;
  // otherwise both go to /dev/null.
  bool capture_output = false;
};

// A program started the bare way: one posix_spawn (fork and exec) into a
// process group of its own, nothing else. Whatever is still running when the
// object ends is killed with its group and reaped.
class BareChild {
 public:
  explicit BareChild(const BareLaunch& launch);
  BareChild(const BareChild&) = delete;
  BareChild& operator=(const BareChild&) = delete;
  ~BareChild();

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Reads the captured output until it holds `text`; false when the output
  // ends or the deadline passes first.
  bool wait_for_output(std::string_view text, Clock::time_point deadline);

  // A bare SIGTERM to the group, then waiting until no member is left (the
  // leader reaped, the group empty); false when the deadline passes first.
  bool terminate(Clock::time_point deadline);

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool reaped_ = false;
  std::string seen_;
};

// Polls 127.0.0.1:port every 200 us until a connection is accepted.
bool wait_until_accepting(std::uint16_t port, Clock::time_point deadline);

// Polls 127.0.0.1:port every 200 us until a connection gives an answer
// (connect, read until the peer closes, something read).
bool wait_until_answering(std::uint16_t port, Clock::time_point deadline);

// The disk's floor of two transactions: `n` times two 4 KiB writes into a
// file in `folder`, each write followed by fdatasync. Nothing when a write
// or a sync fails.
[[nodiscard]] std::optional<testing::Figures> synced_write_pairs(const std::filesystem::path& folder, int n);

}  // namespace kelto::bench
