#include "runtime/credentials/enrollment/text_rules.hpp"

#include "kelto_core/utf8.hpp"
#include "runtime/credentials/types/identifiers.hpp"

namespace kelto::credentials {

bool blank_text(std::string_view text) noexcept {
  for (std::size_t at = 0; at < text.size();) {
    auto cp = utf8::decode(text, at);
    if (!cp || !unicode_white_space(cp->value)) return false;
    at += cp->length;
  }
  return true;
}

}  // namespace kelto::credentials
