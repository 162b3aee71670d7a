// Tracking an agent shell's session processes, on real bash sessions.

#include "runtime/terminal/process_control/process_control.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kelto_platform/process.hpp"

namespace kelto::process_control {
namespace {

// A bash leading its own session; the session is killed when the test ends.
class Session {
 public:
  explicit Session(const std::string& script) {
    platform::SpawnOptions options;
    options.program = "/bin/bash";
    options.args = {"-c", script};
    options.environment = Environment::from_entries({"PATH=/usr/bin:/bin"});
    options.new_session = true;
    options.stdout_mode = platform::Stdio::pipe;
    options.stderr_mode = platform::Stdio::null;
    auto child = platform::spawn(options);
    EXPECT_TRUE(child);
    if (child) {
      pid_ = child->pid;
      out_ = std::move(child->stdout_pipe);
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] pid_t pid() const { return pid_; }
  std::string line() {
    std::string text;
    char c = 0;
    while (::read(out_.get(), &c, 1) == 1 && c != '\n') text.push_back(c);
    return text;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd out_;
};

TEST(TerminalProcessControl, ReportsTerminalCodes) {
  for (pid_t pid : {0, 1, ::getpid()}) {
    EXPECT_EQ(SessionMembership::capture(pid).error(), "terminal_process_group_invalid") << pid;
  }
  EXPECT_EQ(network_host_execution_path("/usr/bin/env").error(), "terminal_request_invalid");
  EXPECT_EQ(network_host_execution_path("\xff").error(), "terminal_status_unavailable");
}

TEST(TerminalProcessControl, IdleHelpersTheShellHostAndItsCommands) {
  // The leader waits on one background command.
  Session session("sleep 30 & echo ready; wait; exec sleep 30");
  ASSERT_EQ(session.line(), "ready");
  auto membership = SessionMembership::capture(session.pid());
  ASSERT_TRUE(membership) << membership.error();
  auto before = membership->has_live_children();
  ASSERT_TRUE(before) << before.error();
  EXPECT_TRUE(*before);
  ASSERT_TRUE(membership->capture_idle_helpers());
  EXPECT_EQ(membership->idle_helpers().size(), 2U);
  EXPECT_EQ(membership->idle_helpers().back(), membership->leader());
  auto idle = membership->has_live_children();
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_FALSE(*idle);

  // The one idle helper that runs bash is the leader itself.
  ASSERT_TRUE(membership->capture_network_command_host("bash"));
  ASSERT_TRUE(membership->network_host());
  EXPECT_EQ(membership->network_host()->host, membership->leader());
  EXPECT_TRUE(membership->network_host()->revalidate(session.pid()));

  // Members are signalled, the leader never.
  auto listed = membership->live_members();
  ASSERT_TRUE(listed) << listed.error();
  auto members = *listed;
  ASSERT_EQ(members.size(), 1U);
  ASSERT_TRUE(membership->signal_children(false));
  for (int i = 0; i < 1000; ++i) {
    auto stat = platform::read_process_stat(members[0].pid);
    if (!stat || stat->zombie()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto stat = platform::read_process_stat(members[0].pid);
  EXPECT_TRUE(!stat || stat->zombie());
  EXPECT_TRUE(process_control::verify_process_anchor(membership->leader()));
}

TEST(TerminalProcessControl, TwoShellsAmongTheIdleHelpersAreAmbiguous) {
  Session session("bash -c 'echo ready; sleep 30; true' & wait");
  ASSERT_EQ(session.line(), "ready");
  auto membership = SessionMembership::capture(session.pid());
  ASSERT_TRUE(membership);
  ASSERT_TRUE(membership->capture_idle_helpers());
  EXPECT_EQ(membership->capture_network_command_host("bash").error(), "terminal_status_unavailable");
  EXPECT_FALSE(membership->network_host());
}

}  // namespace
}  // namespace kelto::process_control
