#include "kelto_durable_control_contract/contract_error.hpp"

namespace kelto::durable_control_contract {

std::string_view DurableControlError::reason_code() const noexcept {
  switch (kind) {
    case DurableControlErrorKind::invalid_status:
      return "durable_control_invalid_status";
    case DurableControlErrorKind::invalid_initial_status:
      return "durable_control_invalid_initial_status";
    case DurableControlErrorKind::stale_state_version:
      return "durable_control_stale_state_version";
    case DurableControlErrorKind::illegal_transition:
      return "durable_control_illegal_transition";
    case DurableControlErrorKind::publication_required:
      return "durable_control_publication_required";
    case DurableControlErrorKind::client_command_receipt_required:
      return "durable_control_client_command_receipt_required";
    case DurableControlErrorKind::approval_not_pending:
      return "durable_control_approval_not_pending";
    case DurableControlErrorKind::approval_request_mismatch:
      return "durable_control_approval_request_mismatch";
    case DurableControlErrorKind::invalid_event_kind:
      return "durable_control_invalid_event_kind";
    case DurableControlErrorKind::state_version_exhausted:
      return "durable_control_state_version_exhausted";
    case DurableControlErrorKind::event_sequence_exhausted:
      return "durable_control_event_sequence_exhausted";
  }
  return "durable_control_invalid_status";
}

}  // namespace kelto::durable_control_contract
