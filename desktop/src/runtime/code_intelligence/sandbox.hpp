#pragma once

// The command line a language server is started with. Without a sandbox it
// is the server itself; with one, the server runs behind the kernel sandbox
// of a deny-by-default profile: it reads only the system folders, its
// workspace, its own program folder and component, and its private folder,
// and writes only into its private folder, with no network. The profile
// text is built exactly and kept beside the plan the sandbox enforces.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/unique_fd.hpp"
#include "kelto_platform/sandbox_plan.hpp"
#include "kelto_platform/sandbox_runner.hpp"
#include "runtime/code_intelligence/environment.hpp"

namespace kelto::code_intelligence::sandbox {

struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path working_directory;
  Environment environment;
  // Descriptors the child holds at the given numbers (the sandbox's seccomp
  // program).
  std::vector<std::pair<int, UniqueFd>> child_fds;
  // Sandboxed only: the profile text and the plan made from the same rules.
  std::string profile;
  platform::SandboxPlan plan;
};

// The deny-by-default profile and its plan, for a request whose access paths
// are the given ones. "code_intelligence_sandbox_unavailable" without a home
// folder.
struct ProfileInputs {
  std::filesystem::path cwd;
  std::filesystem::path executable_folder;
  std::filesystem::path environment_root;
  std::optional<std::filesystem::path> component_root;
};
struct Profile {
  std::string text;
  platform::SandboxPlan plan;
};
[[nodiscard]] Result<Profile> code_tool_profile(const ProfileInputs& inputs, const Environment& desktop_env);

// The command for a validated request: the server itself, or the sandbox's
// prefix in front of it. The command's environment is the server's fixed
// one (configure_child_environment).
[[nodiscard]] Result<Command> build_command(const environment::StartRequest& request,
                                            const environment::ChildEnvironment& child,
                                            const Environment& desktop_env, const platform::SandboxRunner& runner);

// A backslash doubled, then a double quote escaped.
[[nodiscard]] std::string quote_path(std::string_view text);

}  // namespace kelto::code_intelligence::sandbox
