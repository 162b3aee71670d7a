// Commands typed into real bash, sh and zsh through the marker protocol:
// whatever bytes a command holds, the shell runs exactly those bytes and
// reports their exit status in a marker only the fresh token can fake.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "live_shell.hpp"
#include "runtime/terminal/command_input.hpp"

namespace kelto::terminal {
namespace {

using testing::LiveShell;

std::unique_ptr<LiveShell> start_or_skip(std::string_view shell) {
  if (shell == "zsh" && !std::filesystem::exists("/usr/bin/zsh")) return nullptr;
  return LiveShell::start(shell);
}

// What a terminal with output post-processing shows for printed text.
std::string on_terminal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// A quoted here-document: the shell prints the body exactly as typed.
std::string cat_heredoc(std::string_view body) {
  return "cat <<'KELTO_END'\n" + std::string(body) + "\nKELTO_END";
}

class EveryShell : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    shell_ = start_or_skip(GetParam());
    if (!shell_ && GetParam() == "zsh") GTEST_SKIP() << "zsh is not installed";
    ASSERT_NE(shell_, nullptr) << GetParam() << " did not come up ready";
  }
  LiveShell::Ran run(std::string_view command, LiveShell::Options options = {}) {
    auto ran = shell_->run(command, options);
    EXPECT_TRUE(ran.has_value()) << ran.error();
    if (!ran || !*ran) {
      ADD_FAILURE() << "no completion marker for: " << command.substr(0, 80);
      return {};
    }
    return **ran;
  }
  std::unique_ptr<LiveShell> shell_;
};

