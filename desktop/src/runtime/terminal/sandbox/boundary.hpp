#pragma once

// The places on this machine an agent command must not see, change, rename
// or connect to, as plain path lists, and the one quoting rule for paths
// inside profile text. The lists come from a small policy compiled into the
// desktop, the home folder, the desktop's own data locations and the
// environment; no profile text is written here.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"

namespace kelto::command_boundary {

struct CommandBoundaryPolicy {
  std::uint32_t schema_version = 0;
  std::string ordinary_profile;
  std::string secrets_profile;
  // Home entries commands may neither read nor write.
  std::vector<std::string> home_hidden;
  // Home entries given the same rule as the hidden ones.
  std::vector<std::string> home_write_protected;
  // Folders whose skill subfolders are protected; they may not be removed.
  std::vector<std::string> skill_parent_folders;
  std::string environment_glob;
};

// The policy as shipped: pretty-printed JSON with a trailing newline.
extern const std::string_view kBuiltInPolicyText;

// Strict reading (all seven keys, no unknown or repeated key); any
// schema version is read, the caller holds it to 1.
[[nodiscard]] Result<CommandBoundaryPolicy> parse_command_boundary_policy(std::string_view text);

// The built-in policy, parsed on first use; the process stops when the
// shipped text does not read, which a test rules out.
[[nodiscard]] const CommandBoundaryPolicy& command_boundary_policy();

struct ProjectProtection {
  std::vector<std::filesystem::path> protected_paths;
  std::vector<std::filesystem::path> pinned_paths;
};

struct ProtectedLocations {
  // Folders inside home above a hidden or write-protected entry, home
  // included; sorted, no duplicates.
  std::vector<std::filesystem::path> parent_pins;
  std::vector<std::filesystem::path> hidden;
  // Callers append the project's protected paths.
  std::vector<std::filesystem::path> write_protected;
  // The desktop's own data locations, canonical, sorted, no duplicates.
  std::vector<std::filesystem::path> private_roots;
  // Empty here; callers fill it with the runtime's readable roots.
  std::vector<std::filesystem::path> readable_roots;
  // Callers append the project's pinned paths.
  std::vector<std::filesystem::path> pinned_folders;
  // Unix socket places of container engines, the SSH agent and the like.
  std::vector<std::filesystem::path> daemon_sockets;

  // The entries of `write_protected` that came from a project. The profile
  // text denies reading them like the home entries; the kernel sandbox only
  // makes them read-only, so git can still read a repository's own config.
  std::vector<std::filesystem::path> project_write_protected;

  // A fresh value for this home folder and environment; cannot fail.
  [[nodiscard]] static ProtectedLocations current(const std::filesystem::path& home, const Environment& env);

  // Appends a project's protected paths to `write_protected` and its pinned
  // paths to `pinned_folders`.
  void add_project(const ProjectProtection& project);
};


// The git internals and skill folders commands inside the workspace must
// not change; whatever cannot be read is left out.
[[nodiscard]] ProjectProtection project_protection(const std::filesystem::path& workspace);

// The folder a ".git" pointer file names: the first line's text after
// "gitdir:", trimmed; nothing when the first line has another form.
[[nodiscard]] std::optional<std::string> gitdir_pointer(std::string_view file_text);

// Each path canonical where it can be, then sorted component-wise without
// adjacent duplicates.
[[nodiscard]] std::vector<std::filesystem::path> canonical_sorted(std::vector<std::filesystem::path> paths);

// A path's bytes as text (each invalid UTF-8 sequence one U+FFFD), every
// backslash doubled, then every double quote escaped: safe inside a
// profile's string literal.
[[nodiscard]] std::string quote(const std::filesystem::path& path);
[[nodiscard]] std::string lossy_text(std::string_view bytes);

}  // namespace kelto::command_boundary
