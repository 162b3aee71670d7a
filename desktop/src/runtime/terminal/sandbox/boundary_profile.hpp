#pragma once

// Sandbox profile text for agent commands, and beside it the plan the kernel
// sandbox enforces. Both come out of one writer: every rule group appends
// its text and, in the same step, what it means for the plan, so the two
// cannot drift. The text is data (one line, each form followed by one
// space, a later rule winning over an earlier one); the plan is what runs.
//
// The boundary profile allows everything by default and then takes away:
// changes to git hooks, writes outside the command's own places, writes
// through project entries that lead elsewhere, the person's hidden and
// protected home entries, ".env" files and daemon sockets, the desktop's
// private data, and daemon services and Unix sockets.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"
#include "kelto_platform/sandbox_plan.hpp"
#include "runtime/channel/families/local_tools/command_attestation/command_attestation.hpp"
#include "runtime/terminal/sandbox/boundary.hpp"
#include "runtime/terminal/sandbox/writable_root_scan.hpp"

namespace kelto::boundary_profile {

// The boundary a start request asks for ("secrets" for the toolchain capture).
using AgentBoundary = runtime_control::command_attestation::AgentBoundary;

// The only services a command may look up: name resolution and user and
// group lookups.
inline constexpr std::string_view kNameLookupServices[] = {"com.apple.dnssd.service",
                                                           "com.apple.system.opendirectoryd.libinfo",
                                                           "com.apple.system.opendirectoryd.membership"};

// A profile longer than this is refused whole, never cut.
inline constexpr std::size_t kProfileTextLimit = 245'760;

// "terminal_command_controls_unavailable" above the limit.
[[nodiscard]] Status within_profile_limit(std::string_view text);

// A path as a regular expression matching exactly its text.
[[nodiscard]] std::string regex_escape(const std::filesystem::path& path);

[[nodiscard]] std::string path_selectors(const std::vector<std::filesystem::path>& paths);
[[nodiscard]] std::string macos_create_deny(const std::vector<std::filesystem::path>& paths);
[[nodiscard]] std::string macos_daemon_cap(bool deny_all_lookups);
[[nodiscard]] std::vector<std::filesystem::path> macos_parent_pins(const command_boundary::ProtectedLocations& places);
[[nodiscard]] std::string macos_private_cap(const std::vector<std::filesystem::path>& roots,
                                            const std::vector<std::filesystem::path>& exceptions,
                                            bool traversable_ancestors);
[[nodiscard]] std::string macos_protected_cap(const command_boundary::ProtectedLocations& places);
// The protected rules of this person's home, for the code-intelligence
// sandbox; "terminal_home_unavailable" without a home folder.
[[nodiscard]] Result<std::string> macos_code_tool_protected_rules(const Environment& env);

struct SandboxProfile {
  std::string text;
  platform::SandboxPlan plan;
};

// How a path a rule leaves reachable is reached in the plan.
enum class Access : std::uint8_t { write, read };

struct Exception {
  std::filesystem::path path;
  Access access = Access::write;
};

// The one writer behind every profile of this module and its users.
class ProfileWriter {
 public:
  // Seccomp refusals start off: only the rules that carry them turn them on.
  explicit ProfileWriter(platform::SandboxRoot root) {
    profile_.plan.root = root;
    profile_.plan.seccomp = {.refuse_hard_links = false, .refuse_unix_sockets = false};
  }
  // Goes on from a finished profile: the command's controls are added after
  // its boundary.
  explicit ProfileWriter(SandboxProfile profile) : profile_(std::move(profile)) {}

  void raw(std::string_view text) { profile_.text += text; }
  void daemon_cap(bool deny_all_lookups);
  void create_deny(const std::vector<std::filesystem::path>& paths);
  void private_cap(const std::vector<std::filesystem::path>& roots, const std::vector<Exception>& exceptions,
                   bool traversable_ancestors);
  void protected_cap(const command_boundary::ProtectedLocations& places);
  void hazard_rules(const writable_root_scan::ScanOutcome& outcome);
  void deny_file_link();
  // Git hooks of any repository cannot be created or changed, except the
  // ".sample" files; the hook folders found at launch become read-only.
  void git_hook_protection();
  // What the name-pattern rules meet at launch (see find_pattern_entries);
  // without it they stay text only.
  void launch_entries(writable_root_scan::PatternEntries entries) { entries_ = std::move(entries); }
  void write_fence(const std::optional<std::filesystem::path>& workspace,
                   const std::vector<std::filesystem::path>& reach, const std::filesystem::path& private_directory);

  // Plan entries a rule's text carries no form for (the starting root's
  // binds, the network namespace).
  platform::SandboxPlan& plan() { return profile_.plan; }
  void writable(const std::filesystem::path& path);
  void read_only(const std::filesystem::path& path);
  void hidden(const std::filesystem::path& path);
  void pinned(const std::filesystem::path& path);

  [[nodiscard]] SandboxProfile finish() &&;
  [[nodiscard]] const std::string& text() const { return profile_.text; }

 private:
  SandboxProfile profile_;
  writable_root_scan::PatternEntries entries_;
};

struct BoundaryInputs {
  AgentBoundary boundary = AgentBoundary::inside;
  // Canonical project folder, when the shell has one.
  std::optional<std::filesystem::path> workspace;
  // Canonical private folder of the command.
  std::filesystem::path private_directory;
  // Already adjusted by the caller (project paths, readable roots).
  command_boundary::ProtectedLocations places;
  // Extra writable paths granted to the command.
  std::vector<std::filesystem::path> reach;
  // The person's home folder, searched with the workspace and the reach
  // for the entries the name-pattern rules cover.
  std::optional<std::filesystem::path> home;
};

// The whole boundary profile of an agent shell and its plan. Scanning the
// workspace ("inside") records the outcome under the private folder for the
// launching shell.
[[nodiscard]] SandboxProfile macos_boundary_profile_with_reach(const BoundaryInputs& inputs);

}  // namespace kelto::boundary_profile
