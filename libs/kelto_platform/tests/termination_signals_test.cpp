#include "kelto_platform/termination_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "kelto_test_support/child.hpp"

namespace kelto {
namespace {

// Signals are sent one at a time, each after the previous one was handled,
// so none coalesces with another while pending.
TEST(TerminationSignals, ALaterInstallReplacesTheEarlierHandler) {
  std::atomic<int> earlier{0};
  std::atomic<int> later{0};
  std::atomic<int> last_signal{0};
  auto first = termination_signals::install([&](int) { earlier.fetch_add(1); });
  ASSERT_TRUE(first) << first.error();
  auto second = termination_signals::install([&](int signo) {
    last_signal.store(signo);
    later.fetch_add(1);
  });
  ASSERT_TRUE(second) << second.error();
  for (int signo : {SIGHUP, SIGTERM, SIGINT, SIGHUP, SIGTERM, SIGINT, SIGHUP, SIGTERM}) {
    int handled = earlier.load() + later.load();
    ASSERT_EQ(::kill(::getpid(), signo), 0);
    ASSERT_TRUE(testing::eventually([&] { return earlier.load() + later.load() > handled; }))
        << "signal " << signo << " was not handled";
    EXPECT_EQ(last_signal.load(), signo);
  }
  EXPECT_EQ(earlier.load(), 0);
  EXPECT_EQ(later.load(), 8);
}

}  // namespace
}  // namespace kelto
