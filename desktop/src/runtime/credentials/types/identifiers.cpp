#include "runtime/credentials/types/identifiers.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "kelto_core/json.hpp"
#include "kelto_core/utf8.hpp"

namespace kelto::credentials {

namespace {

bool control_character(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool bidirectional_format(char32_t c) noexcept {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

Result<std::string> fresh_id() { return fresh_id(system_entropy()); }

Result<std::string> fresh_id(const EntropySource& entropy) {
  std::array<std::uint8_t, kIdLength / 2> bytes{};
  if (!entropy || !entropy(std::span<std::uint8_t>(bytes))) {
    secure_wipe(bytes.data(), bytes.size());
    return fail("credential_entropy_unavailable");
  }
  auto id = to_hex(bytes);
  secure_wipe(bytes.data(), bytes.size());
  return id;
}

bool lower_hex_id(std::string_view text) noexcept {
  if (text.size() != kIdLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool padded_with_white_space(std::string_view text) noexcept {
  std::optional<char32_t> first;
  char32_t last = 0;
  for (std::size_t at = 0; at < text.size();) {
    auto cp = utf8::decode(text, at);
    if (!cp) return true;
    if (!first) first = cp->value;
    last = cp->value;
    at += cp->length;
  }
  return first && (unicode_white_space(*first) || unicode_white_space(last));
}

bool unsafe_credential_presentation(std::string_view text) noexcept {
  for (std::size_t at = 0; at < text.size();) {
    auto cp = utf8::decode(text, at);
    if (!cp) return true;
    if (control_character(cp->value) || bidirectional_format(cp->value)) return true;
    at += cp->length;
  }
  return false;
}

bool valid_reference(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxReferenceBytes) return false;
  if (padded_with_white_space(text)) return false;
  return !unsafe_credential_presentation(text);
}

Result<std::string> consent_version_from(std::string_view manifest) {
  auto parsed = json::parse(manifest);
  if (!parsed) return fail("credential_consent_unavailable");
  const json::Value* legal = parsed->find("legal");
  const json::Value* version = legal ? legal->find("privacy_version") : nullptr;
  if (version == nullptr || !version->is_string() || !valid_reference(version->as_string())) {
    return fail("credential_consent_unavailable");
  }
  return version->as_string();
}

Result<std::string> current_consent_version() { return consent_version_from(product_manifest()); }

}  // namespace kelto::credentials
