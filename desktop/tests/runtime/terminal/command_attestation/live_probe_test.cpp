// The probe in real bash and zsh on a pseudo-terminal: the report they give,
// what the kernel says about the foreground shell and its directory, and how
// the fingerprint follows the shell's state.
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "pty_shell.hpp"
#include "runtime/terminal/command_attestation/identity.hpp"
#include "runtime/terminal/command_attestation/probe.hpp"
#include "runtime/terminal/command_attestation/shell_process.hpp"

namespace kelto::command_attestation {
namespace {

namespace fs = std::filesystem;
using testing::PtyShell;

std::string real_path(const fs::path& path) { return fs::canonical(path).string(); }

struct Observed {
  std::string fingerprint;
  identity::ShellReport report;
};

// The steps of one attestation observation, composed as the attestation
// composes them: foreground shell, kernel directory, probe, report, identity.
Result<Observed> observe(PtyShell& shell, bool zsh, std::string_view command) {
  auto stages = KELTO_TRY(identity::parse_stages(command));
  auto pid = KELTO_TRY(foreground_shell(shell));
  auto directory = KELTO_TRY(Directory::kernel_cwd(static_cast<pid_t>(pid)));
  auto token = KELTO_TRY(fresh_token(16));
  auto raw = KELTO_TRY(run_probe(shell, "terminal-1", zsh, token, stages));
  auto report = KELTO_TRY(identity::parse_report(zsh, raw, token, stages));
  if (report.pid != static_cast<std::int32_t>(pid)) return fail("report_from_another_process");
  KELTO_TRY_STATUS(directory.is_kernel_cwd(static_cast<pid_t>(pid)));
  auto environment =
      KELTO_TRY(identity::environment_identity_with_user(report.environment, "/tmp/kelto-terminal-sessions",
                                                         std::nullopt, nullptr));
  std::vector<std::optional<std::string>> executables;
  for (const auto& r : report.resolutions) {
    executables.push_back(r.executable ? std::optional(identity::executable_path(*r.executable, directory.path()))
                                       : std::nullopt);
  }
  identity::IdentityMaterial material;
  material.command = command;
  material.stages = stages;
  material.executables = executables;
  auto shell_path = shell.shell_path();
  material.shell_path = shell_path;
  material.options = report.options;
  material.directory = directory.path();
  material.environment = environment;
  return Observed{KELTO_TRY(identity::fingerprint(material)), std::move(report)};
}

class LiveProbe : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelto-probe-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "work" / "sub");
    shell_ = PtyShell::start(GetParam(), (root_ / "work").string());
    ASSERT_NE(shell_, nullptr);
  }
  void TearDown() override {
    shell_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  bool zsh() const { return std::string_view(GetParam()) == "zsh"; }

  fs::path root_;
  std::unique_ptr<PtyShell> shell_;
};

TEST_P(LiveProbe, ReportsTheForegroundShellItsCommandsAndEnvironment) {
  auto observed = observe(*shell_, zsh(), "ls -l | cd sub; /bin/true >out");
  ASSERT_TRUE(observed) << observed.error();
  const auto& report = observed->report;
  EXPECT_EQ(report.pid, shell_->pid());
  ASSERT_EQ(report.resolutions.size(), 3u);
  ASSERT_TRUE(report.resolutions[0].executable);
  EXPECT_EQ(fs::path(*report.resolutions[0].executable).filename(), "ls");
  EXPECT_TRUE(report.resolutions[1].builtin());
  EXPECT_EQ(report.resolutions[2].executable, "/bin/true");
  EXPECT_NE(report.environment.find(std::string("HOME=") + (root_ / "work").string() + '\0'), std::string::npos);

  // The probe ran as the pending command and left nothing pending; the
  // session's per-command state was set aside once and put back.
  EXPECT_FALSE(shell_->closed());
  EXPECT_FALSE(shell_->pending_command());
  EXPECT_EQ(shell_->parks, 1);
  EXPECT_EQ(shell_->restores, 1);
  // Echo stays off after the probe.
  termios modes{};
  ASSERT_EQ(::tcgetattr(shell_->master(), &modes), 0);
  EXPECT_EQ(modes.c_lflag & (ECHO | ECHONL), 0u);
  // The shell is still usable.
  EXPECT_NE(shell_->run("echo still-here").find("still-here"), std::string::npos);
}

