#include "kelto_durable_control_contract/approval.hpp"

namespace kelto::durable_control_contract::approval {

ContractCheck validate_approval_resolution_ref(std::uint64_t expected_state_version,
                                               std::uint64_t actual_state_version,
                                               std::string_view pending_request_id,
                                               std::string_view request_id) noexcept {
  if (pending_request_id.empty() || request_id.empty() || pending_request_id != request_id) {
    return std::unexpected(
        DurableControlError::of(DurableControlErrorKind::approval_request_mismatch));
  }
  if (expected_state_version != actual_state_version) {
    return std::unexpected(
        DurableControlError::stale(expected_state_version, actual_state_version));
  }
  return {};
}

}  // namespace kelto::durable_control_contract::approval
