#pragma once

// The one reader of the secret store's raw answers: status line, headers,
// body framing and the status table. Every answer type goes through it; only
// what is read from a 200 body differs, and that is the caller's reader.
//
// Every malformed answer is "credential_vault_response_invalid": fewer than
// 4 bytes, no blank line within the first 16,384 bytes, a head that is not
// UTF-8, a status line that is not "HTTP/1.0" or "HTTP/1.1" and a decimal
// status, any "transfer-encoding" line, a body over 524,288 bytes, a header
// line without a colon, a content length that is not a number, given twice
// or not the body's length, and a 200 body that is not one JSON value or that
// the reader refuses.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"

namespace kelto::credentials::vault {

inline constexpr std::size_t kMaxBodyBytes = 524288;
inline constexpr std::size_t kMaxHeadBytes = 16384;
inline constexpr std::size_t kMaxAnswerBytes = kMaxBodyBytes + kMaxHeadBytes;

// What a 404 means to the caller.
enum class NotFound : std::uint8_t { absent, error };

// Reads the parsed 200 body; its failure makes the answer invalid. The value
// is wiped after the reader returns.
using AnswerReader = std::function<Status(json::Value&)>;

// true: status 200, the body read; false: absent (204 without body, or 404
// when `not_found` is absent). Failures map as the status table says: 400,
// 409, 412 "credential_vault_version_conflict"; 401, 403
// "credential_vault_access_denied"; 404 with `not_found` error, 204 with a
// body and every other status "credential_vault_unavailable".
[[nodiscard]] Result<bool> decode_response_inner(std::string_view answer, const AnswerReader& read,
                                                 NotFound not_found);

// An unsigned decimal number of at most 64 bits, with an optional leading
// plus sign; nothing for an empty text, any other character or overflow.
[[nodiscard]] std::optional<std::uint64_t> read_decimal(std::string_view text) noexcept;

}  // namespace kelto::credentials::vault
