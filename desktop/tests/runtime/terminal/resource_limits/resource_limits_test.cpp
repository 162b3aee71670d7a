// Remembered launch resources and the memory watch, on real process trees.

#include "runtime/terminal/resource_limits.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kelto::terminal {
namespace {

using namespace std::chrono_literals;

std::string revision(std::string_view test, int n) {
  return std::string(test) + "-" + std::to_string(n);
}

TEST(LaunchResources, RemembersTheNewestPerRevisionAndForgetsTheOldestBeyond64) {
  for (int i = 0; i < 65; ++i) {
    remember_launch_resources(revision("bound", i), {.memory_limit_percent = 25});
  }
  EXPECT_FALSE(launch_resources(revision("bound", 0)));
  EXPECT_TRUE(launch_resources(revision("bound", 1)));
  EXPECT_TRUE(launch_resources(revision("bound", 64)));

  remember_launch_resources("again", {.memory_limit_percent = 25});
  remember_launch_resources("again", {.memory_limit_percent = 50, .gpu_devices = true});
  auto found = launch_resources("again");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->memory_limit_percent, 50);
  EXPECT_TRUE(found->gpu_devices);
  // Replacing moves the revision to the newest end: 64 others later it is
  // still the one forgotten last.
  for (int i = 0; i < 63; ++i) remember_launch_resources(revision("after", i), {});
  EXPECT_TRUE(launch_resources("again"));
  remember_launch_resources("one-more", {});
  EXPECT_FALSE(launch_resources("again"));
  EXPECT_FALSE(launch_resources("never-remembered"));
}

TEST(LaunchResources, MemoryLimitIsTheShareRoundedDownWithinBounds) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t size;
    std::uint8_t percent;
    std::uint64_t limit;
  } cases[] = {
      {17'179'869'184, 25, 4'294'967'296},
      {3, 50, 1},  // rounded down
      {1, 25, 1},  // never 0
      {kMax, 75, 13'835'058'055'282'163'711U},  // no overflow on the way
      {kMax, 255, kMax},  // the quotient does not fit
  };
  for (const auto& c : cases) EXPECT_EQ(memory_limit_bytes(c.size, c.percent), c.limit) << c.size;
  auto size = physical_memory_size();
  ASSERT_TRUE(size);
  EXPECT_GT(*size, 0U);
}

// A shell-like leader of its own session with one child that sleeps.
struct Tree {
  pid_t leader = -1;
  Tree() {
    leader = ::fork();
    if (leader == 0) {
      ::setsid();
      ::execl("/bin/sh", "sh", "-c", "sleep 100 & wait; sleep 100", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Tree() {
    if (leader > 0) {
      ::kill(-leader, SIGKILL);
      ::waitpid(leader, nullptr, 0);
    }
  }
};

Result<platform::MemoryWatchAnchor> anchor_when_ready(pid_t leader) {
  // The sleep child appears a moment after the fork.
  for (int i = 0; i < 200; ++i) {
    auto anchor = platform::anchor_of(leader);
    if (anchor && ::getsid(leader) == leader) {
      std::this_thread::sleep_for(100ms);
      return platform::MemoryWatchAnchor(*anchor);
    }
    std::this_thread::sleep_for(5ms);
  }
  return fail("no tree");
}

TEST(MemoryWatch, StopsTheLargestMemberAndCountsIt) {
  Tree tree;
  auto anchor = anchor_when_ready(tree.leader);
  ASSERT_TRUE(anchor);
  // One byte: any member is over the limit; the leader itself is never
  // stopped.
  auto watch = Watch::start(*anchor, 1);
  ASSERT_TRUE(watch);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (watch->kills() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_GE(watch->kills(), 1U);
  EXPECT_EQ(::kill(tree.leader, 0), 0);
  EXPECT_FALSE(watch->ended());

  // Destroying waits for at most one 100 ms step.
  const auto before = std::chrono::steady_clock::now();
  watch.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 600ms);
}

TEST(MemoryWatch, EndsOnItsOwnOnceTheLeaderIsGone) {
  Tree tree;
  auto anchor = anchor_when_ready(tree.leader);
  ASSERT_TRUE(anchor);
  ::kill(-tree.leader, SIGKILL);
  ::waitpid(tree.leader, nullptr, 0);
  tree.leader = -1;
  auto watch = Watch::start(*anchor, 1);
  ASSERT_TRUE(watch);
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (!watch->ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(watch->ended());
  EXPECT_EQ(watch->kills(), 0U);
}

TEST(MemoryWatch, GoesOnThroughAFailedEnforcementWhileTheLeaderVerifies) {
  std::atomic<int> rounds = 0;
  auto watch = Watch::start(Watch::Target{.enforce =
                                              [&](std::uint64_t) -> Result<bool> {
                                                if (rounds.fetch_add(1) == 0) return fail("terminal_status_unavailable");
                                                return true;
                                              },
                                          .verify = [] { return ok(); }},
                            1);
  ASSERT_TRUE(watch);
  const auto until = std::chrono::steady_clock::now() + 4s;
  while (watch->kills() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(watch->kills(), 1U);
  EXPECT_FALSE(watch->ended());
}

TEST(ShellResourceLimits, OnlyAMemoryShareWithAKnownSizeStartsAWatch) {
  Tree tree;
  auto anchor = anchor_when_ready(tree.leader);
  ASSERT_TRUE(anchor);
  EXPECT_FALSE(ShellResourceLimits::attach(*anchor, {.processor_limit_percent = 50, .gpu_devices = true}));
  EXPECT_FALSE(ShellResourceLimits::attach(*anchor, {.memory_limit_percent = 25}, std::nullopt));
  EXPECT_FALSE(ShellResourceLimits::attach(*anchor, {.memory_limit_percent = 25}, 0));
  auto limits = ShellResourceLimits::attach(*anchor, {.memory_limit_percent = 75});
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->reported(), 0U);
  EXPECT_EQ(limits->watch().kills(), 0U);
}

}  // namespace
}  // namespace kelto::terminal
