#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "kelto_platform/panic.hpp"
#include "kelto_platform/task_runtime.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

TEST(TaskRuntime, BlockingJobsRunBesideEachOtherAndOffTheWorkers) {
  tasks::TaskRuntime runtime(tasks::TaskRuntime::Options{1, 8, 1000ms});
  std::promise<void> release;
  auto gate = release.get_future().share();
  // A long job must not hold up the next one, nor the only worker.
  auto first = runtime.spawn_blocking([gate] {
    gate.wait();
    return tasks::TaskRuntime::on_blocking_thread();
  });
  auto second = runtime.spawn_blocking([] { return 7; });
  ASSERT_EQ(second.join(), 7);
  std::promise<bool> worker;
  runtime.spawn([&] { worker.set_value(tasks::TaskRuntime::on_worker_thread()); });
  EXPECT_TRUE(worker.get_future().get());
  release.set_value();
  EXPECT_EQ(first.join(), true);
}

TEST(TaskRuntime, AThrowingJobFailsItsJoinAndReachesThePanicHook) {
  std::atomic<int> reports{0};
  auto previous = panic::take_hook();
  panic::set_hook([&](const panic::Info&) { reports.fetch_add(1); });
  {
    tasks::TaskRuntime runtime;
    auto job = runtime.spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_EQ(job.join(), std::unexpected(Reason("task_join_failed")));
    std::promise<void> done;
    runtime.spawn([] { throw std::runtime_error("task boom"); });
    runtime.spawn([&] { done.set_value(); });
    done.get_future().wait();
  }
  panic::set_hook(previous);
  EXPECT_EQ(reports.load(), 2);
}

}  // namespace
}  // namespace kelto
