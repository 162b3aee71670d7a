#pragma once

// The profile of a staged check: a shell with a sandbox root but no agent
// boundary. It starts from nothing and grants only what a check needs:
// running processes, reading the system's folders, reading and writing the
// sandbox root and the shell's private folder, the packaged Node runtime,
// name resolution and, unless refused, the network. Text and plan come from
// the same writer as the boundary profile.

#include <filesystem>
#include <optional>
#include <vector>

#include "runtime/terminal/sandbox/boundary.hpp"
#include "runtime/terminal/sandbox/boundary_profile.hpp"

namespace kelto::shell {

struct StagedCheckInputs {
  // Canonical.
  std::filesystem::path sandbox_root;
  std::filesystem::path private_directory;
  bool deny_network = false;
  // Validated: sorted canonical paths inside the root.
  std::vector<std::filesystem::path> excluded_paths;
  command_boundary::ProtectedLocations places;
  // The packaged Node runtime's bin folder, when one is admitted.
  std::optional<std::filesystem::path> node_bin;
};

// The system folders a staged check reads, in the plan's root built from
// nothing: the counterparts of the folders its text names.
[[nodiscard]] std::vector<std::filesystem::path> staged_check_system_paths();

[[nodiscard]] boundary_profile::SandboxProfile macos_staged_check_profile(const StagedCheckInputs& inputs);

}  // namespace kelto::shell
