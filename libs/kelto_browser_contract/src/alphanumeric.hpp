#pragma once

#include <cstdint>

namespace kelto::network_policy::detail {

// Whether a code point is a letter or a digit of any script.
[[nodiscard]] bool alphanumeric(std::uint32_t code_point) noexcept;

}  // namespace kelto::network_policy::detail
