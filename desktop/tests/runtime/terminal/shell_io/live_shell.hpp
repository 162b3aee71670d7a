#pragma once

// A real shell on a pseudo-terminal with the session's output machinery
// around it: the reader thread fills the shared output, the quiet
// initialisation is typed and its ready marker awaited, and commands are
// wrapped, delivered and waited for by their completion marker.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "pty_child.hpp"
#include "runtime/terminal/command_protocol.hpp"
#include "runtime/terminal/output.hpp"

namespace kelto::terminal::testing {

class LiveShell {
 public:
  // "bash", "sh" or "zsh"; nothing when the shell does not come up ready.
  static std::unique_ptr<LiveShell> start(std::string_view shell);
  ~LiveShell();

  struct Ran {
    std::string output;  // raw bytes before the completion marker
    std::int32_t exit_status = 0;
    bool truncated = false;
  };
  struct Options {
    bool tty = false;
    // Leave the output in the shared buffer until the marker is there, so
    // that the buffer's bound is what keeps it small.
    bool keep_buffered = false;
    std::chrono::milliseconds limit{15000};
    std::optional<Deadline> delivery_deadline;
  };
  // Wraps, delivers and waits; the delivery's failure or nothing on time-out.
  Result<std::optional<Ran>> run(std::string_view command, Options options);
  Result<std::optional<Ran>> run(std::string_view command) { return run(command, Options{}); }

  // Types raw text, bypassing the protocol.
  void type(std::string_view text);

  std::string shell_path;
  SharedOutput output = make_shared_output();
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<PtyChild> child;
  std::unique_ptr<FdTerminalWriter> writer;
  std::thread reader;
  std::string last_token;
};

}  // namespace kelto::terminal::testing
