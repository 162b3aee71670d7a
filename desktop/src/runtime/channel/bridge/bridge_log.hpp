#pragma once

// The bridge's diagnostic lines. They carry reason codes and fixed texts
// only: no token, request or key ever reaches them.

#include <string_view>

namespace kelto::runtime_control::bridge_log {

inline constexpr std::string_view kTarget = "kelto_desktop::runtime::control::bridge";

// One line "WARN <target>: <text>" on standard error, written whole.
void warn(std::string_view target, std::string_view text);

}  // namespace kelto::runtime_control::bridge_log
