#pragma once

// The status of a durable agent run. The wire form of each member is also the
// text the runtime stores in its run records, so the two must never drift.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelto::durable_control_contract {

enum class DurableRunStatus : std::uint8_t {
  preparing,
  created,
  running,
  awaiting_approval,
  awaiting_plan_review,
  awaiting_user_input,
  awaiting_delegation,
  awaiting_schedule,
  execution_incomplete,
  finalizing,
  cancel_requested,
  completed,
  failed,
  denied,
  cancelled,
};

inline constexpr std::array<DurableRunStatus, 15> kAllRunStatuses = {
    DurableRunStatus::preparing,
    DurableRunStatus::created,
    DurableRunStatus::running,
    DurableRunStatus::awaiting_approval,
    DurableRunStatus::awaiting_plan_review,
    DurableRunStatus::awaiting_user_input,
    DurableRunStatus::awaiting_delegation,
    DurableRunStatus::awaiting_schedule,
    DurableRunStatus::execution_incomplete,
    DurableRunStatus::finalizing,
    DurableRunStatus::cancel_requested,
    DurableRunStatus::completed,
    DurableRunStatus::failed,
    DurableRunStatus::denied,
    DurableRunStatus::cancelled,
};

[[nodiscard]] std::string_view wire_name(DurableRunStatus status) noexcept;

// The member whose wire form is exactly `text` (byte for byte); nothing for
// any other text.
[[nodiscard]] std::optional<DurableRunStatus> status_from_wire(std::string_view text) noexcept;

// "completed", "failed", "denied" and "cancelled" end a run.
[[nodiscard]] bool is_terminal(DurableRunStatus status) noexcept;

}  // namespace kelto::durable_control_contract
