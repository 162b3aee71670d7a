#include "kelto_platform/task_runtime.hpp"

#include <pthread.h>

#include <string>

#include "kelto_platform/panic.hpp"

namespace kelto::tasks {

namespace {

thread_local int t_kind = 0;  // 1: worker, 2: blocking

}  // namespace

namespace detail {

bool run_guarded(const std::function<void()>& job, const char* thread_kind) noexcept {
  try {
    job();
    return true;
  } catch (const std::exception& e) {
    panic::report(panic::Info{e.what(), thread_kind});
  } catch (...) {
    panic::report(panic::Info{"a task failed with a non-standard exception", thread_kind});
  }
  return false;
}

}  // namespace detail

TaskRuntime::TaskRuntime() : TaskRuntime(Options{}) {}

TaskRuntime::TaskRuntime(Options options) : options_(options) {
  if (options_.workers == 0) options_.workers = 1;
  if (options_.max_blocking_threads == 0) options_.max_blocking_threads = 1;
  for (std::size_t i = 0; i < options_.workers; ++i) {
    workers_.emplace_back([this, i] { worker_loop(i); });
  }
}

TaskRuntime::~TaskRuntime() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    tasks_.clear();
    dropped.swap(blocking_);
  }
  for (auto& job : dropped) {
    if (job.drop) job.drop();
  }
  work_ready_.notify_all();
  blocking_ready_.notify_all();
  workers_.clear();  // joins
  std::list<std::jthread> pool;
  {
    std::lock_guard lock(mutex_);
    pool.swap(blocking_pool_);
  }
  pool.clear();
}

bool TaskRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
  }
  work_ready_.notify_one();
  return true;
}

void TaskRuntime::submit_blocking(std::function<void()> job, std::function<void()> dropped) {
  std::list<std::jthread> finished;
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      // Threads that retired since the last submission are joined below,
      // outside the lock.
      for (auto id : retired_) {
        for (auto it = blocking_pool_.begin(); it != blocking_pool_.end(); ++it) {
          if (it->get_id() == id) {
            finished.splice(finished.end(), blocking_pool_, it);
            break;
          }
        }
      }
      retired_.clear();
      blocking_.push_back(Job{std::move(job), dropped});
      // Every queued job needs a thread of its own, so a long job never
      // holds up the next one.
      if (blocking_.size() > blocking_idle_ && blocking_threads_ < options_.max_blocking_threads) {
        ++blocking_threads_;
        blocking_pool_.emplace_back([this] { blocking_loop(); });
      }
      queued = true;
    }
  }
  finished.clear();
  if (!queued) {
    if (dropped) dropped();
    return;
  }
  blocking_ready_.notify_one();
}

void TaskRuntime::worker_loop(std::size_t index) {
  t_kind = 1;
  std::string name = "kelto-task-" + std::to_string(index);
  pthread_setname_np(pthread_self(), name.c_str());
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      work_ready_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    detail::run_guarded(task, name.c_str());
  }
}

void TaskRuntime::blocking_loop() {
  t_kind = 2;
  pthread_setname_np(pthread_self(), "kelto-blocking");
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      ++blocking_idle_;
      bool woke = blocking_ready_.wait_for(lock, options_.blocking_keep_alive,
                                           [&] { return stopping_ || !blocking_.empty(); });
      --blocking_idle_;
      if (stopping_) return;
      if (!woke) {
        // Idle for the keep-alive: retire; the next submission joins us.
        --blocking_threads_;
        retired_.push_back(std::this_thread::get_id());
        return;
      }
      job = std::move(blocking_.front());
      blocking_.pop_front();
    }
    job.run();
  }
}

bool TaskRuntime::on_worker_thread() noexcept { return t_kind == 1; }
bool TaskRuntime::on_blocking_thread() noexcept { return t_kind == 2; }

}  // namespace kelto::tasks
