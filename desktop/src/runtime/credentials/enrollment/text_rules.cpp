#include "runtime/credentials/enrollment/text_rules.hpp"

#include "kelto_core/utf8.hpp"

namespace kelto::credentials {

bool unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool blank_text(std::string_view text) noexcept {
  for (std::size_t at = 0; at < text.size();) {
    auto cp = utf8::decode(text, at);
    if (!cp || !unicode_white_space(cp->value)) return false;
    at += cp->length;
  }
  return true;
}

}  // namespace kelto::credentials