TEST_P(LiveProbe, FingerprintFollowsTheShellState) {
  auto first = observe(*shell_, zsh(), "ls -l");
  ASSERT_TRUE(first) << first.error();
  auto again = observe(*shell_, zsh(), "ls -l");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->fingerprint, first->fingerprint);

  auto pid = static_cast<pid_t>(foreground_shell(*shell_).value());
  auto before = Directory::kernel_cwd(pid);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->path(), real_path(root_ / "work"));
  shell_->run("cd sub");
  EXPECT_FALSE(before->is_kernel_cwd(pid));
  auto moved = observe(*shell_, zsh(), "ls -l");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_NE(moved->fingerprint, first->fingerprint);

  shell_->run("cd ..");
  EXPECT_EQ(observe(*shell_, zsh(), "ls -l")->fingerprint, first->fingerprint);
  shell_->run("export KELTO_PROBE_VARIABLE=1");
  auto exported = observe(*shell_, zsh(), "ls -l");
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_NE(exported->fingerprint, first->fingerprint);

  // A function could stand in for any command word: the report is refused.
  shell_->run("helper() { :; }");
  auto with_function = observe(*shell_, zsh(), "ls -l");
  ASSERT_FALSE(with_function);
  EXPECT_EQ(with_function.error(), identity::kUnavailable);
  EXPECT_FALSE(shell_->closed());
}

TEST_P(LiveProbe, RefusesTrapsWithActionsAndAliasedWords) {
  shell_->run("trap '' INT");
  EXPECT_TRUE(observe(*shell_, zsh(), "ls"));
  shell_->run(zsh() ? "trap 'true' USR1" : "trap 'true' USR1");
  EXPECT_FALSE(observe(*shell_, zsh(), "ls"));
  shell_->run("trap - USR1; alias ls='rm -rf'");
  EXPECT_FALSE(observe(*shell_, zsh(), "ls"));
  EXPECT_TRUE(observe(*shell_, zsh(), "cat"));
}

TEST_P(LiveProbe, ASlowShellTimesOutAndClosesTheSession) {
  shell_->type("sleep 3\n");
  // A command of its own holds the terminal's foreground.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (foreground_shell(*shell_) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(foreground_shell(*shell_));

  auto token = fresh_token(16).value();
  std::vector<identity::Stage> stages = {{"ls"}};
  ProbeOptions options;
  options.deadline = std::chrono::milliseconds(300);
  auto report = run_probe(*shell_, "terminal-1", zsh(), token, stages, options);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), kProbeIncomplete);
  EXPECT_TRUE(shell_->closed());
  EXPECT_TRUE(shell_->discarding);
  EXPECT_EQ(shell_->restores, 1);
}

TEST_P(LiveProbe, FailuresBeforeWritingLeaveTheSessionOpen) {
  std::vector<identity::Stage> stages = {{"ls"}};
  ProbeOptions no_entropy;
  no_entropy.entropy = [](std::span<std::uint8_t>) { return false; };
  auto report = run_probe(*shell_, "terminal-1", zsh(), "t", stages, no_entropy);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "terminal_state_unavailable");
  EXPECT_EQ(shell_->parks, 0);

  shell_->lose_terminal();
  report = run_probe(*shell_, "terminal-1", zsh(), "t", stages);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), identity::kUnavailable);
  EXPECT_FALSE(shell_->closed());
  EXPECT_FALSE(shell_->pending_command());
  EXPECT_EQ(shell_->restores, 1);
  EXPECT_FALSE(foreground_shell(*shell_));
}

TEST_P(LiveProbe, DirectoryReplacedUnderItsPathIsNoLongerTheKernelCwd) {
  // Entered through a symbolic link: the kernel's directory is the real one.
  fs::create_directory_symlink(root_ / "work" / "sub", root_ / "link");
  shell_->run("cd " + (root_ / "link").string());
  auto pid = static_cast<pid_t>(foreground_shell(*shell_).value());
  auto directory = Directory::kernel_cwd(pid);
  ASSERT_TRUE(directory);
  EXPECT_EQ(directory->path(), real_path(root_ / "work" / "sub"));
  EXPECT_TRUE(directory->is_kernel_cwd(pid));

  fs::rename(root_ / "work" / "sub", root_ / "work" / "old");
  fs::create_directory(root_ / "work" / "sub");
  EXPECT_FALSE(directory->is_kernel_cwd(pid));
  // The shell still sits in the renamed directory, which is not at its path.
  EXPECT_TRUE(Directory::kernel_cwd(pid));
  EXPECT_EQ(Directory::kernel_cwd(pid)->path(), real_path(root_ / "work" / "old"));
  // Another process's directory is not this one.
  EXPECT_FALSE(directory->is_kernel_cwd(::getpid()));
}

INSTANTIATE_TEST_SUITE_P(Shells, LiveProbe, ::testing::Values("bash", "zsh"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace kelto::command_attestation
