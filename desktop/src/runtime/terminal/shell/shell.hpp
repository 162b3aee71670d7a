#pragma once

// Which shell an agent command may use, the checks of a terminal start
// request before any process exists, and the command line of a persistent
// agent shell. A request picks one of three forms:
//
//   boundary form      (an agent boundary)        helper, [isolation switch],
//                                                  sandbox runner, shell, args
//   staged check form  (a sandbox root, no boundary) sandbox runner, shell, args
//   direct form        (neither)                   shell, args
//
// The sandbox runner's arguments stand where a profile-driven sandbox
// command would; the profile text is still built exactly and kept beside
// the plan the runner enforces.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"
#include "kelto_platform/sandbox_plan.hpp"
#include "kelto_platform/sandbox_runner.hpp"
#include "runtime/channel/families/local_tools/command_attestation/command_attestation.hpp"

namespace kelto::shell {

using TerminalStartRequest = runtime_control::command_attestation::LaunchRequest;

// In the order they are tried.
inline constexpr std::string_view kTrustedShells[] = {"/bin/sh",  "/usr/bin/sh",  "/bin/bash",
                                                      "/usr/bin/bash", "/bin/zsh", "/usr/bin/zsh"};
inline constexpr std::string_view kNetworkIsolationSwitch = "--private-managed-network-isolation";
inline constexpr std::size_t kMaxExcludedPaths = 128;
inline constexpr std::size_t kMaxExcludedBytes = 16'384;

// The canonical path of a trusted shell named by an absolute path or by the
// bare names "sh", "bash" or "zsh"; else "terminal_request_invalid".
[[nodiscard]] Result<std::filesystem::path> resolve_trusted_shell(std::string_view shell);

// Every field's bounds, the shell, the folders; the first failure decides.
// Text for standard input without a terminal is refused: with no terminal
// there is nothing to deliver it to.
[[nodiscard]] Status validate_start_request(const TerminalStartRequest& request);

struct SandboxPaths {
  std::filesystem::path root;
  std::filesystem::path cwd;
};
// Canonical root and cwd, the cwd inside the root; else
// "terminal_workspace_invalid".
[[nodiscard]] Result<SandboxPaths> sandbox_paths(const TerminalStartRequest& request);

// Sorted distinct canonical paths inside the sandbox root, each reached
// without a symbolic link on the way; else "terminal_workspace_invalid".
[[nodiscard]] Result<std::vector<std::filesystem::path>> validate_sandbox_excluded_paths(
    const TerminalStartRequest& request, const std::vector<std::string>& paths);

// Interactive, reading commands from standard input, never a login shell.
void append_persistent_shell_arguments(std::vector<std::string>& args, const std::filesystem::path& shell);

// An IPv4 address and port the shell's command proxy listens at.
struct ManagedNetworkAddress {
  std::uint8_t address[4] = {127, 0, 0, 1};
  std::uint16_t port = 0;
};

// What the command line is built from besides the request.
struct ShellLaunchContext {
  // The desktop's environment (home folder, data roots, sockets).
  Environment env;
  platform::SandboxRunnerSettings runner;
  // The runtime's folders commands may read but not change.
  std::vector<std::filesystem::path> readable_roots;
  // The packaged Node runtime's bin folder, when one is admitted.
  std::optional<std::filesystem::path> node_bin;
  // The terminal helper's path, checked again at this moment.
  std::function<Result<std::filesystem::path>()> helper;
};

struct PersistentShellCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path working_directory;
  // The sandboxed forms: the profile text kept beside the plan that runs,
  // and the runner's launch (its descriptors go to the child).
  std::optional<std::string> profile_text;
  std::optional<platform::SandboxPlan> plan;
  std::optional<platform::SandboxLaunch> sandbox;
};

[[nodiscard]] Result<PersistentShellCommand> build_persistent_command_with_expected_helper(
    const TerminalStartRequest& request, const std::filesystem::path& private_directory,
    const std::filesystem::path& shell, const std::vector<std::filesystem::path>& excluded_paths,
    const std::optional<ManagedNetworkAddress>& managed_network, const ShellLaunchContext& context);

}  // namespace kelto::shell
