#include "runtime/terminal/shell/shell.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "kelto_core/text.hpp"
#include "runtime/terminal/roots/roots.hpp"
#include "runtime/terminal/sandbox/boundary.hpp"
#include "runtime/terminal/sandbox/boundary_profile.hpp"
#include "runtime/terminal/sandbox/staged_profile.hpp"

namespace kelto::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRequestInvalid = "terminal_request_invalid";
constexpr std::string_view kWorkspaceInvalid = "terminal_workspace_invalid";
constexpr std::string_view kControlsUnavailable = "terminal_command_controls_unavailable";
constexpr std::string_view kHelperUnavailable = "terminal_sandbox_helper_unavailable";
constexpr std::size_t kMaxPathBytes = 4'096;
constexpr std::size_t kMaxCommandBytes = 65'536;
constexpr std::size_t kMaxStdinBytes = 65'536;
constexpr std::uint64_t kMaxYieldMs = 30'000;
// Closes what a profile-driven sandbox would still allow a proxied command.
constexpr std::string_view kManagedNetworkClosing =
    "(deny mach-lookup) (deny mach-register) (deny mach-priv-task-port) (deny mach-priv-host-port) (deny "
    "job-creation) (deny appleevent-send) (deny ipc-posix-shm*) (deny ipc-posix-sem*) ";

