#include "runtime/code_intelligence/sandbox.hpp"

#include <algorithm>
#include <set>

#include "runtime/code_intelligence/code_error.hpp"
#include "runtime/terminal/roots/roots.hpp"
#include "runtime/terminal/sandbox/boundary.hpp"
#include "runtime/terminal/sandbox/boundary_profile.hpp"

namespace kelto::code_intelligence::sandbox {

namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& path) { return quote_path(command_boundary::lossy_text(path.native())); }

// What the profile's system folders are on this system: the folders the
// loader, the shells and the programs' data live in.
const std::vector<fs::path>& system_folders() {
  static const std::vector<fs::path> folders = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/etc"};
  return folders;
}

// The plan wants absolute, lexically normal paths; the binds follow links
// anyway, so the resolved form names the same folder.
fs::path plan_path(const fs::path& path) {
  std::error_code ec;
  auto resolved = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : resolved;
}

}  // namespace

std::string quote_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

Result<Profile> code_tool_profile(const ProfileInputs& in, const Environment& desktop_env) {
  auto home = kelto::environment::host_home_path(desktop_env);
  if (!home) return fail(code::kSandboxUnavailable);
  const auto places = command_boundary::ProtectedLocations::current(*home, desktop_env);

  std::vector<fs::path> access = {in.cwd, in.executable_folder, in.environment_root};
  if (in.component_root) access.push_back(*in.component_root);
  std::set<std::string> literals;
  for (const auto& path : access) {
    for (fs::path at = path;; at = at.parent_path()) {
      literals.insert(quoted(at));
      if (at == at.parent_path()) break;
    }
  }
  std::string ancestor_rules;
  for (const auto& literal : literals) ancestor_rules += " (literal \"" + literal + "\")";

  boundary_profile::ProfileWriter writer(platform::SandboxRoot::empty);
  std::string text = "(version 1) (deny default) (deny network*) (allow process*) (allow sysctl-read) (allow file-read*";
  text += ancestor_rules;
  text += R"( (subpath "/usr") (subpath "/bin") (subpath "/sbin") (subpath "/System") (subpath "/Library"))";
  text += R"( (subpath "/private/etc") (subpath "/private/var/db") (subpath "/dev"))";
  text += " (subpath \"" + quoted(in.cwd) + "\") (subpath \"" + quoted(in.executable_folder) + "\")";
  if (in.component_root) text += " (subpath \"" + quoted(*in.component_root) + "\")";
  text += " (subpath \"" + quoted(in.environment_root) + "\"))";
  text += " (allow file-write* (subpath \"" + quoted(in.environment_root) + "\"))";
  text += ' ';
  writer.raw(text);

  auto& plan = writer.plan();
  plan.system_paths = system_folders();
  plan.network = platform::SandboxNetwork::none;
  writer.read_only(plan_path(in.cwd));
  writer.read_only(plan_path(in.executable_folder));
  if (in.component_root) writer.read_only(plan_path(*in.component_root));
  writer.writable(plan_path(in.environment_root));

  std::vector<boundary_profile::Exception> exceptions = {
      {in.cwd, boundary_profile::Access::read},
      {in.executable_folder, boundary_profile::Access::read},
      {in.environment_root, boundary_profile::Access::write},
  };
  if (in.component_root) exceptions.push_back({*in.component_root, boundary_profile::Access::read});
  writer.private_cap(places.private_roots, exceptions, true);
  writer.protected_cap(places);
  // Nothing but its own private folder is the server's to change, and no
  // socket of another program is its to reach.
  plan.seccomp = {.refuse_hard_links = true, .refuse_unix_sockets = true};
  auto profile = std::move(writer).finish();
  return Profile{std::move(profile.text), std::move(profile.plan)};
}

Result<Command> build_command(const environment::StartRequest& request, const environment::ChildEnvironment& child,
                              const Environment& desktop_env, const platform::SandboxRunner& runner) {
  const auto cache_root = environment::managed_code_intelligence_cache_root(desktop_env);
  auto component = KELTO_TRY(environment::managed_component_root_with_cache_root(request, cache_root));
  Command command;
  command.program = request.executable;
  command.args = request.args;
  command.working_directory = request.cwd;
  command.environment = environment::configure_child_environment(request, child);
  if (!request.sandbox) return command;

  auto profile = KELTO_TRY(code_tool_profile(
      ProfileInputs{.cwd = request.cwd,
                    .executable_folder = fs::path(request.executable).parent_path(),
                    .environment_root = child.root,
                    .component_root = component},
      desktop_env));
  profile.plan.working_directory = plan_path(request.cwd);
  profile.plan.environment = command.environment;
  auto launch = runner.prepare(profile.plan);
  if (!launch) return fail(code::kSandboxUnavailable);
  if (launch->prefix.empty()) return fail(code::kSandboxUnavailable);
  command.program = launch->prefix.front();
  command.args.assign(launch->prefix.begin() + 1, launch->prefix.end());
  command.args.push_back(request.executable);
  command.args.insert(command.args.end(), request.args.begin(), request.args.end());
  command.environment = std::move(launch->environment);
  command.child_fds = std::move(launch->child_fds);
  command.profile = std::move(profile.text);
  command.plan = std::move(profile.plan);
  return command;
}

}  // namespace kelto::code_intelligence::sandbox
