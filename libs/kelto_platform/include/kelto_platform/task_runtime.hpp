#pragma once

// The shell's async task runtime: a fixed set of worker threads for tasks,
// and a separate, growing pool for the blocking parts of those tasks, so a
// task that waits on a dialog, a child process or the network never holds
// up the main thread or another task's worker. A task or blocking job that
// throws is reported to the panic hook; the join of a blocking job then
// fails, and the caller maps that to its own reason code.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "kelto_core/result.hpp"

namespace kelto::tasks {

namespace detail {

template <class T>
struct JoinState {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<T> value;
  bool failed = false;
};

// Runs a job and reports an escaping exception to the panic hook.
bool run_guarded(const std::function<void()>& job, const char* thread_kind) noexcept;

}  // namespace detail

// The result of a blocking job. join() waits for it; it fails with
// "task_join_failed" when the job threw or was dropped before it ran.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

  [[nodiscard]] Result<T> join() {
    if (!state_) return fail("task_join_failed");
    std::unique_lock lock(state_->mutex);
    state_->done.wait(lock, [&] { return state_->value.has_value() || state_->failed; });
    if (state_->failed) return fail("task_join_failed");
    return std::move(*state_->value);
  }

 private:
  std::shared_ptr<detail::JoinState<T>> state_;
};

class TaskRuntime {
 public:
  struct Options {
    std::size_t workers = 4;
    std::size_t max_blocking_threads = 64;
    std::chrono::milliseconds blocking_keep_alive{5000};
  };

  TaskRuntime();
  explicit TaskRuntime(Options options);
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;
  // Stops taking work, drops what has not started (its joins fail) and
  // waits for what is running.
  ~TaskRuntime();

  // An async task on a worker thread. Returns false once the runtime stops.
  bool spawn(std::function<void()> task);

  // A job on the blocking pool; the task that needs its result joins it.
  template <class F>
  auto spawn_blocking(F&& f) -> JoinHandle<std::invoke_result_t<F>> {
    using T = std::invoke_result_t<F>;
    static_assert(!std::is_void_v<T>, "blocking jobs return a value");
    auto state = std::make_shared<detail::JoinState<T>>();
    auto job = [state, fn = std::forward<F>(f)]() mutable {
      bool completed = detail::run_guarded(
          [&] {
            T value = fn();
            std::lock_guard lock(state->mutex);
            state->value.emplace(std::move(value));
          },
          "blocking");
      if (!completed) {
        std::lock_guard lock(state->mutex);
        state->failed = true;
      }
      state->done.notify_all();
    };
    auto dropped = [state] {
      std::lock_guard lock(state->mutex);
      state->failed = true;
      state->done.notify_all();
    };
    submit_blocking(std::move(job), std::move(dropped));
    return JoinHandle<T>(std::move(state));
  }

  [[nodiscard]] static bool on_worker_thread() noexcept;
  [[nodiscard]] static bool on_blocking_thread() noexcept;

 private:
  struct Job {
    std::function<void()> run;
    std::function<void()> drop;
  };
  void submit_blocking(std::function<void()> job, std::function<void()> dropped);
  void worker_loop(std::size_t index);
  void blocking_loop();

  Options options_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable blocking_ready_;
  std::deque<std::function<void()>> tasks_;
  std::deque<Job> blocking_;
  bool stopping_ = false;
  std::size_t blocking_threads_ = 0;
  std::size_t blocking_idle_ = 0;
  std::list<std::jthread> workers_;
  std::list<std::jthread> blocking_pool_;
  std::list<std::thread::id> retired_;
};

}  // namespace kelto::tasks
