#include "kelto_computer_use_contract/canonical.hpp"

#include <array>
#include <cstdint>

#include "kelto_core/sha256.hpp"
#include "kelto_core/utf8.hpp"

namespace kelto::computer_use {

Result<std::string> canonical_json_bytes(const json::Value& value) {
  // The shared sorted writer with nothing escaped beyond what JSON requires
  // is this form byte for byte; a repeated key is the one way it can fail.
  auto written = json::write_sorted(
      value, json::SortedWriteOptions{.escape_from = 0x110000, .allow_fractional = true,
                                      .refuse_duplicates = true});
  if (!written) return fail("computer_request_invalid");
  return std::move(*written);
}

std::string hex_digest(std::string_view bytes) {
  static constexpr std::string_view digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0F]);
  }
  return out;
}

Result<std::string> canonical_digest(const json::Value& value) {
  auto bytes = KELTO_TRY(canonical_json_bytes(value));
  auto digest = sha256_hex(bytes);
  if (!digest) return fail("computer_request_invalid");
  return std::move(*digest);
}

bool is_unicode_white_space(std::uint32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool validate_bounded_printable(std::string_view text, std::size_t limit) noexcept {
  if (text.empty()) return true;
  // Decode once; text that is not UTF-8 cannot be printable.
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  bool control = false;
  for (std::size_t i = 0; i < text.size();) {
    auto cp = utf8::decode(text, i);
    if (!cp) return true;
    if (i == 0) first = cp->value;
    last = cp->value;
    if (cp->value < 0x20 || (cp->value >= 0x7F && cp->value <= 0x9F)) control = true;
    i += cp->length;
  }
  if (is_unicode_white_space(first) || is_unicode_white_space(last)) return true;
  if (text.size() > limit) return true;
  return control;
}

bool validate_text(std::string_view text) noexcept {
  return text.size() <= 65536 && text.find('\0') == std::string_view::npos;
}

}  // namespace kelto::computer_use
