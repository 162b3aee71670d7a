#pragma once

// A loopback TCP peer that answers each connection with scripted raw bytes,
// for tests of clients that must survive a broken server: answers cut short,
// malformed heads, stalls, resets. One script step per connection, in order;
// when the steps run out the default step answers (by default: close at
// once). What each connection sent is kept.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelto::testing {

class ScriptedPeer {
 public:
  struct Step {
    std::string reply;  // written as it is
    enum class End : std::uint8_t {
      close,  // close after the reply
      reset,  // reset the connection after the reply
      stall,  // keep the connection open until the client closes it
    };
    End end = End::close;
    // How long to wait after the request before replying.
    std::chrono::milliseconds delay{0};
    // Whether to read the request (head and declared body) before replying.
    bool read_request = true;
  };

  ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  ~ScriptedPeer();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  void push(Step step);
  void set_default(Step step);
  // The bytes each connection sent, in the order of the connections.
  [[nodiscard]] std::vector<std::string> requests() const;
  [[nodiscard]] std::size_t connections() const;

 private:
  void serve();
  void answer(int fd);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::deque<Step> steps_;
  Step default_step_;
  std::vector<std::string> requests_;
  bool stopping_ = false;
  std::jthread thread_;
};

}  // namespace kelto::testing