std::optional<fs::path> canonical_form(const fs::path& path) {
  std::error_code ec;
  auto out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

bool executable_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool existing_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool bounded_printable(std::string_view text, std::size_t max) {
  return !text.empty() && text.size() <= max && text::printable(text);
}

// 1 to 4,096 bytes, absolute and an existing folder (links followed).
bool usable_folder(std::string_view text) {
  return !text.empty() && text.size() <= kMaxPathBytes && text.front() == '/' && existing_folder(fs::path(text));
}

bool inside(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (const auto& part : base) {
    if (part.empty()) continue;
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

std::vector<std::string> shell_line(const fs::path& shell) {
  std::vector<std::string> out{shell.string()};
  append_persistent_shell_arguments(out, shell);
  return out;
}

// The runner's arguments, then the shell and its arguments.
Result<PersistentShellCommand> sandboxed(platform::SandboxPlan plan, std::string profile_text,
                                         const fs::path& shell, const fs::path& working_directory,
                                         const ShellLaunchContext& context,
                                         std::optional<fs::path> helper) {
  KELTO_TRY_STATUS(boundary_profile::within_profile_limit(profile_text));
  plan.working_directory = working_directory;
  const platform::SandboxRunner runner(context.runner);
  KELTO_TRY_STATUS(runner.availability());
  auto launch = KELTO_TRY(runner.prepare(plan));
  PersistentShellCommand out;
  std::vector<std::string> line;
  if (helper) line.push_back(helper->string());
  if (plan.network == platform::SandboxNetwork::managed) line.emplace_back(kNetworkIsolationSwitch);
  line.insert(line.end(), launch.prefix.begin(), launch.prefix.end());
  for (auto& part : shell_line(shell)) line.push_back(std::move(part));
  out.program = line.front();
  out.args.assign(line.begin() + 1, line.end());
  out.working_directory = working_directory;
  out.profile_text = std::move(profile_text);
  out.plan = std::move(plan);
  out.sandbox = std::move(launch);
  return out;
}

}  // namespace

Result<fs::path> resolve_trusted_shell(std::string_view shell) {
  if (!shell.empty() && shell.front() == '/') {
    auto wanted = canonical_form(fs::path(shell));
    if (!wanted) return fail(kRequestInvalid);
    for (auto trusted : kTrustedShells) {
      auto resolved = canonical_form(fs::path(trusted));
      if (resolved && executable_file(*resolved) && *resolved == *wanted) return *resolved;
    }
    return fail(kRequestInvalid);
  }
  if (shell != "sh" && shell != "bash" && shell != "zsh") return fail(kRequestInvalid);
  for (auto folder : {"/bin/", "/usr/bin/"}) {
    auto resolved = canonical_form(fs::path(std::string(folder) + std::string(shell)));
    if (resolved && executable_file(*resolved)) return *resolved;
  }
  return fail(kRequestInvalid);
}

Status validate_start_request(const TerminalStartRequest& request) {
  const auto& start = request.start;
  if (!bounded_printable(start.terminal_session_id, 256)) return fail(kRequestInvalid);
  if (start.command.empty() || start.command.size() > kMaxCommandBytes ||
      start.command.find('\0') != std::string::npos) {
    return fail(kRequestInvalid);
  }
  if (!bounded_printable(start.shell, 1'024)) return fail(kRequestInvalid);
  if (start.yield_time_ms > kMaxYieldMs) return fail(kRequestInvalid);
  if (start.stdin_text && (start.stdin_text->size() > kMaxStdinBytes || !start.tty)) return fail(kRequestInvalid);
  KELTO_TRY_STATUS(resolve_trusted_shell(start.shell));
  if (start.cwd && !usable_folder(*start.cwd)) return fail(kRequestInvalid);
  if (start.sandbox_root) KELTO_TRY_STATUS(sandbox_paths(request));
  if (start.workspace_root && !usable_folder(*start.workspace_root)) return fail(kWorkspaceInvalid);
  if (start.run_id && !bounded_printable(*start.run_id, 256)) return fail(kRequestInvalid);
  if (!bounded_printable(start.command_id, 256)) return fail(kRequestInvalid);
  return ok();
}

Result<SandboxPaths> sandbox_paths(const TerminalStartRequest& request) {
  const auto& start = request.start;
  if (!start.sandbox_root || !usable_folder(*start.sandbox_root) || !start.cwd) return fail(kWorkspaceInvalid);
  auto root = canonical_form(fs::path(*start.sandbox_root));
  auto cwd = canonical_form(fs::path(*start.cwd));
  if (!root || !cwd || !inside(*cwd, *root)) return fail(kWorkspaceInvalid);
  return SandboxPaths{.root = std::move(*root), .cwd = std::move(*cwd)};
}

Result<std::vector<fs::path>> validate_sandbox_excluded_paths(const TerminalStartRequest& request,
                                                              const std::vector<std::string>& paths) {
  if (paths.empty()) return std::vector<fs::path>{};
  if (paths.size() > kMaxExcludedPaths || !request.start.sandbox_root) return fail(kWorkspaceInvalid);
  const auto sandbox = KELTO_TRY(sandbox_paths(request));
  std::set<fs::path> found;
  std::size_t total = 0;
  for (const auto& entry : paths) {
    if (entry.empty() || entry.size() > kMaxPathBytes || entry.front() == '/') return fail(kWorkspaceInvalid);
    fs::path walked = sandbox.root;
    for (const auto& part : fs::path(entry)) {
      if (part.empty()) continue;
      if (part == "." || part == "..") return fail(kWorkspaceInvalid);
      walked /= part;
      struct stat st {};
      if (::lstat(walked.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return fail(kWorkspaceInvalid);
    }
    auto resolved = canonical_form(walked);
    struct stat st {};
    if (!resolved || !inside(*resolved, sandbox.root) || ::stat(resolved->c_str(), &st) != 0 ||
        !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
      return fail(kWorkspaceInvalid);
    }
    found.insert(std::move(*resolved));
    total += entry.size();  // at most 128 entries of 4,096 bytes: no overflow
  }
  if (total > kMaxExcludedBytes) return fail(kWorkspaceInvalid);
  return std::vector<fs::path>(found.begin(), found.end());
}

void append_persistent_shell_arguments(std::vector<std::string>& args, const fs::path& shell) {
  std::string name = shell.filename().string();
  std::transform(name.begin(), name.end(), name.begin(), [](char c) { return text::ascii_lower(c); });
  if (name == "bash") {
    args.insert(args.end(), {"--noprofile", "--norc", "-i", "-s"});
  } else if (name == "zsh") {
    args.insert(args.end(), {"-f", "-s"});
  } else {
    args.insert(args.end(), {"-i", "-s"});
  }
}

Result<PersistentShellCommand> build_persistent_command_with_expected_helper(
    const TerminalStartRequest& request, const fs::path& private_directory, const fs::path& shell,
    const std::vector<fs::path>& excluded_paths, const std::optional<ManagedNetworkAddress>& managed_network,
    const ShellLaunchContext& context) {
  const auto& start = request.start;
  if (context.helper) KELTO_TRY_STATUS(context.helper());
  if (managed_network && (!request.agent_boundary || start.sandbox_root || start.deny_network)) {
    return fail(kRequestInvalid);
  }

  if (!request.agent_boundary && !start.sandbox_root) {
    PersistentShellCommand out;
    out.program = shell;
    append_persistent_shell_arguments(out.args, shell);
    out.working_directory =
        start.cwd ? private_directory : KELTO_TRY(environment::host_home_path(context.env));
    return out;
  }

  if (!request.agent_boundary) {
    const auto sandbox = KELTO_TRY(sandbox_paths(request));
    const auto home = KELTO_TRY(environment::host_home_path(context.env));
    auto profile = macos_staged_check_profile({.sandbox_root = sandbox.root,
                                               .private_directory = private_directory,
                                               .deny_network = start.deny_network,
                                               .excluded_paths = excluded_paths,
                                               .places = command_boundary::ProtectedLocations::current(home, context.env),
                                               .node_bin = context.node_bin});
    return sandboxed(std::move(profile.plan), std::move(profile.text), shell, sandbox.cwd, context, std::nullopt);
  }

  const auto home = KELTO_TRY(environment::host_home_path(context.env));
  std::optional<fs::path> workspace;
  if (start.workspace_root) {
    workspace = canonical_form(fs::path(*start.workspace_root));
    if (!workspace) return fail(kWorkspaceInvalid);
  }
  auto places = command_boundary::ProtectedLocations::current(home, context.env);
  if (workspace) places.add_project(command_boundary::project_protection(*workspace));
  places.readable_roots = context.readable_roots;
  const fs::path private_canonical = canonical_form(private_directory).value_or(private_directory);
  fs::path working_directory = home;
  if (start.cwd) {
    working_directory = private_canonical;
  } else if (workspace) {
    working_directory = *workspace;
  } else if (*request.agent_boundary == boundary_profile::AgentBoundary::inside) {
    working_directory = private_canonical;
  }
  auto profile = boundary_profile::macos_boundary_profile_with_reach({.boundary = *request.agent_boundary,
                                                                      .workspace = workspace,
                                                                      .private_directory = private_canonical,
                                                                      .places = std::move(places),
                                                                      .reach = {},
                                                                      .home = home});
  if (managed_network) {
    const auto& address = managed_network->address;
    const bool loopback = address[0] == 127 && address[1] == 0 && address[2] == 0 && address[3] == 1;
    if (!loopback || managed_network->port == 0) return fail(kControlsUnavailable);
    profile.plan.network = platform::SandboxNetwork::managed;
    profile.plan.managed_port = managed_network->port;
    profile.text += kManagedNetworkClosing;
  }
  if (!context.helper) return fail(kHelperUnavailable);
  auto helper = KELTO_TRY(context.helper());
  return sandboxed(std::move(profile.plan), std::move(profile.text), shell, working_directory, context, helper);
}

}  // namespace kelto::shell
