#include "runtime/terminal/launch/sandboxed_shell.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "runtime/terminal/roots/roots.hpp"

namespace kelto::terminal {
namespace {

namespace fs = std::filesystem;

// A fresh owner-only folder for one shell under the managed root.
Result<fs::path> make_private_directory(const Environment& env) {
  const fs::path root = environment::managed_terminal_temp_root(env);
  std::error_code error;
  fs::create_directories(root, error);
  if (error || ::chmod(root.c_str(), 0700) != 0) return fail(TerminalError::launch_failed);
  std::string pattern = (root / "shell-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(TerminalError::launch_failed);
  return fs::path(pattern);
}

std::string address_text(const shell::ManagedNetworkAddress& address) {
  return std::to_string(address.address[0]) + "." + std::to_string(address.address[1]) + "." +
         std::to_string(address.address[2]) + "." + std::to_string(address.address[3]) + ":" +
         std::to_string(address.port);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> managed_proxy_variables(const shell::ManagedNetworkAddress& address,
                                                                         bool has_git_ssh_command) {
  const std::string at = address_text(address);
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) out.emplace_back(name, "http://" + at);
  for (const char* name : {"ALL_PROXY", "all_proxy"}) out.emplace_back(name, "socks5h://" + at);
  if (!has_git_ssh_command) {
    out.emplace_back("GIT_SSH_COMMAND",
                     "/usr/bin/ssh -o 'ProxyCommand=/usr/bin/nc -X 5 -x " + at + " \"%h\" \"%p\"'");
  }
  for (const char* name : {"NO_PROXY", "no_proxy"}) out.emplace_back(name, "");
  return out;
}

SandboxedShellCommand::SandboxedShellCommand(SandboxedShellSettings settings,
                                             std::shared_ptr<const terminal_helper::LaunchHelper> expected_helper,
                                             std::optional<shell::ManagedNetworkAddress> managed_network)
    : settings_(std::move(settings)),
      expected_helper_(std::move(expected_helper)),
      managed_network_(managed_network) {}

Result<ShellLaunch> SandboxedShellCommand::build(const TerminalStartRequest& request) {
  const fs::path shell = KELTO_TRY(shell::resolve_trusted_shell(request.start.shell));
  const auto excluded = KELTO_TRY(shell::validate_sandbox_excluded_paths(request, request.start.sandbox_excluded_paths));

  // The helper is located once: the same file runs the shell and, with a
  // managed network, binds the listener inside the sandbox.
  Result<fs::path> helper = fail(TerminalError::permission_host_unavailable);
  if (expected_helper_) {
    auto still = expected_helper_->revalidate();
    helper = still ? Result<fs::path>(expected_helper_->path()) : Result<fs::path>(std::unexpected(still.error()));
  } else if (settings_.helper) {
    helper = settings_.helper();
  } else {
    helper = terminal_helper::agent_shell_host();
  }

  shell::ShellLaunchContext context;
  context.env = settings_.env;
  context.runner = settings_.runner;
  if (managed_network_ && helper) context.runner.listener_step_program = *helper;
  context.readable_roots = settings_.readable_roots;
  context.node_bin = settings_.node_bin;
  context.helper = [&helper]() { return helper; };

  const fs::path directory = KELTO_TRY(make_private_directory(settings_.env));
  auto command = shell::build_persistent_command_with_expected_helper(request, directory, shell, excluded,
                                                                      managed_network_, context);
  if (!command) {
    std::error_code ignored;
    fs::remove_all(directory, ignored);
    return std::unexpected(command.error());
  }

  ShellLaunch launch;
  launch.shell_path = shell.string();
  launch.argv.push_back(command->program.string());
  launch.argv.insert(launch.argv.end(), command->args.begin(), command->args.end());
  launch.directory = command->working_directory.string();
  launch.environment_directory = directory;
  launch.profile_text = std::move(command->profile_text);

  Environment environment;
  environment.set("PATH", "/usr/local/bin:/usr/bin:/bin");
  if (auto home = environment::host_home_path(settings_.env)) environment.set("HOME", home->string());
  environment.set("TERM", "dumb");
  environment.set("LANG", "C.UTF-8");
  environment.set("TMPDIR", directory.string());
  if (command->sandbox) {
    for (const auto& [name, value] : command->sandbox->environment.entries()) environment.set(name, value);
    launch.inherited_fds = std::move(command->sandbox->child_fds);
    launch.listener_receiver = std::move(command->sandbox->listener_receiver);
    if (!launch.inherited_fds.empty()) {
      environment.set(kHelperKeptDescriptorsVariable, std::to_string(launch.inherited_fds.size()));
    }
  }
  if (managed_network_) {
    for (const auto& [name, value] : managed_proxy_variables(*managed_network_, environment.contains("GIT_SSH_COMMAND"))) {
      environment.set(name, value);
    }
  }
  for (const auto& [name, value] : environment.entries()) launch.environment.push_back(name + "=" + value);
  return launch;
}

}  // namespace kelto::terminal
