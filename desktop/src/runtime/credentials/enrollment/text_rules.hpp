#pragma once

// Blank texts, as people see them, for the rules that refuse them before
// they reach a window.

#include <string_view>

namespace kelto::credentials {

// Empty, or only Unicode White_Space; a malformed text is not blank.
[[nodiscard]] bool blank_text(std::string_view text) noexcept;

}  // namespace kelto::credentials
