#pragma once

// SIGINT, SIGTERM and SIGHUP, delivered to a handler on a thread of its own
// instead of interrupting whatever thread the kernel picks. The signals must
// be blocked in every thread, which is why block_in_this_thread() is called
// before the process starts its first thread: threads inherit the mask.

#include <functional>
#include <memory>

#include "kelto_core/result.hpp"

namespace kelto::termination_signals {

// Blocks the three signals in the calling thread (and in the threads it
// starts afterwards).
[[nodiscard]] Status block_in_this_thread();

class Handler {
 public:
  virtual ~Handler() = default;
};

// Installs `on_signal`, replacing any earlier handler of this module; it
// runs on the thread "kelto-terminate" once for every signal, one at a time.
// Fails with "termination_handler_unavailable".
[[nodiscard]] Result<std::unique_ptr<Handler>> install(std::function<void(int signo)> on_signal);

}  // namespace kelto::termination_signals
