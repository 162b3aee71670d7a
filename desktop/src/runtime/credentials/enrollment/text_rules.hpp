#pragma once

// White space as people see it (the Unicode White_Space property), for the
// rules that refuse blank or padded texts before they reach a window.

#include <string_view>

namespace kelto::credentials {

[[nodiscard]] bool unicode_white_space(char32_t c) noexcept;
// Empty, or only white space; a malformed text is not blank.
[[nodiscard]] bool blank_text(std::string_view text) noexcept;

}  // namespace kelto::credentials
