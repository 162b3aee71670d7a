#pragma once

// Work handed to the GTK main thread. GTK and WebKit objects may be touched
// only there, while the port's callers run on task workers, blocking jobs
// and the termination thread too: they post work, or post it and wait for
// its answer with a deadline. After close() nothing more runs, and a waiter
// whose work was dropped gets "shell_not_running" at once instead of
// waiting out its deadline.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "kelto_core/result.hpp"

namespace kelto::shell::gtk {

class MainThread {
 public:
  // Reports work that threw, which must not unwind through the toolkit.
  using PanicReport = std::function<void(std::string_view message, std::string_view thread)>;

  // The calling thread becomes the main thread.
  explicit MainThread(PanicReport report);
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;
  ~MainThread();

  [[nodiscard]] bool is_current() const { return std::this_thread::get_id() == owner_; }

  // Queues work for the main loop, always to run later (never inline);
  // false once closed.
  bool post(std::function<void()> task);

  // Runs `fn` on the main thread (inline when already there) and waits up
  // to `timeout` for its answer: "shell_not_running" when the work was
  // dropped, "shell_main_thread_unavailable" when the time ran out.
  template <class T>
  [[nodiscard]] Result<T> call(std::function<Result<T>()> fn,
                               std::chrono::milliseconds timeout = kCallTimeout) {
    if (is_current()) return fn();
    auto state = std::make_shared<Waiter<T>>();
    auto guard = std::make_shared<DropGuard<T>>(state);
    bool queued = post([guard, fn = std::move(fn)] {
      auto answer = fn();
      {
        std::lock_guard lock(guard->state->mutex);
        guard->state->answer.emplace(std::move(answer));
      }
      guard->state->ready.notify_all();
    });
    if (!queued) return fail("shell_not_running");
    std::unique_lock lock(state->mutex);
    state->ready.wait_for(lock, timeout, [&] { return state->answer.has_value() || state->dropped; });
    if (state->answer) return std::move(*state->answer);
    return fail(state->dropped ? "shell_not_running" : "shell_main_thread_unavailable");
  }

  // On the main thread: drops what is queued and takes no more work.
  void close();

  // A handle that posts to this main thread and stays safe to use after
  // the MainThread itself is gone (posting then fails).
  using Poster = std::function<bool(std::function<void()>)>;
  [[nodiscard]] Poster poster() const;
  [[nodiscard]] std::thread::id owner() const { return owner_; }

  static constexpr std::chrono::milliseconds kCallTimeout{5000};

 private:
  struct Queue;

  template <class T>
  struct Waiter {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Result<T>> answer;
    bool dropped = false;
  };
  // Destroyed with the posted work: marks a waiter whose work never ran.
  template <class T>
  struct DropGuard {
    explicit DropGuard(std::shared_ptr<Waiter<T>> s) : state(std::move(s)) {}
    DropGuard(const DropGuard&) = delete;
    DropGuard& operator=(const DropGuard&) = delete;
    ~DropGuard() {
      {
        std::lock_guard lock(state->mutex);
        if (!state->answer) state->dropped = true;
      }
      state->ready.notify_all();
    }
    std::shared_ptr<Waiter<T>> state;
  };

  static bool post_to(const std::shared_ptr<Queue>& queue, std::function<void()> task);

  std::thread::id owner_;
  std::shared_ptr<Queue> queue_;
};

}  // namespace kelto::shell::gtk
