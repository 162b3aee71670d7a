#pragma once

// Byte-level rules on plain text that several readers share: ASCII letter
// case (environment variable names are compared in ASCII upper case) and
// control bytes (identifiers and paths must carry none).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelto::text {

[[nodiscard]] constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] constexpr char ascii_upper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Only "a" to "z" change; every other byte stays as it is.
[[nodiscard]] inline std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// Whether `text` begins with `prefix`, letters compared in either case.
[[nodiscard]] constexpr bool starts_with_ignoring_ascii_case(std::string_view text,
                                                             std::string_view prefix) noexcept {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_upper(text[i]) != ascii_upper(prefix[i])) return false;
  }
  return true;
}

// A byte below 0x20, or 0x7F.
[[nodiscard]] constexpr bool control_byte(char c) noexcept {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

// No control byte anywhere.
[[nodiscard]] constexpr bool printable(std::string_view text) noexcept {
  for (char c : text) {
    if (control_byte(c)) return false;
  }
  return true;
}

// A control character of U+0000-U+001F or U+007F-U+009F; the latter are
// found as their two-byte UTF-8 forms.
[[nodiscard]] constexpr bool has_control_character(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (control_byte(text[i])) return true;
    if (static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// 1 to `max_size` bytes, none of them a control byte.
[[nodiscard]] constexpr bool printable_identifier(std::string_view text, std::size_t max_size = 256) noexcept {
  return !text.empty() && text.size() <= max_size && printable(text);
}

// Exactly `length` characters, each 0-9 or a-f: the text form of digests,
// keys and identifiers drawn from random bytes.
[[nodiscard]] constexpr bool lower_hex(std::string_view text, std::size_t length) noexcept {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A number read the way key names spell function keys ("F05", "F+5"): an
// optional "+", then decimal digits, leading zeros allowed, the value at
// most 255. Anything else, a sign alone included, is no number.
[[nodiscard]] constexpr std::optional<unsigned> unsigned_8bit_decimal(std::string_view digits) noexcept {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return value;
}

}  // namespace kelto::text
