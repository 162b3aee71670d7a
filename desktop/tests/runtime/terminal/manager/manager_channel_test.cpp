// The session's agent shells through the real control channel: a loopback
// client with the session's own tokens starts commands in real shells and
// drives them, and the manager is the one the desktop composes.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <string>

#include "harness/control_harness.hpp"
#include "runtime/channel/bridge_inner.hpp"
#include "runtime/terminal/manager/manager.hpp"

namespace kelto::terminal {
namespace {

using runtime_control::BridgeInner;
using runtime_control::Lane;
using runtime_control::testing::ControlSession;
using runtime_control::testing::kind_of;

std::shared_ptr<TerminalProcessManager> make_manager() {
  return TerminalProcessManager::with_credentials(nullptr, std::make_shared<PlainShellCommand>());
}

struct Channel {
  std::shared_ptr<TerminalProcessManager> terminals = make_manager();
  ControlSession session{runtime_control::testing::SessionOptions{
      .configure = [t = terminals](BridgeInner& b) {
        b.session.terminals = Required<runtime_control::TerminalProcessManager>(t);
      }}};

  json::Value call(std::string_view op, const std::string& members) {
    return session.call(Lane::runtime_control,
                        session.request(session.bridge().tokens.control.reveal(), op, members));
  }
  json::Value start(std::string_view ts, std::string_view cmd_id, std::string_view command, std::string_view shell,
                    std::uint64_t yield_ms, std::string_view extra = {}) {
    return call("terminal_start", R"("terminal_session_id":")" + std::string(ts) +
                                      R"(","terminal_id":"t1","session_generation":1,"command_id":")" +
                                      std::string(cmd_id) + R"(","command":")" + std::string(command) +
                                      R"(","tty":true,"login":false,"yield_time_ms":)" + std::to_string(yield_ms) +
                                      R"(,"shell":")" + std::string(shell) + "\"" + std::string(extra));
  }
  json::Value status(std::string_view ts, std::string_view cmd_id, std::uint64_t yield_ms) {
    return call("terminal_status", R"("terminal_session_id":")" + std::string(ts) + R"(","command_id":")" +
                                       std::string(cmd_id) + R"(","yield_time_ms":)" + std::to_string(yield_ms));
  }
};

std::string text(const json::Value& reply, std::string_view key) {
  const json::Value* v = reply.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : "<none>";
}

std::optional<std::int64_t> number(const json::Value& reply, std::string_view key) {
  const json::Value* v = reply.find(key);
  if (v == nullptr || !v->is_integer()) return std::nullopt;
  if (v->kind() == json::Kind::negative_integer) return v->as_negative();
  return static_cast<std::int64_t>(v->as_unsigned());
}

