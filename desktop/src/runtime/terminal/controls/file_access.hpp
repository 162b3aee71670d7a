#pragma once

// Per-path access rules (closed, read-only, writable) bound to the files
// they name. With the command's own folder, the runtime's readable roots
// and the always-readable places, the rule paths are all a command may
// read; it may write only in its own folder, to /dev/null and under
// writable rules.

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "kelto_core/result.hpp"
#include "runtime/channel/families/local_tools/terminal_records.hpp"
#include "runtime/terminal/controls/read_binding.hpp"

namespace kelto::command_controls {

using runtime_control::FileAccessControls;
using runtime_control::PathAccess;

inline constexpr std::size_t kMaxFileAccessRules = 64;

struct ResolvedRule {
  std::filesystem::path path;  // canonical
  PathAccess access{};

  friend bool operator==(const ResolvedRule&, const ResolvedRule&) = default;
};

struct AccessBinding {
  // The rule paths resolved as read roots, nothing denied.
  ReadBinding read_binding;
  // One per canonical path, sorted by components; rules meeting at one path
  // keep the lowest access.
  std::vector<ResolvedRule> resolved_rules;

  friend bool operator==(const AccessBinding&, const AccessBinding&) = default;
};

// At most 64 rules with well-formed, distinct paths; "terminal_request_invalid".
[[nodiscard]] Status validate_file_access(const FileAccessControls& rules);

// Resolves, pins and scans the rule trees: a link inside a tree may not
// lead to where more access is granted than the tree's own rule gives.
[[nodiscard]] Result<AccessBinding> attest_file_access(const FileAccessControls& rules);

// `base` (or an empty binding) with the access binding's pins added; a pin
// of the same path must be identical.
[[nodiscard]] Result<ReadBinding> extend_read_pins(const std::optional<AccessBinding>& binding,
                                                   const std::optional<ReadBinding>& base);

// Appends the rules' text and narrows the plan to them.
[[nodiscard]] Status restrict_file_access(const std::optional<AccessBinding>& binding,
                                          boundary_profile::ProfileWriter& writer,
                                          const std::filesystem::path& session_root,
                                          const std::vector<std::filesystem::path>& runtime_readable_roots);

}  // namespace kelto::command_controls
