#pragma once

// The runtime session identifier: "kelto-" + mode word + "-" + 32 lower-case
// hex digits. The grammar and the generator belong to the session supervisor
// library; this header is the narrow view the controller needs of it.

#include <string>
#include <string_view>

#include "kelto_core/result.hpp"

namespace kelto::runtime::controller {

// True exactly when `text` follows the grammar of the mode.
[[nodiscard]] bool is_valid_session_id(bool packaged, std::string_view text);

// A fresh identifier for the mode, drawn from the OS entropy source; fails
// with "runtime_control_entropy_unavailable" when that source fails.
[[nodiscard]] Result<std::string> fresh_session_id(bool packaged);

}  // namespace kelto::runtime::controller