bool flag(const json::Value& reply, std::string_view key) {
  const json::Value* v = reply.find(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// Polls status until the command's exit code is known.
json::Value until_exit(Channel& c, std::string_view ts, std::string_view cmd_id, std::string& output) {
  for (int i = 0; i < 100; ++i) {
    auto reply = c.status(ts, cmd_id, 200);
    output += text(reply, "stdout");
    if (reply.find("exit_code") != nullptr || text(reply, "status") != "ok") return reply;
  }
  return json::Value();
}

TEST(ManagerChannel, StartAnswersTerminalWithOutputAndExitCodeInEachShell) {
  Channel c;
  for (std::string_view shell : {"bash", "sh", "zsh"}) {
    if (shell == "zsh" && !std::filesystem::exists("/bin/zsh") && !std::filesystem::exists("/usr/bin/zsh")) {
      GTEST_SKIP() << "zsh is not installed";
    }
    const std::string ts = "ts-" + std::string(shell);
    auto reply = c.start(ts, "c1", "echo hello-$((6*7)); exit_code_probe() { return 3; }; exit_code_probe", shell, 5000);
    ASSERT_EQ(kind_of(reply), "terminal") << shell;
    std::string output = text(reply, "stdout");
    if (reply.find("exit_code") == nullptr) reply = until_exit(c, ts, "c1", output);
    EXPECT_EQ(text(reply, "status"), "ok") << shell << " " << text(reply, "error_code");
    EXPECT_NE(output.find("hello-42"), std::string::npos) << shell << ": " << output;
    EXPECT_EQ(number(reply, "exit_code"), 3) << shell;

    // The same shell takes the next command; its finished identifier may
    // not be reused.
    auto again = c.start(ts, "c1", "true", shell, 1000);
    EXPECT_EQ(text(again, "error_code"), "terminal_command_controls_unavailable") << shell;
    auto next = c.start(ts, "c2", "echo $PPID >/dev/null; echo second", shell, 5000);
    std::string more = text(next, "stdout");
    if (next.find("exit_code") == nullptr) next = until_exit(c, ts, "c2", more);
    EXPECT_NE(more.find("second"), std::string::npos) << shell;
    EXPECT_EQ(number(next, "exit_code"), 0) << shell;
  }
}

TEST(ManagerChannel, SessionOperationsReachTheShell) {
  Channel c;
  // A busy shell refuses a second command.
  auto started = c.start("ts", "long", "sleep 30", "bash", 0);
  EXPECT_EQ(text(started, "status"), "ok");
  EXPECT_EQ(text(c.start("ts", "other", "true", "bash", 0), "error_code"), "terminal_session_already_exists");
  EXPECT_EQ(text(c.status("ts", "other", 0), "error_code"), "terminal_command_mismatch");
  EXPECT_EQ(text(c.status("nope", "long", 0), "error_code"), "missing_session");
  EXPECT_EQ(text(c.status("ts", "long", 30'001), "error_code"), "terminal_request_invalid");

  // A status waiting on the command is released from a second connection.
  auto waiting = std::async(std::launch::async, [&c] { return c.status("ts", "long", 20'000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto released_at = std::chrono::steady_clock::now();
  auto interrupted = c.call("terminal_interrupt_wait", R"("terminal_session_id":"ts","command_id":"long")");
  EXPECT_TRUE(flag(interrupted, "interrupted")) << json::write(interrupted);
  auto waited = waiting.get();
  EXPECT_EQ(text(waited, "status"), "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - released_at, std::chrono::seconds(2));

  // Resize: bounds, then the shell sees the size.
  EXPECT_EQ(text(c.call("terminal_resize", R"("terminal_session_id":"ts","rows":1,"cols":80)"), "error_code"),
            "terminal_resize_invalid");
  EXPECT_EQ(text(c.call("terminal_resize", R"("terminal_session_id":"ts","rows":2,"cols":20)"), "status"), "ok");

  // Typing into the command: 0x03 interrupts sleep, the shell stays.
  auto wrote = c.call("terminal_write",
                      R"("terminal_session_id":"ts","command_id":"long","chars":"\u0003","yield_time_ms":2000)");
  EXPECT_EQ(text(wrote, "status"), "ok");
  std::string out;
  auto ended = wrote.find("exit_code") != nullptr ? wrote : until_exit(c, "ts", "long", out);
  EXPECT_EQ(number(ended, "exit_code"), 130);

  // Cancel of a command that stops at the interrupt keeps the shell.
  // Typed before the shell read the command line, the interrupt would
  // discard that line instead: wait until the command speaks.
  EXPECT_NE(text(c.start("ts", "sleeper", "echo ready; sleep 30", "bash", 5000), "stdout").find("ready"),
            std::string::npos);
  auto cancelled = c.call("terminal_cancel", R"("terminal_session_id":"ts","command_id":"sleeper","timeout_ms":3000)");
  EXPECT_EQ(text(cancelled, "terminal_status"), "cancelled");
  EXPECT_FALSE(flag(cancelled, "terminal_restarted")) << json::write(cancelled);
  EXPECT_EQ(c.terminals->session_count(), 1U);

  // One that ignores it loses its shell.
  (void)c.start("ts", "stubborn", "trap '' INT; echo ready; sleep 30", "bash", 5000);
  auto forced = c.call("terminal_cancel", R"("terminal_session_id":"ts","command_id":"stubborn","timeout_ms":200)");
  EXPECT_EQ(text(forced, "terminal_status"), "cancelled");
  EXPECT_TRUE(flag(forced, "session_closed"));
  EXPECT_TRUE(flag(forced, "terminal_restarted"));
  EXPECT_EQ(c.terminals->session_count(), 0U);
  EXPECT_EQ(text(c.call("terminal_cancel", R"("terminal_session_id":"ts","command_id":"x","timeout_ms":10001)"),
                 "error_code"),
            "terminal_request_invalid");

  // Close.
  (void)c.start("ts", "again", "sleep 30", "bash", 0);
  auto closed = c.call("terminal_close", R"("terminal_session_id":"ts","timeout_ms":500)");
  EXPECT_EQ(text(closed, "terminal_status"), "shell_closed");
  EXPECT_TRUE(flag(closed, "session_closed"));
  EXPECT_EQ(c.terminals->session_count(), 0U);
}

TEST(ManagerChannel, CancelRunKeepsTheNamedShellsAndCancelAllEndsEveryProcess) {
  Channel c;
  const std::string run = R"(,"run_id":"run-a")";
  for (std::string_view ts : {"a1", "a2", "kept"}) (void)c.start(ts, "c", "sleep 30", "bash", 0, run);
  (void)c.start("b", "c", "sleep 30", "bash", 0, R"(,"run_id":"run-b")");

  auto cancelled = c.call("terminal_cancel_run",
                          R"("run_id":"run-a","reason":"stop","timeout_ms":2000,"keep_session_ids":["kept"])");
  EXPECT_EQ(text(cancelled, "status"), "ok");
  const json::Value* sessions = cancelled.find("sessions");
  ASSERT_NE(sessions, nullptr);
  EXPECT_EQ(sessions->as_array().size(), 2U);
  EXPECT_EQ(c.terminals->session_count(), 2U);  // "kept" and "b"
  EXPECT_EQ(text(c.status("kept", "c", 0), "status"), "ok");

  auto all = c.call("terminal_cancel_all", R"("reason":"stop","timeout_ms":1000)");
  EXPECT_EQ(text(all, "status"), "ok");
  EXPECT_EQ(all.find("sessions")->as_array().size(), 2U);
  EXPECT_EQ(c.terminals->session_count(), 0U);
  auto empty = c.call("terminal_cancel_all", R"("reason":"stop","timeout_ms":1000)");
  EXPECT_EQ(text(empty, "status"), "ok");
}

TEST(ManagerChannel, CancelAllAsTheBridgeStopCallsItLeavesNoProcessOfTheSession) {
  Channel c;
  (void)c.start("s1", "c", "sleep 30 & sleep 30", "bash", 0);
  (void)c.start("s2", "c", "sleep 30", "sh", 0);
  // The shells' process groups are their own sessions: read them before
  // the stop, then check nothing of them is left.
  auto groups = std::vector<pid_t>{};
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (::getsid(pid) == pid && ::getpgid(pid) == pid) {
      // Only the shells this test started: their parent is this process.
      std::ifstream stat("/proc/" + name + "/stat");
      std::string line;
      std::getline(stat, line);
      auto after = line.rfind(')');
      if (after == std::string::npos) continue;
      std::istringstream rest(line.substr(after + 2));
      char state = 0;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == ::getpid()) groups.push_back(pid);
    }
  }
  ASSERT_EQ(groups.size(), 2U);
  ASSERT_TRUE(c.terminals->cancel_all(2000).has_value());
  for (pid_t group : groups) EXPECT_NE(::kill(-group, 0), 0) << group;
  EXPECT_EQ(c.terminals->session_count(), 0U);
}

}  // namespace
}  // namespace kelto::terminal
