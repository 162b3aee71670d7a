// Commands run through a session and read back as results: output released
// in pieces that never show the protocol, statuses for ended, detached and
// lost commands, and elevated commands with a password only sudo reads.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "runtime/terminal/session.hpp"

namespace kelto::terminal {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TerminalStartRequest command_request(std::string shell, std::string command, std::string id = "c1") {
  TerminalStartRequest request;
  request.start.terminal_session_id = "t1";
  request.start.command_id = std::move(id);
  request.start.command = std::move(command);
  request.start.shell = std::move(shell);
  request.start.run_id = "run-1";
  return request;
}

// Results until the status leaves "running" (or, with `until_detached`,
// until the command is detached); everything released and the last result.
struct Collected {
  std::string stdout_text;
  TerminalResult last;
  int results = 0;
};

Collected collect(TerminalSession& session, bool until_detached = false) {
  Collected collected;
  for (auto until = Clock::now() + std::chrono::seconds(15); Clock::now() < until;) {
    auto result = session.result("t1");
    EXPECT_TRUE(result.has_value()) << result.error();
    if (!result) break;
    ++collected.results;
    collected.stdout_text += result->stdout_text;
    collected.last = *result;
    if (result->terminal_status != "running" || (until_detached && result->background_kind)) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return collected;
}

class CommandShells : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "zsh" && !std::filesystem::exists("/usr/bin/zsh")) GTEST_SKIP() << "zsh is not installed";
    auto launched = TerminalSession::launch(command_request(GetParam(), "true"), plain_);
    ASSERT_TRUE(launched.has_value()) << launched.error();
    session_ = std::move(*launched);
  }
  PlainShellCommand plain_;
  std::unique_ptr<TerminalSession> session_;
};

TEST_P(CommandShells, EndedCommandsCarryTheirStatusAndOnlyTheirOutput) {
  struct Case {
    std::string command;
    std::string printed;
    int status;
    std::string_view word;
  } cases[] = {
      {"printf 'a\\nb'", "a\r\nb", 0, status_word::exited_success},
      {"printf 'x%s' \"$(printf '\\036KELTO_COMMAND:')\"; (exit 4)", "x\x1eKELTO_COMMAND:", 4, status_word::exited_error},
      {"printf '\\033]0;title\\007ok'", "ok", 0, status_word::exited_success},
  };
  std::uint64_t sequence = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(session_->execute_in_persistent_shell(command_request(GetParam(), c.command), std::nullopt));
    auto got = collect(*session_);
    EXPECT_EQ(got.stdout_text, c.command + "\r\n" + c.printed);
    EXPECT_EQ(got.last.exit_code, c.status);
    EXPECT_EQ(got.last.shell_exit_code, c.status);
    EXPECT_EQ(got.last.terminal_status, std::string(c.word));
    EXPECT_FALSE(got.last.session_closed);
    EXPECT_EQ(got.last.sequence, sequence + got.results);
    sequence = got.last.sequence;
    EXPECT_FALSE(session_->command_id().has_value());
  }
  // A result with nothing new afterwards releases nothing.
  auto again = session_->result("t1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->stdout_text, "");
  EXPECT_EQ(again->sequence, sequence + 1);
}

TEST_P(CommandShells, ABackgroundProcessDetachesTheCommandUntilItEnds) {
  ASSERT_TRUE(session_->execute_in_persistent_shell(command_request(GetParam(), "sleep 0.7 </dev/null >/dev/null 2>&1 &"),
                                                    std::nullopt));
  auto detached = collect(*session_, true);
  EXPECT_EQ(detached.last.shell_exit_code, 0);
  EXPECT_EQ(detached.last.background_kind, std::optional<std::string>("detached"));
  EXPECT_EQ(detached.last.terminal_status, std::optional<std::string>("running"));
  EXPECT_FALSE(detached.last.exit_code.has_value());
  auto finished = collect(*session_);
  EXPECT_EQ(finished.last.terminal_status, std::optional<std::string>("finished"));
  EXPECT_FALSE(session_->command_id().has_value());
}

TEST_P(CommandShells, TheShellDyingMidCommandIsALostConnection) {
  ASSERT_TRUE(session_->execute_in_persistent_shell(command_request(GetParam(), "printf bye; kill -9 $$"),
                                                    std::nullopt));
  auto got = collect(*session_);
  EXPECT_EQ(got.last.terminal_status, std::optional<std::string>("lost_connection"));
  EXPECT_TRUE(got.last.session_closed);
  EXPECT_NE(got.stdout_text.find("bye"), std::string::npos);
  EXPECT_EQ(session_->execute_in_persistent_shell(command_request(GetParam(), "true"), std::nullopt).error(),
            Reason("terminal_shell_closed"));
}

TEST_P(CommandShells, OutputBeyondTheBoundBetweenResultsIsReportedTruncated) {
  ASSERT_TRUE(session_->execute_in_persistent_shell(
      command_request(GetParam(), "i=0; while [ $i -lt 30000 ]; do echo \"row $i of the output\"; i=$((i+1)); done"),
      std::nullopt));
  // No result is taken while the command prints 600 KiB... twice over.
  std::this_thread::sleep_for(milliseconds(1500));
  auto got = collect(*session_);
  EXPECT_TRUE(got.last.exit_code == 0);
  EXPECT_TRUE(got.stdout_text.ends_with("row 29999 of the output\r\n"));
  EXPECT_LE(got.stdout_text.size(), kShellOutputLimit + 4096);
}

