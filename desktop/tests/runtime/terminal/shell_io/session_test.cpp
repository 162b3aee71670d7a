// A persistent shell's launch and close on real shells: nothing of a failed
// launch stays behind, and a close ends the shell's whole session, also a
// child that ignores SIGTERM.

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "runtime/terminal/session.hpp"
#include "session_run.hpp"

namespace kelto::terminal {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TerminalStartRequest request_for(std::string shell) {
  TerminalStartRequest request;
  request.start.terminal_session_id = "t1";
  request.start.command_id = "c1";
  request.start.command = "true";
  request.start.shell = std::move(shell);
  request.start.run_id = "run-1";
  return request;
}

// Running or stopped: a zombie that nobody has reaped yet does not count.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::optional<std::string> run(TerminalSession& session, std::string_view command) {
  return testing_support::run_to_completion(session, command);
}

// A plain shell whose private directory the test can watch.
struct WithDirectory final : PersistentShellCommand {
  std::filesystem::path directory;
  Result<ShellLaunch> build(const TerminalStartRequest& request) override {
    auto launch = KELTO_TRY(PlainShellCommand{}.build(request));
    std::filesystem::create_directories(directory);
    std::ofstream(directory / "env") << "x";
    launch.environment_directory = directory;
    return launch;
  }
};

class SessionShells : public ::testing::TestWithParam<std::string> {};

TEST_P(SessionShells, LaunchesReadyAndClosesEverything) {
  if (GetParam() == "zsh" && !std::filesystem::exists("/usr/bin/zsh")) GTEST_SKIP() << "zsh is not installed";
  WithDirectory command;
  command.directory = std::filesystem::temp_directory_path() / ("kelto-session-" + std::to_string(::getpid()));
  auto session = TerminalSession::launch(request_for(GetParam()), command);
  ASSERT_TRUE(session.has_value()) << session.error();
  auto& s = **session;
  EXPECT_EQ(s.status(), status_word::idle);
  EXPECT_EQ(::getpgid(s.shell_pid()), s.shell_pid());
  EXPECT_EQ(::getsid(s.shell_pid()), s.shell_pid());
  EXPECT_TRUE(s.run_owners().runs().contains("run-1"));
  // Launch output (the init text's echo, the ready marker) is gone.
  EXPECT_EQ((*s.output()->lock(kOutputPoisoned))->size(), 0u);
  auto printed = run(s, "printf ready");
  ASSERT_TRUE(printed.has_value());
  EXPECT_EQ(*printed, "ready");

  const pid_t pid = s.shell_pid();
  ASSERT_TRUE(s.close(milliseconds(2000)));
  EXPECT_TRUE(s.shell_reaped());
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(std::filesystem::exists(command.directory));
  // Closing again is quick and still succeeds.
  auto again = Clock::now();
  EXPECT_TRUE(s.close(milliseconds(2000)));
  EXPECT_LT(Clock::now() - again, milliseconds(500));
}

INSTANTIATE_TEST_SUITE_P(Shells, SessionShells, ::testing::Values("bash", "sh", "zsh"),
                         [](const auto& info) { return info.param; });

TEST(SessionClose, EndsAChildIgnoringSigtermByEscalatingHalfwayThrough) {
  auto session = TerminalSession::launch(request_for("bash"), *std::make_unique<PlainShellCommand>());
  ASSERT_TRUE(session.has_value()) << session.error();
  auto& s = **session;
  auto printed = run(s, "sh -c 'trap \"\" TERM; exec sleep 60' & echo PID=$!; sleep 0.2");
  ASSERT_TRUE(printed.has_value());
  auto at = printed->find("PID=");
  ASSERT_NE(at, std::string::npos) << *printed;
  pid_t child = std::stoi(printed->substr(at + 4));
  ASSERT_TRUE(alive(child));
  auto started = Clock::now();
  ASSERT_TRUE(s.close(milliseconds(3000)));
  // SIGTERM was ignored: only the SIGKILL from half the time-out on ended it.
  EXPECT_GE(Clock::now() - started, milliseconds(1400));
  EXPECT_FALSE(alive(child));
}

