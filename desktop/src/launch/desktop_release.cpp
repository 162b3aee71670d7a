#include "launch/desktop_release.hpp"

#include <cstdint>
#include <cstdio>

#include "kelto_core/env.hpp"
#include "kelto_core/utf8.hpp"

namespace kelto::desktop_release {

namespace {

struct Range {
  std::uint32_t first;
  std::uint32_t last;
};

// Combining marks (grapheme extenders) of the common scripts: on their own
// they would attach to the quote before them.
constexpr Range kCombining[] = {
    {0x0300, 0x036f}, {0x0483, 0x0489}, {0x0591, 0x05bd}, {0x05bf, 0x05bf}, {0x05c1, 0x05c2},
    {0x05c4, 0x05c5}, {0x05c7, 0x05c7}, {0x0610, 0x061a}, {0x064b, 0x065f}, {0x0670, 0x0670},
    {0x06d6, 0x06dc}, {0x06df, 0x06e4}, {0x06e7, 0x06e8}, {0x06ea, 0x06ed}, {0x0711, 0x0711},
    {0x0730, 0x074a}, {0x07a6, 0x07b0}, {0x07eb, 0x07f3}, {0x0816, 0x082d}, {0x0859, 0x085b},
    {0x08d3, 0x08ff}, {0x0900, 0x0902}, {0x093a, 0x093a}, {0x093c, 0x093c}, {0x0941, 0x0948},
    {0x094d, 0x094d}, {0x0951, 0x0957}, {0x0962, 0x0963}, {0x0e31, 0x0e31}, {0x0e34, 0x0e3a},
    {0x0e47, 0x0e4e}, {0x1ab0, 0x1aff}, {0x1dc0, 0x1dff}, {0x200c, 0x200c}, {0x20d0, 0x20f0},
    {0x2cef, 0x2cf1}, {0x2de0, 0x2dff}, {0x302a, 0x302f}, {0x3099, 0x309a}, {0xa66f, 0xa67d},
    {0xfe00, 0xfe0f}, {0xfe20, 0xfe2f}, {0x1f3fb, 0x1f3ff}, {0xe0020, 0xe007f}, {0xe0100, 0xe01ef},
};

// Characters that print nothing visible: controls, format characters,
// separators other than the space, non-characters and private use.
constexpr Range kNonPrintable[] = {
    {0x0000, 0x001f}, {0x007f, 0x00a0}, {0x00ad, 0x00ad}, {0x061c, 0x061c}, {0x180e, 0x180e},
    {0x2000, 0x200f}, {0x2028, 0x202f}, {0x205f, 0x206f}, {0x3000, 0x3000}, {0xd800, 0xdfff},
    {0xe000, 0xf8ff}, {0xfeff, 0xfeff}, {0xfff0, 0xfffb}, {0xfffe, 0xffff}, {0x1fffe, 0x1ffff},
    {0xf0000, 0x10ffff},
};

template <std::size_t N>
bool in(std::uint32_t cp, const Range (&ranges)[N]) {
  for (const auto& r : ranges) {
    if (cp >= r.first && cp <= r.last) return true;
  }
  return false;
}

}  // namespace

std::string js_string_literal_or_null(std::optional<std::string_view> value) {
  if (!value) return "null";
  auto trimmed = trim_unicode_whitespace(*value);
  if (!trimmed || trimmed->empty()) return "null";
  std::string out = "\"";
  const std::string& text = *trimmed;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    // The trim refused invalid UTF-8, so every sequence decodes.
    auto decoded = utf8::decode(text, i);
    if (!decoded) return "null";
    std::uint32_t cp = decoded->value;
    i += decoded->length;
    switch (cp) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    if (in(cp, kCombining) || in(cp, kNonPrintable)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u{%x}", cp);
      out += hex;
    } else {
      out.append(text, start, i - start);
    }
  }
  out += "\"";
  return out;
}

}  // namespace kelto::desktop_release
