#pragma once

#include <string>
#include <string_view>

namespace kelto::runtime_control::managed {

// The SHA-256 of the bytes as 64 lower-case hexadecimal characters.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace kelto::runtime_control::managed
