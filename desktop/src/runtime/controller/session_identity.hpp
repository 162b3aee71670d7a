#pragma once

// The runtime session identifier: "kelto-" + mode word + "-" + 32 lower-case
// hex digits. The grammar belongs to the session supervisor library; this
// header is the narrow view the controller needs of it.

#include <string_view>

namespace kelto::runtime::controller {

// True exactly when `text` follows the grammar of the mode.
[[nodiscard]] bool is_valid_session_id(bool packaged, std::string_view text);

}  // namespace kelto::runtime::controller
