// The manager on real shells, called directly: reuse and relaunch of
// shells, the checks before anything runs, the wait's early return, and
// what a closed shell still reports.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "runtime/terminal/manager/manager.hpp"

namespace kelto::terminal {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::shared_ptr<TerminalProcessManager> make_manager() {
  return TerminalProcessManager::with_credentials(nullptr, std::make_shared<PlainShellCommand>());
}

rc::TerminalStartRequest request(std::string ts, std::string id, std::string command, std::uint64_t yield_ms,
                                 std::string shell = "bash") {
  rc::TerminalStartRequest r;
  r.terminal_session_id = std::move(ts);
  r.command_id = std::move(id);
  r.command = std::move(command);
  r.shell = std::move(shell);
  r.tty = true;
  r.yield_time_ms = yield_ms;
  return r;
}

rc::TerminalAnswer<rc::TerminalOutcome> start(TerminalProcessManager& m, rc::TerminalStartRequest r) {
  return m.start_with_network_outcome_and_environment(std::move(r), std::nullopt, {}, std::nullopt, nullptr,
                                                      std::nullopt);
}

std::string code(const auto& answer) { return answer ? "ok" : answer.error().reason_code; }

// Reads the command's output until it has an exit code.
std::string finish(TerminalProcessManager& m, std::string_view ts, std::string_view id, std::string output = {}) {
  for (int i = 0; i < 100; ++i) {
    auto status = m.status_outcome(ts, id, 200);
    if (!status) return output + "<" + status.error().reason_code + ">";
    output += status->result.stdout_text;
    if (status->result.exit_code) return output;
  }
  return output + "<no exit>";
}

TEST(TerminalManager, IdentifiersAndBoundsAreCheckedBeforeAnything) {
  auto m = make_manager();
  const std::string long_id(257, 'a');
  for (std::string_view bad : {std::string_view(), std::string_view(long_id), std::string_view("a\x1f"),
                               std::string_view("a\x7f")}) {
    EXPECT_EQ(code(m->status_outcome(bad, "c", 0)), "terminal_request_invalid");
    EXPECT_EQ(code(m->status_outcome("s", bad, 0)), "terminal_request_invalid");
    EXPECT_EQ(code(m->interrupt_wait(bad, "c")), "terminal_request_invalid");
    EXPECT_EQ(code(m->close_session(bad, 0)), "terminal_request_invalid");
    EXPECT_EQ(code(start(*m, request(std::string(bad), "c", "true", 0))), "terminal_request_invalid");
  }
  EXPECT_EQ(code(m->status_outcome("s", "c", 30'001)), "terminal_request_invalid");
  EXPECT_EQ(code(m->write_command_outcome("s", "c", std::string(65'537, 'x'), 0, std::nullopt)),
            "terminal_request_invalid");
  EXPECT_EQ(code(m->cancel_command("s", "c", 10'001)), "terminal_request_invalid");
  EXPECT_EQ(code(m->cancel_run_keeping("run", 0, std::vector<std::string>(65, "k"))), "terminal_request_invalid");
  EXPECT_EQ(code(m->resize("s", 1, 80)), "terminal_resize_invalid");
  EXPECT_EQ(code(m->resize("s", 24, 501)), "terminal_resize_invalid");
  EXPECT_EQ(code(m->resize("s", 2, 20)), "missing_session");
  auto none = m->cancel_all_results(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(m->session_count(), 0U);
}

// The shells here are not confined: a start that asks for confinement or
// per-command controls is refused rather than run without them.
TEST(TerminalManager, StartsThatNeedConfinementAreRefusedNotRunBare) {
  auto m = make_manager();
  auto boundary = request("s", "c", "true", 0);
  boundary.agent_boundary = AgentBoundary::inside;
  auto boundary_root = boundary;
  boundary_root.sandbox_root = "/tmp";
  auto rooted = request("s", "c", "true", 0);
  rooted.sandbox_root = "/tmp";
  rooted.cwd = "/tmp";
  auto denied = request("s", "c", "true", 0);
  denied.deny_network = true;
  const struct {
    rc::TerminalStartRequest r;
    std::string_view code;
  } rows[] = {
      {boundary, "terminal_sandbox_unavailable"},
      {boundary_root, "terminal_request_invalid"},
      {rooted, "terminal_sandbox_unavailable"},
      {denied, "terminal_workspace_invalid"},
  };
  for (const auto& row : rows) EXPECT_EQ(code(start(*m, row.r)), row.code);
  rc::CommandControls controls;
  EXPECT_EQ(code(m->start_with_network_outcome_and_environment(request("s", "c", "true", 0), std::nullopt, {},
                                                               controls, nullptr, std::nullopt)),
            "terminal_command_controls_unavailable");
  controls.temporary_grants = {"g"};
  EXPECT_EQ(code(m->start_with_network_outcome_and_environment(request("s", "c", "true", 0), std::nullopt, {},
                                                               controls, nullptr, std::nullopt)),
            "terminal_command_controls_unavailable");
  EXPECT_EQ(m->session_count(), 0U);
}

TEST(TerminalManager, ShellsAreReusedOnlyAsLaunchedAndReplacedOnceEnded) {
  auto m = make_manager();
  auto first = start(*m, request("s", "c1", "echo $$", 5000));
  ASSERT_TRUE(first.has_value()) << code(first);
  const std::string pid = finish(*m, "s", "c1", first->result.stdout_text);

  // Another shell under the same identifier is refused; the shell stays.
  EXPECT_EQ(code(start(*m, request("s", "c2", "true", 0, "sh"))), "terminal_workspace_invalid");
  auto same = start(*m, request("s", "c3", "echo $$", 5000));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(finish(*m, "s", "c3", same->result.stdout_text), pid);

  // Writing to the finished command is refused; an empty write reads it.
  EXPECT_EQ(code(m->write_command_outcome("s", "c3", "x", 0, std::nullopt)), "terminal_command_controls_unavailable");
  EXPECT_EQ(code(m->write_command_outcome("s", "c3", "", 0, std::nullopt)), "ok");

  // The shell ends; the next start gets a fresh one.
  (void)start(*m, request("s", "bye", "exit 0", 2000));
  std::this_thread::sleep_for(milliseconds(100));
  auto fresh = start(*m, request("s", "c4", "echo $$", 5000));
  ASSERT_TRUE(fresh.has_value()) << code(fresh);
  const std::string fresh_pid = finish(*m, "s", "c4", fresh->result.stdout_text);
  EXPECT_NE(fresh_pid, pid);
  EXPECT_EQ(m->session_count(), 1U);
}

TEST(TerminalManager, AWaitReturnsSoonAfterOutputNotAtTheDeadline) {
  auto m = make_manager();
  const auto began = Clock::now();
  auto early = start(*m, request("s", "c", "echo early; sleep 30", 10'000));
  ASSERT_TRUE(early.has_value()) << code(early);
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(3));
  EXPECT_NE(early->result.stdout_text.find("early"), std::string::npos);
  EXPECT_FALSE(early->result.exit_code.has_value());
  EXPECT_EQ(code(start(*m, request("s", "d", "true", 0))), "terminal_session_already_exists");
  EXPECT_EQ(code(m->interrupt_wait("s", "d")), "terminal_command_mismatch");

  // A command that ends before the deadline answers with its exit code.
  auto other = start(*m, request("t", "c", "sleep 0.2; sh -c 'exit 4'", 10'000));
  ASSERT_TRUE(other.has_value()) << code(other);
  EXPECT_EQ(other->result.exit_code, 4);
  EXPECT_EQ(code(m->interrupt_wait("t", "c")), "terminal_command_not_running");
}

// Closing keeps what the shell printed before it went.
TEST(TerminalManager, ACloseReportsTheOutputNotYetRead) {
  auto m = make_manager();
  auto started = start(*m, request("s", "c", "sleep 0.2; echo last-$((40+2)); sleep 30", 0));
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->result.stdout_text.find("last-42"), std::string::npos);
  std::this_thread::sleep_for(milliseconds(700));
  auto closed = m->close_session("s", 500);
  ASSERT_TRUE(closed.has_value()) << code(closed);
  EXPECT_NE(closed->stdout_text.find("last-42"), std::string::npos) << closed->stdout_text;
  EXPECT_EQ(closed->terminal_status, "shell_closed");
  EXPECT_TRUE(closed->session_closed);
  EXPECT_EQ(code(m->close_session("s", 500)), "missing_session");
}

TEST(TerminalManager, SixtyFourShellsAtMost) {
  auto m = make_manager();
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(code(start(*m, request("s" + std::to_string(i), "c", "true", 0, "sh"))), "ok") << i;
  }
  EXPECT_EQ(code(start(*m, request("s64", "c", "true", 0, "sh"))), "terminal_session_limit_reached");
  // An existing shell still takes commands.
  std::this_thread::sleep_for(milliseconds(100));
  (void)finish(*m, "s0", "c");
  EXPECT_EQ(code(start(*m, request("s0", "c2", "true", 1000, "sh"))), "ok");
  auto all = m->cancel_all_results(1000);
  ASSERT_TRUE(all.has_value()) << code(all);
  EXPECT_EQ(all->size(), 64U);
}

}  // namespace
}  // namespace kelto::terminal

namespace kelto::terminal {
namespace {

// A policy transition ends the shells it must: a command-policy freeze the
// owner's running commands (their last result stays readable), a shared
// freeze every shell of the owner's profile.
TEST(TerminalManager, PolicyTransitionsCloseTheOwnersShells) {
  auto m = make_manager();
  const rc::CommandNetworkOwner owner{.profile_id = "p", .account_id = "a", .tenant_id = "t", .workspace_id = "w"};
  const rc::CommandNetworkOwner stranger{.profile_id = "q", .account_id = "a", .tenant_id = "t", .workspace_id = "w"};
  auto owned = [&](const rc::CommandNetworkOwner& o, std::string ts, std::string id) {
    return m->start_owned_outcome(o, request(std::move(ts), std::move(id), "sleep 30", 0), std::nullopt, {},
                                  std::nullopt, std::nullopt);
  };
  ASSERT_EQ(code(owned(owner, "mine", "c")), "ok");
  ASSERT_EQ(code(owned(stranger, "theirs", "c")), "ok");
  // Another owner may not take over a shell.
  EXPECT_EQ(code(owned(stranger, "mine", "d")), "terminal_command_controls_unavailable");

  const std::string transition(64, 'a');
  auto frozen = m->freeze_command_policy(owner, 1, transition);
  ASSERT_TRUE(frozen.has_value()) << frozen.error().code();
  EXPECT_EQ(m->session_count(), 2U);
  EXPECT_EQ(code(m->status_outcome("mine", "c", 0)), "ok");
  EXPECT_EQ(code(m->status_outcome("theirs", "c", 0)), "ok");
  EXPECT_EQ(code(m->interrupt_wait("theirs", "c")), "ok");  // still running
  EXPECT_TRUE(m->finish_command_policy(*frozen, 2).has_value());

  auto shared = m->freeze_shared_policy(owner, rc::SharedDestinationPolicy{.revision = 1, .rules = {}},
                                        std::string(64, 'b'));
  ASSERT_TRUE(shared.has_value()) << shared.error().code();
  EXPECT_EQ(m->session_count(), 1U);
  EXPECT_EQ(code(m->status_outcome("mine", "c", 0)), "missing_session");

  const std::string bad[] = {"short", std::string(64, 'A')};
  for (const auto& id : bad) {
    auto revoked = m->revoke_temporary_reach(rc::TemporaryReachRevoke{.owner = owner, .policy_revision = 2, .grant_ids = {id}});
    ASSERT_FALSE(revoked.has_value());
    EXPECT_EQ(revoked.error().code(), "terminal_policy_request_invalid");
  }
}

}  // namespace
}  // namespace kelto::terminal
