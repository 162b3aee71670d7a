#pragma once

// Work handed to the GTK main thread. GTK and WebKit objects may be touched
// only there, while the port's callers run on task workers, blocking jobs
// and the termination thread too: they post work, or post it and wait for
// its answer (with a deadline, or without one for a dialog the user
// answers). After close() nothing more runs, and a waiter whose work was
// dropped gets "shell_not_running" at once instead of waiting out its
// deadline.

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

  template <class T>
  class Answer;
  // What posted work hands its waiting caller's answer to.
  template <class T>
  using AnswerHandle = std::shared_ptr<const Answer<T>>;

  // Runs `fn` on the main thread (inline when already there) and waits up
  // to `timeout` for its answer: "shell_not_running" when the work was
  // dropped, "shell_main_thread_unavailable" when the time ran out.
  template <class T>
  [[nodiscard]] Result<T> call(std::function<Result<T>()> fn,
                               std::chrono::milliseconds timeout = kCallTimeout) {
    if (is_current()) return fn();
    return post_and_wait<T>([fn = std::move(fn)](AnswerHandle<T> answer) { answer->set(fn()); },
                            timeout);
  }

  // Posts `start`, which may keep the handle and answer after it has
  // returned (a dialog answers when the user closes it), and waits for that
  // answer without a deadline: "shell_not_running" when the work or the
  // handle was dropped unanswered. Not on the main thread, whose loop the
  // answer needs ("shell_main_thread_unavailable" there).
  template <class T>
  [[nodiscard]] Result<T> await(std::function<void(AnswerHandle<T>)> start) {
    if (is_current()) return fail("shell_main_thread_unavailable");
    return post_and_wait<T>(std::move(start), std::nullopt);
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

  template <class T>
  [[nodiscard]] Result<T> post_and_wait(std::function<void(AnswerHandle<T>)> start,
                                        std::optional<std::chrono::milliseconds> timeout) {
    auto waiter = std::make_shared<Waiter<T>>();
    bool queued = post([answer = std::make_shared<const Answer<T>>(waiter),
                        start = std::move(start)] { start(answer); });
    if (!queued) return fail("shell_not_running");
    std::unique_lock lock(waiter->mutex);
    auto settled = [&] { return waiter->answer.has_value() || waiter->dropped; };
    if (timeout) {
      waiter->ready.wait_for(lock, *timeout, settled);
    } else {
      waiter->ready.wait(lock, settled);
    }
    if (waiter->answer) return std::move(*waiter->answer);
    return fail(waiter->dropped ? "shell_not_running" : "shell_main_thread_unavailable");
  }

  static bool post_to(const std::shared_ptr<Queue>& queue, std::function<void()> task);

  std::thread::id owner_;
  std::shared_ptr<Queue> queue_;
};

// Only the first answer counts. The last handle going unanswered tells the
// waiter at once that nothing will come, rather than leaving it to its
// deadline.
template <class T>
class MainThread::Answer {
 public:
  explicit Answer(std::shared_ptr<Waiter<T>> waiter) : waiter_(std::move(waiter)) {}
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer() {
    {
      std::lock_guard lock(waiter_->mutex);
      if (!waiter_->answer) waiter_->dropped = true;
    }
    waiter_->ready.notify_all();
  }

  void set(Result<T> value) const {
    {
      std::lock_guard lock(waiter_->mutex);
      if (!waiter_->answer) waiter_->answer.emplace(std::move(value));
    }
    waiter_->ready.notify_all();
  }

 private:
  std::shared_ptr<Waiter<T>> waiter_;
};

}  // namespace kelto::shell::gtk
