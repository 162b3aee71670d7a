#pragma once

// The JavaScript string literal form of the desktop's release settings: how
// the renderer bootstrap hands values to the page and how the runtime status
// record writes its values.

#include <optional>
#include <string>
#include <string_view>

namespace kelto::desktop_release {

// null for an absent value, or one that is empty once white space is removed
// from both ends; otherwise the trimmed text as a double-quoted literal: the
// backslash and the double quote escaped, NUL, tab, carriage return and line
// feed as \0 \t \r \n, and every other control character, invisible
// character and combining mark as \u{hex}. Text that is not valid UTF-8 is
// null as well.
[[nodiscard]] std::string js_string_literal_or_null(std::optional<std::string_view> value);

}  // namespace kelto::desktop_release
