#include "runtime/terminal/shell/shell.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelto_test_support/temp_dir.hpp"

namespace kelto::shell {
namespace {

namespace fs = std::filesystem;
using runtime_control::command_attestation::AgentBoundary;

TerminalStartRequest request() {
  TerminalStartRequest r;
  r.start.terminal_session_id = "session-1";
  r.start.command_id = "command-1";
  r.start.command = "echo hi";
  r.start.shell = "bash";
  r.start.tty = true;
  r.start.yield_time_ms = 1'000;
  return r;
}

std::string code_of(const Status& status) { return status ? "ok" : status.error().code(); }

TEST(TrustedShell, ResolvesTrustedNamesAndPathsOnly) {
  EXPECT_EQ(resolve_trusted_shell("bash"), fs::canonical("/bin/bash"));
  EXPECT_EQ(resolve_trusted_shell("sh"), fs::canonical("/bin/sh"));
  EXPECT_EQ(resolve_trusted_shell("/usr/bin/zsh"), fs::canonical("/usr/bin/zsh"));
  testing::TempDir dir;
  fs::create_symlink("/bin/bash", dir / "bash");
  fs::copy_file("/bin/bash", dir / "copy-of-bash");
  EXPECT_EQ(resolve_trusted_shell((dir / "bash").string()), fs::canonical("/bin/bash"));
  for (const std::string& refused : {std::string("fish"), std::string("./sh"), std::string("Bash"),
                                    std::string("/usr/bin/env"), (dir / "copy-of-bash").string(), std::string()}) {
    auto shell = resolve_trusted_shell(refused);
    ASSERT_FALSE(shell.has_value()) << refused;
    EXPECT_EQ(shell.error(), "terminal_request_invalid");
  }
}

TEST(StartRequest, EachBoundInOrder) {
  testing::TempDir dir;
  std::ofstream(dir / "file") << "x";
  const std::string folder = dir.path().string();
  const struct {
    const char* what;
    void (*change)(TerminalStartRequest&, const std::string& folder);
    const char* code;
  } cases[] = {
      {"plain", [](TerminalStartRequest&, const std::string&) {}, "ok"},
      {"65,536-byte command with newlines and tabs",
       [](TerminalStartRequest& r, const std::string&) { r.start.command = std::string(65'534, 'a') + "\n\t"; },
       "ok"},
      {"command too long",
       [](TerminalStartRequest& r, const std::string&) { r.start.command = std::string(65'537, 'a'); },
       "terminal_request_invalid"},
      {"zero byte in command",
       [](TerminalStartRequest& r, const std::string&) { r.start.command = std::string("a\0b", 3); },
       "terminal_request_invalid"},
      {"control byte in session id",
       [](TerminalStartRequest& r, const std::string&) { r.start.terminal_session_id = "a\x7f"; },
       "terminal_request_invalid"},
      {"yield 30,000", [](TerminalStartRequest& r, const std::string&) { r.start.yield_time_ms = 30'000; }, "ok"},
      {"yield 30,001", [](TerminalStartRequest& r, const std::string&) { r.start.yield_time_ms = 30'001; },
       "terminal_request_invalid"},
      {"empty input with a terminal", [](TerminalStartRequest& r, const std::string&) { r.start.stdin_text = ""; },
       "ok"},
      {"input without a terminal",
       [](TerminalStartRequest& r, const std::string&) {
         r.start.tty = false;
         r.start.stdin_text = "data";
       },
       "terminal_request_invalid"},
      {"untrusted shell", [](TerminalStartRequest& r, const std::string&) { r.start.shell = "fish"; },
       "terminal_request_invalid"},
      {"relative cwd", [](TerminalStartRequest& r, const std::string&) { r.start.cwd = "tmp"; },
       "terminal_request_invalid"},
      {"cwd a file", [](TerminalStartRequest& r, const std::string& f) { r.start.cwd = f + "/file"; },
       "terminal_request_invalid"},
      {"sandbox root without cwd", [](TerminalStartRequest& r, const std::string& f) { r.start.sandbox_root = f; },
       "terminal_workspace_invalid"},
      {"cwd outside the sandbox root",
       [](TerminalStartRequest& r, const std::string& f) {
         r.start.sandbox_root = f;
         r.start.cwd = "/";
       },
       "terminal_workspace_invalid"},
      {"missing workspace", [](TerminalStartRequest& r, const std::string& f) { r.start.workspace_root = f + "/no"; },
       "terminal_workspace_invalid"},
      {"empty run id", [](TerminalStartRequest& r, const std::string&) { r.start.run_id = ""; },
       "terminal_request_invalid"},
  };
  for (const auto& c : cases) {
    auto r = request();
    c.change(r, folder);
    EXPECT_EQ(code_of(validate_start_request(r)), c.code) << c.what;
  }
}

TEST(ExcludedPaths, OrdinaryNamesInsideTheRootWithoutLinks) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "a" / "b");
  std::ofstream(root / "a" / "f") << "x";
  fs::create_directory_symlink(root / "a", root / "link");
  auto r = request();
  r.start.sandbox_root = root.string();
  r.start.cwd = (root / "a").string();
  auto ok_paths = validate_sandbox_excluded_paths(r, {"a/f", "a/b", "a/f"});
  ASSERT_TRUE(ok_paths.has_value());
  EXPECT_EQ(*ok_paths, (std::vector<fs::path>{root / "a" / "b", root / "a" / "f"}));
  for (const std::vector<std::string>& refused :
       {std::vector<std::string>{"a/../a/f"}, {"/etc"}, {"link/f"}, {"missing"}, {"./a"}, {""},
        std::vector<std::string>(129, "a/f"), std::vector<std::string>(4, std::string(4'097, 'x'))}) {
    auto paths = validate_sandbox_excluded_paths(r, refused);
    ASSERT_FALSE(paths.has_value()) << refused.front();
    EXPECT_EQ(paths.error(), "terminal_workspace_invalid");
  }
  EXPECT_TRUE(validate_sandbox_excluded_paths(r, std::vector<std::string>(128, "a/f")).has_value());
  // 64 entries of 256 bytes are 16,384 bytes; one byte more is refused.
  const std::string entry = "d/" + std::string(254, 'n');
  fs::create_directories(root / entry);
  std::vector<std::string> total(64, entry);
  EXPECT_TRUE(validate_sandbox_excluded_paths(r, total).has_value());
  total.push_back("d");
  EXPECT_FALSE(validate_sandbox_excluded_paths(r, total).has_value());
  EXPECT_TRUE(validate_sandbox_excluded_paths(TerminalStartRequest{}, {}).has_value());
}

TEST(ShellArguments, NeverALoginShell) {
  const struct {
    const char* shell;
    std::vector<std::string> args;
  } cases[] = {
      {"/bin/bash", {"--noprofile", "--norc", "-i", "-s"}},
      {"/usr/bin/BASH", {"--noprofile", "--norc", "-i", "-s"}},
      {"/bin/zsh", {"-f", "-s"}},
      {"/usr/bin/dash", {"-i", "-s"}},
      {"/", {"-i", "-s"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    append_persistent_shell_arguments(args, c.shell);
    EXPECT_EQ(args, c.args) << c.shell;
  }
}

class ShellCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    fs::create_directories(root_ / "home" / ".ssh");
    fs::create_directories(root_ / "ws");
    fs::create_directories(root_ / "data" / "tmp" / "s1");
    context_.env = Environment::from_entries(
        {"HOME=" + (root_ / "home").string(), "KELTO_DATA_ROOT=" + (root_ / "data").string()});
    context_.helper = [this]() -> Result<fs::path> { return root_ / "helper"; };
  }
  fs::path priv() const { return root_ / "data" / "tmp" / "s1"; }

  testing::TempDir dir_;
  fs::path root_;
  ShellLaunchContext context_;
};

TEST_F(ShellCommand, DirectFormRunsTheShellAlone) {
  auto r = request();
  auto command = build_persistent_command_with_expected_helper(r, priv(), "/bin/bash", {}, std::nullopt, context_);
  ASSERT_TRUE(command.has_value()) << command.error().code();
  EXPECT_EQ(command->program, "/bin/bash");
  EXPECT_EQ(command->args, (std::vector<std::string>{"--noprofile", "--norc", "-i", "-s"}));
  EXPECT_EQ(command->working_directory, root_ / "home");
  EXPECT_FALSE(command->sandbox.has_value());
  r.start.cwd = "/";
  EXPECT_EQ(build_persistent_command_with_expected_helper(r, priv(), "/bin/bash", {}, std::nullopt, context_)
                ->working_directory,
            priv());
}

TEST_F(ShellCommand, ManagedNetworkNeedsABoundaryAndTheLoopbackProxy) {
  auto r = request();
  auto refused = build_persistent_command_with_expected_helper(r, priv(), "/bin/bash", {},
                                                               ManagedNetworkAddress{{127, 0, 0, 1}, 8080}, context_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "terminal_request_invalid");
  r.agent_boundary = AgentBoundary::inside;
  for (const auto& address : {ManagedNetworkAddress{{127, 0, 0, 2}, 8080}, ManagedNetworkAddress{{127, 0, 0, 1}, 0}}) {
    auto wrong = build_persistent_command_with_expected_helper(r, priv(), "/bin/bash", {}, address, context_);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), "terminal_command_controls_unavailable");
  }
  r.start.deny_network = true;
  EXPECT_EQ(build_persistent_command_with_expected_helper(r, priv(), "/bin/bash", {},
                                                          ManagedNetworkAddress{{127, 0, 0, 1}, 8080}, context_)
                .error(),
            "terminal_request_invalid");
}

TEST_F(ShellCommand, SandboxedFormsPutTheRunnerWhereTheSandboxStands) {
  if (auto available = platform::SandboxRunner().availability(); !available) {
    GTEST_SKIP() << "no sandbox here: " << available.error().code();
  }
  auto r = request();
  r.agent_boundary = AgentBoundary::inside;
  r.start.workspace_root = (root_ / "ws").string();
  auto boundary = build_persistent_command_with_expected_helper(r, priv(), "/bin/bash", {}, std::nullopt, context_);
  ASSERT_TRUE(boundary.has_value()) << boundary.error().code();
  EXPECT_EQ(boundary->program, root_ / "helper");
  EXPECT_EQ(boundary->args.front(), "/usr/bin/bwrap");
  const std::vector<std::string> tail{"--", "/bin/bash", "--noprofile", "--norc", "-i", "-s"};
  ASSERT_GE(boundary->args.size(), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), boundary->args.end() - static_cast<long>(tail.size())));
  EXPECT_EQ(boundary->working_directory, root_ / "ws");
  EXPECT_EQ(boundary->plan->working_directory, root_ / "ws");
  EXPECT_TRUE(boundary->profile_text->starts_with("(version 1) (allow default) "));

  r.agent_boundary.reset();
  r.start.workspace_root.reset();
  r.start.sandbox_root = (root_ / "ws").string();
  r.start.cwd = (root_ / "ws").string();
  auto staged = build_persistent_command_with_expected_helper(r, priv(), "/bin/sh", {}, std::nullopt, context_);
  ASSERT_TRUE(staged.has_value()) << staged.error().code();
  EXPECT_EQ(staged->program, "/usr/bin/bwrap");
  EXPECT_EQ(staged->args.back(), "-s");
  EXPECT_TRUE(staged->profile_text->starts_with("(version 1) (deny default) "));
  EXPECT_EQ(staged->plan->root, platform::SandboxRoot::empty);
}

TEST_F(ShellCommand, ManagedNetworkPutsTheIsolationSwitchRightAfterTheHelper) {
  platform::SandboxRunnerSettings settings;
  settings.listener_step_program = "/bin/true";
  context_.runner = settings;
  if (auto available = platform::SandboxRunner(settings).availability(); !available) {
    GTEST_SKIP() << "no sandbox here: " << available.error().code();
  }
  auto r = request();
  r.agent_boundary = AgentBoundary::outside;
  auto command = build_persistent_command_with_expected_helper(r, priv(), "/bin/bash", {},
                                                               ManagedNetworkAddress{{127, 0, 0, 1}, 8080}, context_);
  ASSERT_TRUE(command.has_value()) << command.error().code();
  EXPECT_EQ(command->program, root_ / "helper");
  EXPECT_EQ(command->args[0], kNetworkIsolationSwitch);
  EXPECT_EQ(command->args[1], "/usr/bin/bwrap");
  EXPECT_EQ(command->plan->network, platform::SandboxNetwork::managed);
  EXPECT_EQ(command->plan->managed_port, 8080);
  constexpr std::string_view kClosing =
      "(deny mach-lookup) (deny mach-register) (deny mach-priv-task-port) (deny mach-priv-host-port) (deny "
      "job-creation) (deny appleevent-send) (deny ipc-posix-shm*) (deny ipc-posix-sem*) ";
  EXPECT_EQ(kClosing.size(), 181u);
  EXPECT_TRUE(command->profile_text->ends_with(kClosing));
  // The home folder is the working directory of an "outside" shell without
  // a cwd or workspace.
  EXPECT_EQ(command->working_directory, root_ / "home");
}

}  // namespace
}  // namespace kelto::shell
