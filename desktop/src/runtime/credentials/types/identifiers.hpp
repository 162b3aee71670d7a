#pragma once

// Identifiers and the text rules that every credential module applies before
// a text reaches a key, a dialog, the web user interface or the runtime.
//
// Reason codes: "credential_entropy_unavailable", "credential_consent_unavailable".

#include <cstddef>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"

namespace kelto::credentials {

inline constexpr std::size_t kMaxReferenceBytes = 512;
inline constexpr std::size_t kIdLength = 64;

// 32 bytes from one entropy call as 64 lower-case hex digits. Nothing is
// retried and no weaker source stands in.
[[nodiscard]] Result<std::string> fresh_id();
[[nodiscard]] Result<std::string> fresh_id(const EntropySource& entropy);

// Exactly 64 characters of 0-9 and a-f (upper-case digits refused).
[[nodiscard]] bool lower_hex_id(std::string_view text) noexcept;

// A code point of Unicode's White_Space property.
[[nodiscard]] bool unicode_white_space(char32_t c) noexcept;

// Whether the first or the last character is white space; malformed UTF-8
// counts as padded, so it can never pass a rule that refuses padding.
[[nodiscard]] bool padded_with_white_space(std::string_view text) noexcept;

// True when the text holds a control character (U+0000-U+001F,
// U+007F-U+009F) or a bidirectional formatting character (U+061C,
// U+200E-U+200F, U+202A-U+202E, U+2066-U+2069), or is not well-formed UTF-8:
// such text could hide or reorder what a person reads.
[[nodiscard]] bool unsafe_credential_presentation(std::string_view text) noexcept;

// 1 to 512 bytes, not padded with white space and presentation-safe: the
// rule for opaque references (profiles, flows, services, runs).
[[nodiscard]] bool valid_reference(std::string_view text) noexcept;

// The consent version new login records carry: the product manifest's
// `legal`.`privacy_version`, read under the reference rule.
[[nodiscard]] Result<std::string> current_consent_version();
// The same rule over a given manifest text.
[[nodiscard]] Result<std::string> consent_version_from(std::string_view manifest);

// The product manifest compiled into the application.
[[nodiscard]] std::string_view product_manifest() noexcept;

}  // namespace kelto::credentials
