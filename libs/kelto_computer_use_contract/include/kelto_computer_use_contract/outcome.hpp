#pragma once

// What became of a computer-use request. Responses carry it, and the outcome
// ledger and the history store its string, so an unknown string makes the
// record that holds it unreadable.

#include <array>
#include <cstdint>
#include <string_view>

#include "kelto_computer_use_contract/record_forms.hpp"
#include "kelto_core/record.hpp"

namespace kelto::computer_use {

enum class ComputerOutcome : std::uint8_t {
  completed,
  failed_before_dispatch,
  cancelled_before_dispatch,
  outcome_unknown_after_dispatch,
  authorization_required,
  confirmation_required,
  handoff_required,
  blocked,
};

// The outcome's name in debug output ("Completed", "FailedBeforeDispatch",
// ...). It is never an outcome value on the wire.
[[nodiscard]] std::string_view diagnostic_name(ComputerOutcome outcome) noexcept;

}  // namespace kelto::computer_use

namespace kelto::json {
template <>
inline constexpr auto enum_names<computer_use::ComputerOutcome> = std::array<std::string_view, 8>{
    "completed",
    "failed_before_dispatch",
    "cancelled_before_dispatch",
    "outcome_unknown_after_dispatch",
    "authorization_required",
    "confirmation_required",
    "handoff_required",
    "blocked",
};
}  // namespace kelto::json
