#include "kelto_platform/termination_signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#include "kelto_core/unique_fd.hpp"

namespace kelto::termination_signals {

namespace {

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

class SignalThread;

// The handler that serves the signals now. Installing another one stops it
// first, so a signal never reaches a handler that was replaced.
std::mutex g_active_mutex;
SignalThread* g_active = nullptr;

class SignalThread final : public Handler {
 public:
  SignalThread(UniqueFd signal_fd, UniqueFd stop_fd, std::function<void(int)> on_signal)
      : signal_fd_(std::move(signal_fd)),
        stop_fd_(std::move(stop_fd)),
        on_signal_(std::move(on_signal)) {
    thread_ = std::jthread([this] { loop(); });
  }
  ~SignalThread() override {
    {
      std::lock_guard lock(g_active_mutex);
      if (g_active == this) g_active = nullptr;
    }
    stop();
    thread_ = {};
  }

  // Ends the loop; the thread is joined when the handler is destroyed.
  void stop() {
    std::uint64_t one = 1;
    (void)!::write(stop_fd_.get(), &one, sizeof one);
  }

 private:
  void loop() {
    pthread_setname_np(pthread_self(), "kelto-terminate");
    for (;;) {
      pollfd p[2] = {{signal_fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      signalfd_siginfo info{};
      ssize_t got = ::read(signal_fd_.get(), &info, sizeof info);
      if (got != static_cast<ssize_t>(sizeof info)) continue;
      on_signal_(static_cast<int>(info.ssi_signo));
    }
  }

  UniqueFd signal_fd_;
  UniqueFd stop_fd_;
  std::function<void(int)> on_signal_;
  std::jthread thread_;
};

}  // namespace

Status block_in_this_thread() {
  sigset_t set = termination_set();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return fail("termination_handler_unavailable");
  return ok();
}

Result<std::unique_ptr<Handler>> install(std::function<void(int signo)> on_signal) {
  KELTO_TRY_STATUS(block_in_this_thread());
  sigset_t set = termination_set();
  UniqueFd signal_fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  UniqueFd stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!signal_fd || !stop_fd) return fail("termination_handler_unavailable");
  std::lock_guard lock(g_active_mutex);
  if (g_active != nullptr) g_active->stop();
  auto handler = std::make_unique<SignalThread>(std::move(signal_fd), std::move(stop_fd),
                                                std::move(on_signal));
  g_active = handler.get();
  return std::unique_ptr<Handler>(std::move(handler));
}

}  // namespace kelto::termination_signals
