#include "runtime/controller/process_tree.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "kelto_platform/process.hpp"
#include "runtime_fixture.hpp"

namespace kelto::runtime::controller {
namespace {

using namespace std::chrono_literals;
using testing::group_exists;
using testing::wait_until;

// The test runtime in a group of its own, with `behaviour`.
RuntimeChild spawn_runtime(std::string behaviour, bool new_group = true) {
  platform::SpawnOptions options;
  options.program = testing::test_runtime_program();
  options.environment = Environment::from_entries({"KELTO_TEST_RUNTIME_BEHAVIOUR=" + behaviour});
  options.new_process_group = new_group;
  auto spawned = platform::spawn(options);
  EXPECT_TRUE(spawned);
  return RuntimeChild{"", ChildProcess{spawned->pid, {}, std::nullopt},
                      platform::ProcessGroup::pinned(spawned->pid, platform::ProcessHandle::open(spawned->pid))};
}

bool member_count_at_least(pid_t group, std::size_t n) {
  auto members = platform::list_process_group(group);
  return members && members->size() >= n;
}

TEST(ProcessTree, TermStopsACooperativeTreeWithoutForce) {
  auto child = spawn_runtime("no_serve");
  ASSERT_EQ(verified_process_group(child.process.pid)->id(), child.process.pid);
  auto peek = peek_root(child.process);
  ASSERT_TRUE(peek);
  EXPECT_EQ(peek->kind, RootState::Kind::running);
  auto forced = stop_child(child, 5s);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_FALSE(*forced);
  EXPECT_EQ(child.process.reaped_status, exit_status_of_signal(SIGTERM));
  EXPECT_FALSE(group_exists(child.group.id()));
}

TEST(ProcessTree, RootIgnoringTermIsKilledAfterTheGrace) {
  auto child = spawn_runtime("no_serve,ignore_term");
  // Let the runtime install its handler before the stop.
  std::this_thread::sleep_for(200ms);
  auto started = std::chrono::steady_clock::now();
  auto forced = stop_child(child, 300ms);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_TRUE(*forced);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(child.process.reaped_status, exit_status_of_signal(SIGKILL));
  EXPECT_FALSE(group_exists(child.group.id()));
}

TEST(ProcessTree, SurvivingGroupMemberIsKilledAfterTheRootLeft) {
  auto child = spawn_runtime("no_serve,fork_member");
  ASSERT_TRUE(wait_until([&] { return member_count_at_least(child.group.id(), 2); }, 5s));
  std::this_thread::sleep_for(100ms);
  auto forced = stop_child(child, 500ms);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_TRUE(*forced);
  // The root itself obeyed TERM; only its group member needed KILL.
  EXPECT_EQ(child.process.reaped_status, exit_status_of_signal(SIGTERM));
  EXPECT_FALSE(group_exists(child.group.id()));
}

TEST(ProcessTree, ExitedRootIsReportedWithoutReapingIt) {
  auto child = spawn_runtime("exit=7");
  ASSERT_TRUE(wait_until(
      [&] {
        auto state = peek_root(child.process);
        return state && state->kind == RootState::Kind::exited;
      },
      5s));
  // Still waitable: a second look gives the same status.
  auto again = observe_root_exit(child.process);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, exit_status_of_code(7));
  auto forced = stop_child(child, 1s);
  ASSERT_TRUE(forced);
  EXPECT_FALSE(*forced);
  EXPECT_EQ(child.process.reaped_status, exit_status_of_code(7));
}

TEST(ProcessTree, AlreadyReapedRootIsOnlyConfirmed) {
  auto child = spawn_runtime("exit=0");
  ASSERT_TRUE(child.process.wait());
  auto state = peek_root(child.process);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->kind, RootState::Kind::reaped);
  EXPECT_EQ(state->status, 0);
  auto forced = stop_child(child, 1s);
  ASSERT_TRUE(forced);
  EXPECT_FALSE(*forced);
}

TEST(ProcessTree, ReapedRootWithoutRecordedStatusIsInvalid) {
  auto child = spawn_runtime("exit=0");
  int status = 0;
  ASSERT_EQ(::waitpid(child.process.pid, &status, 0), child.process.pid);
  EXPECT_EQ(peek_root(child.process).error(), "runtime_exit_status_invalid");
}

TEST(ProcessTree, GraceZeroKillsAtOnce) {
  auto child = spawn_runtime("no_serve,ignore_term");
  std::this_thread::sleep_for(200ms);
  auto forced = stop_child(child, 0s);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_TRUE(*forced);
}

TEST(ProcessTree, GroupChecks) {
  for (pid_t group : {0, 1, ::getpgrp()}) {
    EXPECT_EQ(confirm_unix_group_gone(group, 1s).error(), "runtime_process_group_not_owned");
  }
  auto shared = spawn_runtime("no_serve", /*new_group=*/false);
  EXPECT_EQ(verified_process_group(shared.process.pid).error(), "runtime_process_group_not_owned");
  ::kill(shared.process.pid, SIGKILL);
  ASSERT_TRUE(shared.process.wait());

  auto child = spawn_runtime("no_serve");
  EXPECT_EQ(signal_pinned_group(child.group.id(), "HUP").error(),
            "runtime_process_group_signal_invalid");
  EXPECT_EQ(confirm_unix_group_gone(child.group.id(), 100ms).error(),
            "runtime_tree_teardown_unconfirmed");
  ASSERT_TRUE(stop_child(child, 5s));
  // A group that is gone counts as signalled, whatever the name.
  EXPECT_TRUE(signal_pinned_group(child.group.id(), "HUP"));
  EXPECT_TRUE(signal_pinned_group(child.group.id(), "KILL"));
}

TEST(ProcessTree, OsErrorsStayOutOfTheReasonCode) {
  EXPECT_EQ(io_message(ESRCH), "No such process (os error 3)");
  // Not a child of ours: the system's words go to the log, not the code.
  ChildProcess stranger{::getpid(), {}, std::nullopt};
  EXPECT_EQ(stranger.wait().error(), "runtime_exit_status_unavailable");
}

}  // namespace
}  // namespace kelto::runtime::controller