INSTANTIATE_TEST_SUITE_P(Shells, CommandShells, ::testing::Values("bash", "sh", "zsh"),
                         [](const auto& info) { return info.param; });

TEST(CommandResults, CommandsWithoutAnIdentifierGetOneFromTheirToken) {
  PlainShellCommand plain;
  auto session = TerminalSession::launch(command_request("bash", "true"), plain);
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE((*session)->execute_in_persistent_shell(command_request("bash", "printf k", ""), std::nullopt));
  ASSERT_TRUE((*session)->command_id().has_value());
  EXPECT_EQ((*session)->command_id()->size(), 8u + 32u);
  EXPECT_TRUE((*session)->command_id()->starts_with("command-"));
  auto got = collect(**session);
  EXPECT_EQ(got.last.exit_code, 0);
  EXPECT_EQ(got.stdout_text, "printf k\r\nk");
}

// ---------------------------------------------------------------- elevation

// bash with our own sudo bind-mounted over the system's, in a mount
// namespace of its own. The stand-in reads one password line from its
// standard input like `sudo -S`, then runs the command, or fails first
// without reading when it is given "--refuse".
struct StubSudoShell final : PersistentShellCommand {
  std::filesystem::path folder;
  Result<ShellLaunch> build(const TerminalStartRequest&) override {
    std::filesystem::create_directories(folder);
    auto stub = folder / "sudo";
    std::ofstream(stub) << "#!/bin/sh\n"
                           "while [ $# -gt 0 ]; do case \"$1\" in --refuse) echo 'sudo: refused' >&2; exit 1;; "
                           "--) shift; break;; -*) shift;; *) break;; esac; done\n"
                           "printf '[sudo] password: ' >&2\n"
                           "IFS= read -r pw || exit 1\n"
                           "[ \"$pw\" = 'hunter2 touch "
                        << (folder / "ran").string()
                        << "' ] || { echo Sorry >&2; exit 1; }\n"
                           "\"$@\"\n";
    ::chmod(stub.c_str(), 0755);
    ShellLaunch launch;
    launch.shell_path = "/bin/bash";
    launch.argv = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                   "mount --bind " + stub.string() +
                       " /usr/bin/sudo && exec /bin/bash --noprofile --norc --noediting -i"};
    launch.environment = {"PATH=/usr/bin:/bin", "HOME=/", "TERM=dumb", "LANG=C"};
    launch.directory = "/";
    launch.environment_directory = folder;
    return launch;
  }
};

class ElevatedCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
    command_.folder = std::filesystem::temp_directory_path() / ("kelto-sudo-" + std::to_string(::getpid()));
    auto launched = TerminalSession::launch(command_request("bash", "true"), command_);
    ASSERT_TRUE(launched.has_value()) << launched.error();
    session_ = std::move(*launched);
  }
  OneTimeTerminalSecret password() {
    // A password that would leave a file behind if a shell ever ran it.
    std::string text = "hunter2 touch " + (command_.folder / "ran").string();
    return *OneTimeTerminalSecret::from_password(text);
  }
  StubSudoShell command_;
  std::unique_ptr<TerminalSession> session_;
};

TEST_F(ElevatedCommands, SudoReadsThePasswordAndNothingElseDoes) {
  ASSERT_TRUE(session_->execute_in_persistent_shell(command_request("bash", "sudo printf elevated"), password()));
  auto got = collect(*session_);
  EXPECT_EQ(got.last.exit_code, 0);
  EXPECT_NE(got.stdout_text.find("elevated"), std::string::npos) << got.stdout_text;
  EXPECT_EQ(got.stdout_text.find("hunter2"), std::string::npos);
  EXPECT_EQ(got.stdout_text.find("KELTO_SUDO_DONE"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(command_.folder / "ran"));
  // The shell is in step afterwards.
  ASSERT_TRUE(session_->execute_in_persistent_shell(command_request("bash", "printf next"), std::nullopt));
  EXPECT_TRUE(collect(*session_).stdout_text.ends_with("next"));
}

TEST_F(ElevatedCommands, APasswordSudoNeverReadsIsDiscardedByTheGuard) {
  ASSERT_TRUE(session_->execute_in_persistent_shell(command_request("bash", "sudo --refuse"), password()));
  auto got = collect(*session_);
  EXPECT_EQ(got.last.exit_code, 1);
  EXPECT_EQ(got.stdout_text.find("hunter2"), std::string::npos);
  ASSERT_TRUE(session_->execute_in_persistent_shell(command_request("bash", "printf next"), std::nullopt));
  EXPECT_TRUE(collect(*session_).stdout_text.ends_with("next"));
  EXPECT_FALSE(std::filesystem::exists(command_.folder / "ran"));
}

TEST_F(ElevatedCommands, CompoundCommandsAreRefusedAndNothingIsWritten) {
  for (const char* command : {"sudo true; cat", "sudo true | cat", "sudo -A true", "sudo cat $(tty)", "ls"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(session_->execute_in_persistent_shell(command_request("bash", command), password()).error(),
              Reason("terminal_elevation_secret_invalid"));
    EXPECT_FALSE(session_->command_id().has_value());
  }
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ((*session_->output()->lock(kOutputPoisoned))->size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(command_.folder / "ran"));
}

}  // namespace
}  // namespace kelto::terminal
