#pragma once

// Text helpers of the desktop's release settings that the launch files use.

#include <optional>
#include <string>
#include <string_view>

namespace kelto::desktop_release {

// The value trimmed; absent or empty gives the bare word null, anything else
// a double-quoted literal (backslash and quote escaped, \t \r \n \0, other
// non-printable characters as \u{hex}).
[[nodiscard]] std::string js_string_literal_or_null(std::optional<std::string_view> value);

}  // namespace kelto::desktop_release
