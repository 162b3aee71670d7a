#pragma once

// The terminal helper's source text and property list template, and the
// development bundle identifier, carried in the desktop (generated at build
// time from terminal-helper/, so the desktop builds exactly what the tree
// holds).

#include <string_view>

namespace kelto::terminal_helper::embedded {

[[nodiscard]] std::string_view helper_source();
[[nodiscard]] std::string_view property_list_template();
[[nodiscard]] std::string_view development_identifier();

}  // namespace kelto::terminal_helper::embedded
