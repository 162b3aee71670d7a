#pragma once

// The start-up receipt of a development launch's owner. Nothing is recorded
// in this build; both always succeed.

#include "kelto_core/result.hpp"

namespace kelto::source_launch_owner {

[[nodiscard]] inline Status record_source_startup() { return ok(); }
[[nodiscard]] inline Status record_source_startup_failure() { return ok(); }

}  // namespace kelto::source_launch_owner