TEST(SessionClose, AShellThatAlreadyEndedAndAVanishedDirectory) {
  WithDirectory command;
  command.directory = std::filesystem::temp_directory_path() / ("kelto-ended-" + std::to_string(::getpid()));
  auto session = TerminalSession::launch(request_for("sh"), command);
  ASSERT_TRUE(session.has_value()) << session.error();
  auto& s = **session;
  s.writer().write("exit 0\n").value();
  for (auto until = Clock::now() + std::chrono::seconds(5); Clock::now() < until;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(s.shell_pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == s.shell_pid()) {
      break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  std::filesystem::remove_all(command.directory);
  EXPECT_TRUE(s.close(milliseconds(500)));
  EXPECT_TRUE(s.shell_reaped());
}

TEST(SessionLaunch, NoReadyMarkerLeavesNothingBehind) {
  struct Silent final : PersistentShellCommand {
    std::filesystem::path directory;
    Result<ShellLaunch> build(const TerminalStartRequest&) override {
      std::filesystem::create_directories(directory);
      // Reads the init text and never answers; it leaves a pid behind.
      return ShellLaunch{"/bin/sh", {"/bin/sh", "-c", "echo $$ > " + (directory / "pid").string() + "; exec sleep 60"},
                         {"PATH=/usr/bin:/bin"}, "/", directory};
    }
  } command;
  command.directory = std::filesystem::temp_directory_path() / ("kelto-silent-" + std::to_string(::getpid()));
  auto started = Clock::now();
  auto session = TerminalSession::launch(request_for("sh"), command, milliseconds(300));
  EXPECT_EQ(session.error(), Reason("terminal_launch_failed"));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
  EXPECT_FALSE(std::filesystem::exists(command.directory));
}

TEST(SessionLaunch, UnknownShellsAreRefusedBeforeAnythingStarts) {
  PlainShellCommand command;
  for (const char* shell : {"fish", "/bin/csh", ""}) {
    SCOPED_TRACE(shell);
    EXPECT_EQ(TerminalSession::launch(request_for(shell), command).error(), Reason("terminal_request_invalid"));
  }
}

TEST(ShellRunOwners, RecordsAtMost64Runs) {
  ShellRunOwners owners;
  owners.record(std::string("a"));
  owners.record(std::string("a"));
  EXPECT_EQ(owners.runs().size(), 1u);
  EXPECT_TRUE(owners.every_command_had_run());
  for (int i = 0; i < 63; ++i) owners.record("r" + std::to_string(i));
  EXPECT_EQ(owners.runs().size(), 64u);
  EXPECT_FALSE(owners.overflowed());
  owners.record(std::string("one too many"));
  EXPECT_EQ(owners.runs().size(), 64u);
  EXPECT_TRUE(owners.overflowed());
  EXPECT_FALSE(owners.every_command_had_run());
  ShellRunOwners anonymous;
  anonymous.record(std::nullopt);
  EXPECT_FALSE(anonymous.every_command_had_run());
  EXPECT_FALSE(anonymous.overflowed());
}

}  // namespace
}  // namespace kelto::terminal

namespace kelto::terminal {
namespace {

// A plain shell handed descriptors at fixed numbers, as a sandbox's filter
// and hand-off are: each arrives at its own number, whatever number it had
// here, and the terminal is not disturbed by them.
TEST(SessionLaunch, HandsTheChildItsDescriptorsAtTheirNumbers) {
  struct WithDescriptors final : PersistentShellCommand {
    std::vector<std::pair<int, int>> wanted;
    Result<ShellLaunch> build(const TerminalStartRequest& request) override {
      auto launch = KELTO_TRY(PlainShellCommand{}.build(request));
      for (auto [number, fd] : wanted) launch.inherited_fds.emplace_back(number, UniqueFd(::dup(fd)));
      return launch;
    }
  } command;
  int pipes[2];
  ASSERT_EQ(::pipe2(pipes, O_CLOEXEC), 0);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // 3 and 4 may well be the numbers the copies have here.
  command.wanted = {{4, null}, {3, pipes[0]}, {9, null}};
  auto session = TerminalSession::launch(request_for("bash"), command);
  ASSERT_TRUE(session.has_value()) << session.error();
  auto out = run(**session, "for fd in 3 4 9; do readlink /proc/$$/fd/$fd; done");
  ASSERT_TRUE(out);
  auto pipe_name = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(pipes[0])).string();
  EXPECT_NE(out->find(pipe_name + "\r\n/dev/null\r\n/dev/null\r\n"), std::string::npos) << *out;
  EXPECT_TRUE((*session)->close(milliseconds(500)));
  ::close(null);
  ::close(pipes[0]);
  ::close(pipes[1]);
}

TEST(SessionLaunch, RefusesDescriptorsAtStandardNumbers) {
  struct AtStandardInput final : PersistentShellCommand {
    Result<ShellLaunch> build(const TerminalStartRequest& request) override {
      auto launch = KELTO_TRY(PlainShellCommand{}.build(request));
      launch.inherited_fds.emplace_back(0, UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
      return launch;
    }
  } command;
  EXPECT_EQ(TerminalSession::launch(request_for("sh"), command).error(), Reason("terminal_launch_failed"));
}

// The memory share remembered for a user environment applies to a shell
// launched with it, and only to such a shell.
TEST(SessionLaunch, WatchesMemoryOnlyWithARememberedUserEnvironment) {
  PlainShellCommand command;
  remember_launch_resources("session-revision", {.memory_limit_percent = 50});
  remember_launch_resources("cpu-only-revision", {.processor_limit_percent = 50});
  struct Case {
    std::optional<std::string> revision;
    bool watched;
  } cases[] = {{"session-revision", true}, {"cpu-only-revision", false}, {"unknown-revision", false}, {{}, false}};
  for (const auto& c : cases) {
    auto request = request_for("sh");
    if (c.revision) {
      request.start.user_environment.emplace();
      request.start.user_environment->revision = *c.revision;
    }
    auto session = TerminalSession::launch(request, command);
    ASSERT_TRUE(session.has_value()) << session.error();
    EXPECT_EQ((*session)->resource_limits().has_value(), c.watched) << c.revision.value_or("none");
    if ((*session)->resource_limits()) {
      EXPECT_FALSE((*session)->resource_limits()->watch().ended());
    }
    EXPECT_TRUE((*session)->close(milliseconds(500)));
  }
}

}  // namespace
}  // namespace kelto::terminal
