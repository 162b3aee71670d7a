#pragma once

// Base64 with the standard alphabet of RFC 4648 and required padding, read
// strictly: the length a multiple of four, padding only at the end, and the
// unused bits of the last group zero, so every text has exactly one reading.

#include <optional>
#include <string>
#include <string_view>

namespace kelto::credentials::command_network_tokens {

[[nodiscard]] std::string base64_encode(std::string_view bytes);
// Nothing for a text that is not canonical Base64.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kelto::credentials::command_network_tokens
