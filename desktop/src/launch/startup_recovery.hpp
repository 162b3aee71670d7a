#pragma once

// The gate in front of a retry of a failed packaged start.

#include <optional>
#include <string_view>

#include "kelto_core/result.hpp"

namespace kelto::startup_recovery {

// The current session must be the one the page expects, and the status
// record must say that this very session failed. Fails with
// "packaged_startup_retry_owner_changed" (no current session, an empty or
// another expected one) or "packaged_startup_retry_unavailable" (no record,
// not JSON, another session's, or not in stage "failed").
[[nodiscard]] Status require_failed_attempt(std::optional<std::string_view> current_session_id,
                                            std::string_view expected_session_id,
                                            std::optional<std::string_view> record);

}  // namespace kelto::startup_recovery