TEST_P(EveryShell, HostileCommandsRunWithExactlyTheirBytes) {
  std::string long_body;
  for (int line = 0; long_body.size() < 65000; ++line) {
    long_body += "line " + std::to_string(line) + " 'single' \"double\" back\\slash \ttab $HOME `x` ;|&\n";
  }
  long_body.pop_back();
  struct Case {
    std::string name;
    std::string command;
    std::string printed;
    int status;
  } cases[] = {
      {"single quotes", R"(printf '%s' 'it'"'"'s' "'")", "it's'", 0},
      {"backslashes", R"(printf '%s' '\\a\b\\\n')", R"(\\a\b\\\n)", 0},
      {"tab and quotes in a here-document", cat_heredoc("a\tb 'c' \"d\" \\e"), on_terminal("a\tb 'c' \"d\" \\e\n"), 0},
      {"carriage return kept", cat_heredoc("before\rafter"), on_terminal("before\rafter\n"), 0},
      {"several lines", "printf one\nprintf ' two'\n(exit 7)", "one two", 7},
      {"failing command", "false", "", 1},
      {"64 KiB here-document", cat_heredoc(long_body), on_terminal(long_body + "\n"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveShell::Options options;
    options.delivery_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto ran = run(c.command, options);
    EXPECT_EQ(ran.output, c.printed);
    EXPECT_EQ(ran.exit_status, c.status);
  }
}

TEST_P(EveryShell, OutputBeyondTheBoundKeepsTheNewestBytesAndTheMarker) {
  // 1.5 MiB of numbered lines, left in the shared buffer until the marker.
  LiveShell::Options options;
  options.keep_buffered = true;
  options.limit = std::chrono::seconds(30);
  auto ran = run("i=0; while [ $i -lt 24000 ]; do echo \"row $i 0123456789012345678901234567890123456789012345678901\"; "
                 "i=$((i+1)); done",
                 options);
  EXPECT_TRUE(ran.truncated);
  EXPECT_LE(ran.output.size(), kShellOutputLimit);
  EXPECT_TRUE(ran.output.ends_with("row 23999 0123456789012345678901234567890123456789012345678901\r\n"));
  EXPECT_EQ(ran.exit_status, 0);
  // The shell is still in step afterwards.
  EXPECT_EQ(run("printf after").output, "after");
}

TEST_P(EveryShell, PrintedLookalikeMarkersDoNotCount) {
  // A command prints markers with a made-up token and a malformed one of
  // its own before it ends with status 3.
  auto ran = run(
      "printf '\\036KELTO_COMMAND:00000000000000000000000000000000:6b:0\\037'; "
      "printf 'x\\036KELTO_COMMAND:%s:0' \"$__kelto_probe\"; (exit 3)");
  EXPECT_EQ(ran.exit_status, 3);
  EXPECT_NE(ran.output.find("KELTO_COMMAND:00000000000000000000000000000000"), std::string::npos);
}

TEST_P(EveryShell, EchoSwitchedOnInsideTheShellIsRemovedFromTheOutput) {
  LiveShell::Options on_terminal;
  on_terminal.tty = true;
  ASSERT_EQ(run("stty echo", on_terminal).exit_status, 0);
  auto ran = run("printf hi");
  EXPECT_EQ(ran.exit_status, 0);
  strip_echoed_probe_wrapper(ran.output, shell_->last_token);
  if (uses_read_handoff(shell_->shell_path)) {
    // bash reads the wrapper through the hand-off, which never echoes it.
    EXPECT_TRUE(ran.output.ends_with("hi")) << ran.output;
    EXPECT_EQ(ran.output.find(shell_->last_token), std::string::npos);
  } else {
    EXPECT_EQ(ran.output, "hi");
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, EveryShell, ::testing::Values("bash", "sh", "zsh"),
                         [](const auto& info) { return info.param; });

TEST(ZshPayload, CommandsAroundTheLineLimitRunWhole) {
  auto shell = start_or_skip("zsh");
  if (!shell) GTEST_SKIP() << "zsh is not installed";
  for (std::size_t size : {512u, 513u}) {
    SCOPED_TRACE(size);
    std::string head = "printf '%s' '";
    std::string command = head + std::string(size - head.size() - 1, 'z') + "'";
    ASSERT_EQ(command.size(), size);
    auto ran = shell->run(command);
    ASSERT_TRUE(ran && *ran);
    EXPECT_EQ((*ran)->output, std::string(size - head.size() - 1, 'z'));
  }
}

TEST(ReadHandoff, FailsWithoutTheShellAndLeavesTheTerminalAsItWas) {
  // A terminal whose other side is a shell that never answers: nothing
  // prints the ready marker.
  auto child = testing::PtyChild::spawn({"/bin/sleep", "30"}, testing::shell_environment("/"), "/");
  ASSERT_NE(child, nullptr);
  termios before{};
  ASSERT_EQ(::tcgetattr(child->master(), &before), 0);
  int flags_before = ::fcntl(child->master(), F_GETFL);
  auto output = make_shared_output();
  FdTerminalWriter writer(child->master());
  auto started = std::chrono::steady_clock::now();
  auto status = write_persistent_shell_input(writer, "true\n", "/bin/bash", output,
                                             started + std::chrono::milliseconds(200), child->master());
  EXPECT_EQ(status.error(), Reason("terminal_input_failed"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  termios after{};
  ASSERT_EQ(::tcgetattr(child->master(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(::fcntl(child->master(), F_GETFL), flags_before);
  // Without a terminal descriptor there is nothing to hand off through.
  EXPECT_EQ(write_persistent_shell_input(writer, "true\n", "/bin/bash", output, std::nullopt, std::nullopt).error(),
            Reason("terminal_input_failed"));
}

TEST(ReadHandoff, TokenSeenOutsideItsMarkerFailsTheHandoff) {
  auto child = testing::PtyChild::spawn({"/bin/sleep", "30"}, testing::shell_environment("/"), "/");
  ASSERT_NE(child, nullptr);
  // Plays a hostile shell: it joins the two halves of the typed token and
  // prints the whole token before a genuine-looking ready marker.
  struct LeakingWriter final : TerminalWriter {
    SharedOutput output;
    std::expected<std::size_t, int> write(std::string_view bytes) override {
      constexpr std::string_view kBefore = "KELTO_INPUT:%s%s:READY\\037' '";
      auto first = bytes.find(kBefore);
      if (first != std::string_view::npos) {
        auto h1 = bytes.substr(first + kBefore.size(), 16);
        auto h2 = bytes.substr(first + kBefore.size() + 16 + 3, 16);
        std::string token = std::string(h1) + std::string(h2);
        auto lock = output->lock(kOutputPoisoned);
        (*lock)->append("leak " + token + " \x1eKELTO_INPUT:" + token + ":READY\x1f");
      }
      return bytes.size();
    }
    Status flush() override { return ok(); }
  } leaking;
  leaking.output = make_shared_output();
  auto status = write_read_handoff(leaking, "true", leaking.output,
                                   std::chrono::steady_clock::now() + std::chrono::seconds(1), child->master());
  EXPECT_EQ(status.error(), Reason("terminal_input_failed"));
}

TEST(LineDelivery, WritesLinesInOrderAndStopsAtTheFirstFailure) {
  struct Recording final : TerminalWriter {
    std::vector<std::string> writes;
    int fail_at = -1;
    std::expected<std::size_t, int> write(std::string_view bytes) override {
      if (static_cast<int>(writes.size()) == fail_at) return std::unexpected(EIO);
      writes.emplace_back(bytes);
      return bytes.size();
    }
    Status flush() override { return ok(); }
  };
  auto output = make_shared_output();
  Recording all;
  ASSERT_TRUE(write_persistent_shell_input(all, "a\nb\nc", "/usr/bin/zsh", output, std::nullopt, std::nullopt));
  EXPECT_EQ(all.writes, (std::vector<std::string>{"a\n", "b\n", "c"}));
  Recording empty;
  ASSERT_TRUE(write_persistent_shell_input(empty, "", "/bin/sh", output, std::nullopt, std::nullopt));
  EXPECT_TRUE(empty.writes.empty());
  Recording broken;
  broken.fail_at = 1;
  EXPECT_EQ(write_persistent_shell_input(broken, "a\nb\nc", "/bin/sh", output, std::nullopt, std::nullopt).error(),
            Reason("terminal_input_failed"));
  EXPECT_EQ(broken.writes, (std::vector<std::string>{"a\n"}));
}

}  // namespace
}  // namespace kelto::terminal
