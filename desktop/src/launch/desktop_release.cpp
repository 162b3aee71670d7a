#include "launch/desktop_release.hpp"

#include <cstdint>

#include "kelto_core/env.hpp"

namespace kelto::desktop_release {

namespace {

// Decodes one UTF-8 code point at `i` (the text is valid UTF-8).
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<std::uint8_t>(s[i]);
  std::size_t length = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
  std::uint32_t cp = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < length && i + k < s.size(); ++k) {
    cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
  }
  i += length;
  return cp;
}

bool printable(std::uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || (cp >= 0x200B && cp <= 0x200F)) return false;
  return true;
}

}  // namespace

std::string js_string_literal_or_null(std::optional<std::string_view> value) {
  if (!value) return "null";
  auto trimmed = trim_unicode_whitespace(*value);
  if (!trimmed || trimmed->empty()) return "null";
  std::string out = "\"";
  const std::string& s = *trimmed;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    std::uint32_t cp = next_code_point(s, i);
    switch (cp) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (printable(cp)) {
      out.append(s, start, i - start);
    } else {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", cp);
      out += buffer;
    }
  }
  out += '"';
  return out;
}

}  // namespace kelto::desktop_release
