#include "kelto_durable_control_contract/run_status.hpp"

#include <cstddef>

namespace kelto::durable_control_contract {
namespace {

constexpr std::array<std::string_view, kAllRunStatuses.size()> kWireNames = {
    "preparing",
    "created",
    "running",
    "awaiting_approval",
    "awaiting_plan_review",
    "awaiting_user_input",
    "awaiting_delegation",
    "awaiting_schedule",
    "execution_incomplete",
    "finalizing",
    "cancel_requested",
    "completed",
    "failed",
    "denied",
    "cancelled",
};

}  // namespace

std::string_view wire_name(DurableRunStatus status) noexcept {
  return kWireNames[static_cast<std::size_t>(status)];
}

std::optional<DurableRunStatus> status_from_wire(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kWireNames.size(); ++i) {
    if (kWireNames[i] == text) return static_cast<DurableRunStatus>(i);
  }
  return std::nullopt;
}

bool is_terminal(DurableRunStatus status) noexcept {
  switch (status) {
    case DurableRunStatus::completed:
    case DurableRunStatus::failed:
    case DurableRunStatus::denied:
    case DurableRunStatus::cancelled:
      return true;
    default:
      return false;
  }
}

}  // namespace kelto::durable_control_contract
