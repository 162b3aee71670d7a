#pragma once

// The start-up hooks that process entry calls before anything else exists
// (no window, thread or runtime state): when one claims the process, entry
// exits at once with the returned code.

#include <optional>

namespace kelto::kelto_desktop {

// The managed-lifetime supervisor mode: claims the process exactly when
// argv[1] is "--private-managed-runtime-supervisor".
[[nodiscard]] std::optional<int> run_managed_lifetime_entry_if_requested(int argc, char** argv);

}  // namespace kelto::kelto_desktop
