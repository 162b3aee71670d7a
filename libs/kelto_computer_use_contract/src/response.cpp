#include "kelto_computer_use_contract/response.hpp"

#include "kelto_computer_use_contract/request.hpp"

namespace kelto::computer_use {

static_assert(kUnwritableResponseText.size() == 144);

std::string_view diagnostic_name(ComputerOutcome outcome) noexcept {
  static constexpr std::array<std::string_view, 8> names = {
      "Completed",          "FailedBeforeDispatch", "CancelledBeforeDispatch", "OutcomeUnknownAfterDispatch",
      "AuthorizationRequired", "ConfirmationRequired", "HandoffRequired",      "Blocked"};
  return names[static_cast<std::size_t>(outcome)];
}

ComputerResponse ComputerResponse::with_outcome(std::string request_id, ComputerOutcome outcome) {
  ComputerResponse response;
  response.contract_version = std::string(kContractVersion);
  response.request_id = std::move(request_id);
  response.outcome = outcome;
  return response;
}

ComputerResponse ComputerResponse::rejected(std::string request_id, std::string reason_code) {
  auto response = with_outcome(std::move(request_id), ComputerOutcome::failed_before_dispatch);
  response.reason_code = std::move(reason_code);
  return response;
}

ActionCheck ComputerResponse::validate_action_execution() const {
  if (!action_execution) return {};
  return action_execution->validate_for_outcome(outcome);
}

ActionCheck ComputerResponse::validate_action_execution_for_request(const ComputerRequest& request) const {
  if (!action_execution) return {};
  return action_execution->validate_for_request(request, outcome);
}

ComputerResponse ComputerResponse::invalid_evidence_replacement() const {
  ComputerResponse replacement;
  replacement.contract_version = contract_version;
  replacement.request_id = request_id;
  const bool maybe_dispatched =
      outcome == ComputerOutcome::completed || outcome == ComputerOutcome::outcome_unknown_after_dispatch;
  replacement.outcome =
      maybe_dispatched ? ComputerOutcome::outcome_unknown_after_dispatch : ComputerOutcome::failed_before_dispatch;
  replacement.reason_code = "computer_response_invalid";
  return replacement;
}

std::string ComputerResponse::write() const { return json::write(*this); }

}  // namespace kelto::computer_use
