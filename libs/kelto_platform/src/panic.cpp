#include "kelto_platform/panic.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "kelto_core/files.hpp"

namespace kelto::panic {

namespace {

// Hooks are replaced only while the process sets itself up; the previous one
// is kept alive (never freed) so a hook running concurrently on another
// thread or in a signal handler never sees it destroyed.
std::atomic<const Hook*> g_hook{nullptr};
std::mutex g_install_mutex;
std::vector<std::unique_ptr<Hook>>& retired_hooks() {
  static auto* hooks = new std::vector<std::unique_ptr<Hook>>();
  return *hooks;
}

std::terminate_handler g_previous_terminate = nullptr;
std::atomic<bool> g_terminating{false};

void append(char* buffer, std::size_t& used, std::size_t capacity, std::string_view text) noexcept {
  for (char c : text) {
    if (used + 1 >= capacity) return;
    buffer[used++] = c;
  }
}

void on_terminate() noexcept {
  // A fatal signal raised by the default terminate handler (abort) must not
  // be recorded a second time.
  g_terminating.store(true);
  std::string_view message = "terminate called";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "terminate called with a non-standard exception";
    }
  }
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  report(Info{message, name});
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void on_fatal_signal(int signo) {
  if (!g_terminating.exchange(true)) {
    const char* text = "fatal signal";
    switch (signo) {
      case SIGSEGV: text = "fatal signal SIGSEGV"; break;
      case SIGBUS: text = "fatal signal SIGBUS"; break;
      case SIGILL: text = "fatal signal SIGILL"; break;
      case SIGFPE: text = "fatal signal SIGFPE"; break;
      case SIGABRT: text = "fatal signal SIGABRT"; break;
      default: break;
    }
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    report(Info{text, name});
  }
  // End the process the way the signal would have.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signo, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signo);
}

}  // namespace

void default_hook(const Info& info) noexcept {
  char buffer[1024];
  std::size_t used = 0;
  append(buffer, used, sizeof buffer, "thread '");
  append(buffer, used, sizeof buffer, info.thread.empty() ? "<unnamed>" : info.thread);
  append(buffer, used, sizeof buffer, "' panicked: ");
  append(buffer, used, sizeof buffer, info.message);
  buffer[used++] = '\n';
  (void)files::write_all(STDERR_FILENO, std::string_view(buffer, used));
}

void set_hook(Hook hook) {
  std::lock_guard lock(g_install_mutex);
  auto& kept = retired_hooks();
  kept.push_back(std::make_unique<Hook>(std::move(hook)));
  g_hook.store(kept.back().get(), std::memory_order_release);
}

Hook take_hook() {
  std::lock_guard lock(g_install_mutex);
  // The taken hook stays alive in retired_hooks(): a concurrent report()
  // may still be running it.
  const Hook* current = g_hook.exchange(nullptr, std::memory_order_acq_rel);
  if (current == nullptr) return Hook(&default_hook);
  return *current;
}

void report(const Info& info) noexcept {
  const Hook* hook = g_hook.load(std::memory_order_acquire);
  if (hook == nullptr || !*hook) {
    default_hook(info);
    return;
  }
  try {
    (*hook)(info);
  } catch (...) {
    // A failing hook must never turn one failure into two.
  }
}

void install_process_hooks() {
  std::lock_guard lock(g_install_mutex);
  auto previous = std::set_terminate(&on_terminate);
  if (previous != &on_terminate) g_previous_terminate = previous;
  for (int signo : kFatalSignals) {
    struct sigaction action {};
    action.sa_handler = &on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(signo, &action, nullptr);
  }
}

}  // namespace kelto::panic
