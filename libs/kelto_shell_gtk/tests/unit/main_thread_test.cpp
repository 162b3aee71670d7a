#include "gtk/main_thread.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <future>

#include "kelto_test_support/child.hpp"

namespace kelto::shell::gtk {
namespace {

using namespace std::chrono_literals;

// Runs the default main context, as the shell's loop would, until `done`.
bool run_loop_until(const std::function<bool()>& done) {
  return testing::eventually([&] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return done();
  });
}

template <class T>
bool ready(std::future<T>& future) {
  return future.wait_for(0s) == std::future_status::ready;
}

TEST(GtkShellMainThread, CallsRunOnTheMainThread) {
  MainThread main(nullptr);
  auto on_main = [&main] { return Result<bool>(main.is_current()); };
  EXPECT_TRUE(main.call<bool>(on_main).value());  // inline
  auto answer = std::async(std::launch::async, [&] { return main.call<bool>(on_main); });
  ASSERT_TRUE(run_loop_until([&] { return ready(answer); }));
  EXPECT_TRUE(answer.get().value());
}

TEST(GtkShellMainThread, AWaiterLearnsAtOnceThatItsWorkWasDropped) {
  MainThread main(nullptr);
  // A deadline far beyond the wait below: only the drop can end the call.
  auto answer = std::async(std::launch::async, [&] {
    return main.call<int>([] { return Result<int>(1); }, std::chrono::minutes(2));
  });
  ASSERT_TRUE(testing::eventually([] { return g_main_context_pending(nullptr) != FALSE; }));
  main.close();
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(answer.get().error(), "shell_not_running");
}

TEST(GtkShellMainThread, AwaitTakesTheFirstAnswerGivenLaterOrLearnsItWasDropped) {
  MainThread main(nullptr);
  EXPECT_EQ(main.await<int>([](MainThread::AnswerHandle<int>) {}).error(),
            "shell_main_thread_unavailable");

  // Work that keeps the handle, as a dialog does, and answers afterwards.
  MainThread::AnswerHandle<int> kept;
  auto later = std::async(std::launch::async, [&] {
    return main.await<int>([&](MainThread::AnswerHandle<int> answer) { kept = std::move(answer); });
  });
  ASSERT_TRUE(run_loop_until([&] { return kept != nullptr; }));
  EXPECT_FALSE(ready(later));
  kept->set(7);
  kept->set(8);
  kept.reset();
  EXPECT_EQ(later.get().value(), 7);

  auto dropped = std::async(std::launch::async, [&] {
    return main.await<int>([](MainThread::AnswerHandle<int>) {});
  });
  ASSERT_TRUE(run_loop_until([&] { return ready(dropped); }));
  EXPECT_EQ(dropped.get().error(), "shell_not_running");
}

}  // namespace
}  // namespace kelto::shell::gtk
