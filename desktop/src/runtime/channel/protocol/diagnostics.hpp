#pragma once

// The one place where a reason code becomes the sentence the runtime may show
// to the person. Every refusal of the control channel carries both.

#include <cstddef>
#include <string_view>

namespace kelto::runtime_control::diagnostics {

// Total: every text, known code or not (the empty text included), yields a
// static sentence. Allocates nothing, holds no lock.
[[nodiscard]] std::string_view diagnosis_for(std::string_view reason_code) noexcept;

// The codes that have a sentence of their own (for tests of the table).
[[nodiscard]] std::size_t exact_code_count() noexcept;
[[nodiscard]] std::string_view exact_code_at(std::size_t index) noexcept;

}  // namespace kelto::runtime_control::diagnostics
