#pragma once

// A child that is meant to stop itself (SIGSTOP) at a chosen point, so a
// test can kill it exactly there or let it go on. Standard output and error
// are inherited.

#include <sys/types.h>

#include <string>
#include <vector>

namespace kelto::testing {

class StoppingChild {
 public:
  // Runs `program` with `args` and waits until it stops or ends.
  StoppingChild(const std::string& program, const std::vector<std::string>& args);
  StoppingChild(const StoppingChild&) = delete;
  StoppingChild& operator=(const StoppingChild&) = delete;
  ~StoppingChild();

  [[nodiscard]] bool stopped() const { return stopped_; }
  // The exit status (128 + signal for a signal); -1 while stopped.
  [[nodiscard]] int exit_code() const { return exit_; }

  // SIGKILL to a stopped child.
  void kill();
  // Lets a stopped child go on; answers its exit status.
  int resume();

  // Runs `program` to its end; answers the exit status.
  static int run(const std::string& program, const std::vector<std::string>& args);

 private:
  void reap(int options);

  pid_t pid_ = -1;
  bool stopped_ = false;
  int exit_ = -1;
};

}  // namespace kelto::testing
