#pragma once

// The persistent agent shell as the session starts it for real: the trusted
// shell behind the terminal helper and the kernel sandbox, in the form the
// request asks for, with a private folder of its own and, for a managed
// network, the proxy variables that lead every tool to the command's own
// listener.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"
#include "kelto_platform/sandbox_runner.hpp"
#include "runtime/terminal/session.hpp"
#include "runtime/terminal/shell/shell.hpp"
#include "runtime/terminal/terminal_helper/terminal_helper.hpp"

namespace kelto::terminal {

// Tells the helper how many descriptors from 3 up are the sandbox's, so
// its isolation keeps exactly those for it.
inline constexpr std::string_view kHelperKeptDescriptorsVariable = "KELTO_TERMINAL_HELPER_KEEP_FDS";

struct SandboxedShellSettings {
  // The desktop's environment (home folder, data roots).
  Environment env;
  platform::SandboxRunnerSettings runner;
  std::vector<std::filesystem::path> readable_roots;
  std::optional<std::filesystem::path> node_bin;
  // Where the helper is; by default the one `agent_shell_host` finds.
  std::function<Result<std::filesystem::path>()> helper;
};

class SandboxedShellCommand final : public PersistentShellCommand {
 public:
  // With an expected helper (an attestation's), the shell starts under
  // exactly that helper, revalidated at this moment, or not at all.
  explicit SandboxedShellCommand(SandboxedShellSettings settings,
                                 std::shared_ptr<const terminal_helper::LaunchHelper> expected_helper = nullptr,
                                 std::optional<shell::ManagedNetworkAddress> managed_network = std::nullopt);

  Result<ShellLaunch> build(const TerminalStartRequest& request) override;

 private:
  SandboxedShellSettings settings_;
  std::shared_ptr<const terminal_helper::LaunchHelper> expected_helper_;
  std::optional<shell::ManagedNetworkAddress> managed_network_;
};

// The proxy variables of a managed network at ADDR, in order; the ssh
// command only when the environment has none of its own.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> managed_proxy_variables(
    const shell::ManagedNetworkAddress& address, bool has_git_ssh_command);

}  // namespace kelto::terminal
