// The process-group helpers against real forked children.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/channel/utility/process_group.hpp"

namespace kelto::runtime_control {
namespace {

using namespace std::chrono_literals;

TEST(ProcessGroups, SignalWaitAndVerify) {
  using namespace utility;
  for (pid_t group : {0, 1, ::getpgrp()}) {
    EXPECT_EQ(send_unix_group_signal(group, 0).error(), "managed_stt_process_group_invalid") << group;
  }
  pid_t leader = ::fork();
  if (leader == 0) {
    ::setpgid(0, 0);
    ::pause();
    ::_exit(0);
  }
  ::setpgid(leader, leader);
  pid_t follower = ::fork();
  if (follower == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_EQ(*verified_process_group(leader), leader);
  // It belongs to our group without leading one of its own.
  EXPECT_EQ(verified_process_group(follower).error(), "managed_stt_process_group_not_owned");
  EXPECT_EQ(*wait_for_exit(leader, 0ns), false);
  ASSERT_TRUE(send_unix_group_signal(leader, SIGTERM));
  EXPECT_EQ(*wait_for_exit(leader, 5s), true);
  // Still there for its owner to reap.
  int status = 0;
  EXPECT_EQ(::waitpid(leader, &status, 0), leader);
  ::kill(follower, SIGKILL);
  ::waitpid(follower, &status, 0);
  EXPECT_EQ(wait_for_exit(follower, 0ns).error(), "managed_stt_status_unavailable");
}

}  // namespace
}  // namespace kelto::runtime_control
