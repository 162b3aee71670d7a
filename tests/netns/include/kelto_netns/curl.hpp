#pragma once

// curl as an agent command runs it: the leader of a session of its own
// (setsid), with an environment that names no proxy, so the only proxy it
// uses is the one its arguments give.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kelto::testing::netns {

struct CurlResult {
  int status = -1;  // curl's exit status, 128 + signal, or -1 when it overran
  std::string out;
  std::string err;
};

class SessionCurl {
 public:
  // Starts curl with `args` (after "-q -sS"). When `held`, the session's
  // leader waits before it becomes curl until go(): a test can register the
  // session (its id is pid()) before the first connection.
  explicit SessionCurl(const std::vector<std::string>& args, bool held = false);
  SessionCurl(const SessionCurl&) = delete;
  SessionCurl& operator=(const SessionCurl&) = delete;
  // Kills the session's group if it still runs.
  ~SessionCurl();

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  void go();
  // Reads its output until it ends, then reaps it; past `timeout` it is killed.
  CurlResult finish(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
};

// One curl run to its end.
CurlResult curl(const std::vector<std::string>& args, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace kelto::testing::netns
