#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelto::utf8 {

struct CodePoint {
  std::uint32_t value;
  std::size_t length;  // bytes taken
};

// Decodes the well-formed UTF-8 sequence at `at` (no overlong forms, no
// surrogates, nothing above U+10FFFF); nothing when it is malformed.
[[nodiscard]] std::optional<CodePoint> decode(std::string_view text, std::size_t at) noexcept;

[[nodiscard]] bool valid(std::string_view text) noexcept;

}  // namespace kelto::utf8
