// The process-group toolkit against real process trees.

#include "kelto_platform/process_group.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace kelto::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A shell script leading a group of its own.
pid_t start_group(const std::string& script) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  return spawn(options).value().pid;
}

// Waits until the group has `count` members and gives them a moment to set
// up their signal handling.
void await_members(pid_t group, std::size_t count) {
  auto deadline = Clock::now() + 10s;
  while (list_process_group(group).value_or(std::vector<pid_t>{}).size() < count && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(100ms);
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A group whose leader obeys TERM while a second member ignores it (an
// ignored signal stays ignored across exec).
ProcessGroup stubborn_group() {
  pid_t leader = start_group("(trap '' TERM; exec sleep 30) & exec sleep 30");
  await_members(leader, 2);
  return ProcessGroup::lead_by(leader).value();
}

bool ended_by_term(pid_t pid) {
  int status = reap(pid);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
}

TEST(ProcessGroup, CooperativeGroupStopsWithoutForceAndTheLeaderStaysWaitable) {
  pid_t leader = start_group("exec sleep 30");
  auto group = ProcessGroup::lead_by(leader);
  ASSERT_TRUE(group) << group.error();
  EXPECT_EQ(group->id(), leader);
  EXPECT_EQ(group->presence(), ProcessGroup::Presence::running);
  auto forced = group->terminate({.grace = 5s});
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_FALSE(*forced);
  EXPECT_EQ(group->presence(), ProcessGroup::Presence::gone);
  // Left for its owner to reap.
  EXPECT_TRUE(ended_by_term(leader));
}

TEST(ProcessGroup, MemberIgnoringTermIsKilledAfterTheGraceAndConfirmedGone) {
  auto group = stubborn_group();
  auto began = Clock::now();
  auto forced = group.terminate({.grace = 300ms});
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_TRUE(*forced);
  EXPECT_GE(Clock::now() - began, 300ms);
  EXPECT_EQ(group.presence(), ProcessGroup::Presence::gone);
  // The leader itself went on TERM; only the member needed KILL.
  EXPECT_TRUE(ended_by_term(group.id()));
}

TEST(ProcessGroup, LeaderScopeWaitsForTheLeaderOnlyAndReportsTheSurvivor) {
  auto group = stubborn_group();
  auto stopped = group.terminate({.grace = 5s,
                                  .scope = TerminateOptions::Scope::leader,
                                  .kill_wait = 1s,
                                  .confirmation = 200ms});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), group_code::kTeardownUnconfirmed);
  EXPECT_TRUE(group.leader().exited().value());
  ASSERT_TRUE(group.signal(SIGKILL));
  EXPECT_TRUE(group.confirm_gone(5s));
  EXPECT_TRUE(ended_by_term(group.id()));
}

TEST(ProcessGroup, ExitedLeaderUnderLeaderScopeIsOnlyConfirmed) {
  pid_t leader = start_group("exit 3");
  auto group = ProcessGroup::pinned(leader, ProcessHandle::open(leader));
  ASSERT_TRUE(group.leader().wait_exit(5s).value());
  auto forced = group.terminate({.grace = 5s, .scope = TerminateOptions::Scope::leader});
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_FALSE(*forced);
  // Nothing was sent: the exit code is its own.
  int status = reap(leader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
}

TEST(ProcessGroup, GroupsThatAreNotOursAreRefused) {
  for (pid_t id : {0, 1, ::getpgrp()}) {
    auto group = ProcessGroup::by_id(id);
    EXPECT_EQ(group.signal(0).error(), group_code::kInvalid) << id;
    EXPECT_EQ(group.signal_unless_gone(0).error(), group_code::kInvalid) << id;
    EXPECT_EQ(group.confirm_gone(1s).error(), group_code::kNotOwned) << id;
  }
  EXPECT_EQ(ProcessGroup::lead_by(1).error(), group_code::kNotOwned);
  // A child that stays in our group leads none of its own.
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "exec sleep 30"};
  options.new_process_group = false;
  pid_t follower = spawn(options).value().pid;
  EXPECT_EQ(ProcessGroup::lead_by(follower).error(), group_code::kNotOwned);
  ::kill(follower, SIGKILL);
  reap(follower);
  // This test process leads no group of its own under ctest.
  if (::getpgrp() != ::getpid()) {
    EXPECT_EQ(ProcessGroup::own().error(), group_code::kNotOwned);
  }
}

TEST(ProcessGroup, ReapedLeaderIsNeverSignalledAndAGoneGroupCountsAsSignalled) {
  pid_t leader = start_group("exit 0");
  reap(leader);
  auto group = ProcessGroup::pinned(leader, ProcessHandle::reaped(leader));
  EXPECT_TRUE(group.leader().exited().value());
  auto forced = group.terminate({.grace = 1s, .confirmation = 1s});
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_FALSE(*forced);
  EXPECT_EQ(group.presence(), ProcessGroup::Presence::gone);
  EXPECT_EQ(group.signal(SIGTERM).error(), group_code::kSignalFailed);
  EXPECT_TRUE(group.signal_unless_gone(SIGTERM));
}

TEST(ProcessHandle, WaitsForTheExitWithoutReaping) {
  pid_t pid = start_group("exec sleep 30");
  auto handle = ProcessHandle::open(pid);
  EXPECT_FALSE(handle.exited().value());
  EXPECT_FALSE(handle.wait_exit(20ms).value());
  handle.signal(SIGKILL);
  EXPECT_TRUE(handle.wait_exit(10s).value());
  int status = reap(pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(GroupCodes, MapNeutralCodesToTheOwnersAndPassOthers) {
  constexpr GroupCodes codes{.not_owned = "x_not_owned",
                             .parent_collision = "x_collision",
                             .invalid = "x_invalid",
                             .signal_failed = "x_signal_failed",
                             .teardown_unconfirmed = "x_teardown",
                             .leader_unobservable = "",
                             .leader_survived = "x_survived"};
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  for (auto [in, out] : {Case{group_code::kNotOwned, "x_not_owned"},
                         Case{group_code::kParentCollision, "x_collision"},
                         Case{group_code::kInvalid, "x_invalid"},
                         Case{group_code::kSignalFailed, "x_signal_failed"},
                         Case{group_code::kTeardownUnconfirmed, "x_teardown"},
                         Case{group_code::kLeaderSurvived, "x_survived"},
                         // An empty entry keeps the neutral code; others pass.
                         Case{group_code::kLeaderUnobservable, group_code::kLeaderUnobservable},
                         Case{"file_write_failed", "file_write_failed"}}) {
    EXPECT_EQ(codes.map(Reason(in)), out) << in;
  }
}

}  // namespace
}  // namespace kelto::platform
