#pragma once

// Short-lived helper programs (the system opener): started in a
// process group of their own with an explicit environment, null standard
// input and error, the termination signals back at their defaults, and
// always waited for with a deadline after which the whole group is killed.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"

namespace kelto::child_process {

struct Options {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program
  Environment env;
  std::chrono::milliseconds deadline{2000};
  std::chrono::milliseconds poll_interval{10};
  bool capture_output = false;
  std::size_t max_output = 65536;
  const char* reader_thread_name = "kelto-child-out";
};

struct Outcome {
  bool timed_out = false;
  std::optional<int> exit_code;  // when it exited normally
  std::optional<int> signal;     // when a signal ended it
  std::string output;            // at most max_output + 1 bytes
  bool output_failed = false;    // the reader could not run or read
  [[nodiscard]] bool succeeded() const { return !timed_out && exit_code == 0 && !output_failed; }
  [[nodiscard]] bool output_overflowed(std::size_t max) const { return output.size() > max; }
};

// The environment a system helper (the opener) gets: only what
// locates the user and the session, never the desktop's tokens.
[[nodiscard]] Environment helper_environment(const Environment& desktop);

// Runs the program to its end or the deadline. Fails with
// "child_spawn_failed" when it cannot be started.
[[nodiscard]] Result<Outcome> run(const Options& options);

// The error number of this thread's last failed start.
[[nodiscard]] int last_spawn_error();

// Starts the program without waiting for it; the caller reaps it with
// reap(). Fails with "child_spawn_failed".
[[nodiscard]] Result<pid_t> spawn(const Options& options);

// Waits for a spawned program until the deadline, then kills its group and
// waits for it. Answers whether it exited with status 0 in time.
bool reap(pid_t pid, std::chrono::milliseconds deadline,
          std::chrono::milliseconds poll_interval = std::chrono::milliseconds(10));

}  // namespace kelto::child_process
