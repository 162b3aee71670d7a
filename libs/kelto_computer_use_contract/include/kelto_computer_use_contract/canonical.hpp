#pragma once

// The byte form every holder of a computer-use value derives its digest
// from, and the one test every identifier and free-text field of the
// contract passes. Whoever issues policy verdicts computes the same bytes,
// so the form is part of the contract and must not drift.

#include <cstddef>
#include <string>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"

namespace kelto::computer_use {

inline constexpr std::string_view kContractVersion = "kelto_computer_use_v4";

// Compact JSON with object keys sorted by their UTF-8 bytes, text outside
// ASCII kept raw, only the escapes JSON requires. A key held twice in one
// object is an inconsistency the contract's own values never have:
// "computer_request_invalid".
[[nodiscard]] Result<std::string> canonical_json_bytes(const json::Value& value);

// Lower-case hexadecimal, two characters per byte.
[[nodiscard]] std::string hex_digest(std::string_view bytes);

// The lower-case hex SHA-256 of the canonical bytes of `value`.
[[nodiscard]] Result<std::string> canonical_digest(const json::Value& value);

// True when the text is REFUSED: empty, surrounded by Unicode white space,
// longer than `limit` bytes, or holding a control character (U+0000-U+001F,
// U+007F-U+009F) anywhere.
[[nodiscard]] bool validate_bounded_printable(std::string_view text, std::size_t limit) noexcept;

// Whether the code point is in Unicode's White_Space set.
[[nodiscard]] bool is_unicode_white_space(std::uint32_t code_point) noexcept;

// Text typed or set into a field: at most 64 KiB and no NUL byte; the empty
// text passes. True when admitted.
[[nodiscard]] bool validate_text(std::string_view text) noexcept;

}  // namespace kelto::computer_use
