#pragma once

// Reaps the browsers the manager let go of. They run on as the user's own,
// but they are still the desktop's children: whoever started them must
// collect their exit or they stay zombies until the desktop ends. One
// thread of the process waits on their pidfds and reaps each as it exits;
// it never signals one.

#include <sys/types.h>

#include <mutex>
#include <vector>

#include "kelto_core/unique_fd.hpp"
#include "runtime/chrome_process/chrome_process_manager.hpp"

namespace kelto::chrome_process {

class LetGoReaper {
 public:
  // The process's one reaper; it lives until the process ends.
  [[nodiscard]] static LetGoReaper& instance();

  // Takes over a started browser that has not been reaped yet.
  void adopt(OwnedChromeProcess process);

  // How many adopted browsers have not exited yet (for tests).
  [[nodiscard]] std::size_t watched();

 private:
  LetGoReaper();
  void run();

  std::mutex mutex_;
  std::vector<OwnedChromeProcess> adopted_;
  UniqueFd wake_;  // an eventfd: tells the thread a browser was adopted
};

}  // namespace kelto::chrome_process
