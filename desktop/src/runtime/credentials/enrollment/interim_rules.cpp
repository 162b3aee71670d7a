#include "runtime/credentials/enrollment/interim_rules.hpp"

#include <vector>

#include "kelto_core/utf8.hpp"
#include "runtime/credentials/enrollment/text_rules.hpp"

namespace kelto::credentials::interim {

namespace {

// The code points of a well-formed text; nothing for a malformed one.
std::optional<std::vector<char32_t>> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t at = 0; at < text.size();) {
    auto cp = utf8::decode(text, at);
    if (!cp) return std::nullopt;
    out.push_back(cp->value);
    at += cp->length;
  }
  return out;
}

bool control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool padded(const std::vector<char32_t>& text) {
  return !text.empty() && (unicode_white_space(text.front()) || unicode_white_space(text.back()));
}

}  // namespace

bool unsafe_credential_presentation(std::string_view text) noexcept {
  auto points = code_points(text);
  if (!points) return true;
  for (char32_t c : *points) {
    if (control(c) || c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
        (c >= 0x2066 && c <= 0x2069)) {
      return true;
    }
  }
  return false;
}

bool valid_reference(std::string_view text) noexcept {
  if (text.empty() || text.size() > 512) return false;
  auto points = code_points(text);
  return points && !padded(*points) && !unsafe_credential_presentation(text);
}

Status validate_owner(const CredentialOwner& owner) {
  for (const std::string* field : {&owner.profile_id, &owner.account_id, &owner.tenant_id, &owner.workspace_id}) {
    if (field->empty() || field->size() > 256) return fail("credential_owner_invalid");
    auto points = code_points(*field);
    if (!points || padded(*points)) return fail("credential_owner_invalid");
    for (char32_t c : *points) {
      if (control(c)) return fail("credential_owner_invalid");
    }
  }
  return ok();
}

}  // namespace kelto::credentials::interim
