#include "runtime/chrome_process/let_go_reaper.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "kelto_platform/process.hpp"

namespace kelto::chrome_process {

LetGoReaper& LetGoReaper::instance() {
  // Never destroyed: its thread may still be waiting when the process ends.
  static LetGoReaper* reaper = new LetGoReaper();
  return *reaper;
}

LetGoReaper::LetGoReaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  std::thread([this] { run(); }).detach();
}

void LetGoReaper::adopt(OwnedChromeProcess process) {
  if (!process.pidfd) {
    // Our own unreaped child keeps its pid, so this cannot name another
    // process.
    auto pidfd = platform::open_pidfd(process.pid);
    if (!pidfd) return;
    process.pidfd = std::move(*pidfd);
  }
  {
    std::lock_guard lock(mutex_);
    adopted_.push_back(std::move(process));
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

std::size_t LetGoReaper::watched() {
  std::lock_guard lock(mutex_);
  return adopted_.size();
}

void LetGoReaper::run() {
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({wake_.get(), POLLIN, 0});
    {
      std::lock_guard lock(mutex_);
      for (const OwnedChromeProcess& process : adopted_) fds.push_back({process.pidfd.get(), POLLIN, 0});
    }
    // Without the eventfd a new adoption is noticed on the next turn.
    if (::poll(fds.data(), fds.size(), wake_ ? -1 : 100) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      (void)!::read(wake_.get(), &count, sizeof count);
    }
    std::lock_guard lock(mutex_);
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto found = std::ranges::find_if(adopted_, [&](const OwnedChromeProcess& p) { return p.pidfd.get() == fds[i].fd; });
      if (found == adopted_.end()) continue;
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(found->pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid == 0) {
        continue;  // not exited after all
      }
      // Reaped, or no longer ours to reap (someone else collected it).
      adopted_.erase(found);
    }
  }
}

}  // namespace kelto::chrome_process
