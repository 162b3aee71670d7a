#include "kelto_computer_use_contract/evidence.hpp"

#include "kelto_computer_use_contract/request.hpp"

namespace kelto::computer_use {
namespace {

using enum ActionExecutionViolation;

std::unexpected<ActionExecutionViolation> broken(ActionExecutionViolation v) {
  return std::unexpected(v);
}

bool has_readback(const std::vector<EvidenceKind>& evidence) {
  for (auto kind : evidence) {
    if (is_readback_evidence(kind)) return true;
  }
  return false;
}

// Nothing reached the target because the action was refused before it.
bool is_refusal(const ActionExecutionRecord& r) {
  return r.effect == ActionEffect::refused && !r.actual_delivery && !r.route && r.evidence.empty() &&
         !r.delivered_count;
}

bool dispatched_shape(const ActionExecutionRecord& r) {
  if (!r.route || *r.route == ActionRoute::not_applicable) return false;
  if (!r.actual_delivery) return false;
  if (r.delivered_count && *r.delivered_count == 0) return false;
  // Only an operating-system interface can act without any delivery of input.
  if (*r.actual_delivery == ActualDelivery::not_applicable) return *r.route == ActionRoute::system_api;
  return r.requested_delivery != RequestedDelivery::not_applicable;
}

bool unknown_dispatch_shape(const ActionExecutionRecord& r) {
  return (r.effect == ActionEffect::partial || r.effect == ActionEffect::unverifiable) && r.route &&
         *r.route != ActionRoute::not_applicable && r.actual_delivery == ActualDelivery::unknown;
}

}  // namespace

bool is_readback_evidence(EvidenceKind kind) noexcept {
  switch (kind) {
    case EvidenceKind::accessibility_readback:
    case EvidenceKind::value_readback:
    case EvidenceKind::window_change:
    case EvidenceKind::screenshot_comparison:
    case EvidenceKind::focus_readback:
      return true;
    case EvidenceKind::native_api_receipt:
    case EvidenceKind::operator_observation:
      return false;
  }
  return false;
}

DispatchCertainty expected_dispatch(ComputerOutcome outcome) noexcept {
  switch (outcome) {
    case ComputerOutcome::completed:
      return DispatchCertainty::dispatched;
    case ComputerOutcome::outcome_unknown_after_dispatch:
      return DispatchCertainty::outcome_unknown_after_dispatch;
    default:
      return DispatchCertainty::not_dispatched;
  }
}

ActionExecutionRecord ActionExecutionRecord::verified_app_reuse() {
  return ActionExecutionRecord{
      .dispatch = DispatchCertainty::not_dispatched,
      .effect = ActionEffect::confirmed,
      .requested_delivery = RequestedDelivery::background,
      .actual_delivery = ActualDelivery::not_applicable,
      .route = ActionRoute::not_applicable,
      .evidence = {EvidenceKind::value_readback},
      .escalation = std::nullopt,
      .delivered_count = 0,
  };
}

bool ActionExecutionRecord::is_verified_app_reuse() const noexcept {
  return dispatch == DispatchCertainty::not_dispatched && effect == ActionEffect::confirmed &&
         requested_delivery == RequestedDelivery::background &&
         actual_delivery == ActualDelivery::not_applicable && route == ActionRoute::not_applicable &&
         evidence.size() == 1 && evidence.front() == EvidenceKind::value_readback && !escalation &&
         delivered_count == 0u;
}

ActionCheck ActionExecutionRecord::validate() const {
  // The count comes first, so a long list fails here even when it repeats.
  if (evidence.size() > kMaxEvidenceEntries) return broken(too_much_evidence);
  std::uint32_t seen = 0;
  for (auto kind : evidence) {
    const std::uint32_t bit = 1u << static_cast<unsigned>(kind);
    if ((seen & bit) != 0) return broken(duplicate_evidence);
    seen |= bit;
  }

  if (effect == ActionEffect::refused && dispatch != DispatchCertainty::not_dispatched) {
    return broken(refused_after_dispatch);
  }
  if (effect == ActionEffect::partial && (!delivered_count || *delivered_count == 0)) {
    return broken(partial_without_delivered_count);
  }
  if (effect == ActionEffect::confirmed && !has_readback(evidence)) {
    return broken(confirmed_without_readback);
  }

  switch (dispatch) {
    case DispatchCertainty::dispatched:
      if (!dispatched_shape(*this)) return broken(dispatched_shape_invalid);
      break;
    case DispatchCertainty::not_dispatched:
      if (!is_verified_app_reuse() && !is_refusal(*this)) return broken(not_dispatched_shape_invalid);
      break;
    case DispatchCertainty::outcome_unknown_after_dispatch:
      if (!unknown_dispatch_shape(*this)) return broken(unknown_dispatch_shape_invalid);
      break;
  }

  // Looking again after the fact is the only step that can follow a dispatch
  // whose result nobody knows; every other escalation belongs before input.
  if (escalation && escalation->timing == EscalationTiming::after_dispatch_observation_only &&
      !(dispatch == DispatchCertainty::outcome_unknown_after_dispatch &&
        escalation->kind == EscalationKind::refresh_observation)) {
    return broken(escalation_timing_invalid);
  }
  return {};
}

ActionCheck ActionExecutionRecord::validate_for_outcome(ComputerOutcome outcome) const {
  if (auto checked = validate(); !checked) return checked;
  if (is_verified_app_reuse()) {
    if (outcome != ComputerOutcome::completed) return broken(outcome_mismatch);
    return {};
  }
  if (dispatch != expected_dispatch(outcome)) return broken(outcome_mismatch);
  return {};
}

ActionCheck ActionExecutionRecord::validate_for_request(const ComputerRequest& request,
                                                       ComputerOutcome outcome) const {
  if (auto checked = validate_for_outcome(outcome); !checked) return checked;
  if (!is_verified_app_reuse()) return {};
  // The authorization receipt is not examined: reusing a running app needs
  // the app's authorization either way.
  const auto* open = std::get_if<OpenApp>(&request.operation);
  if (open == nullptr || !open->urls.empty() || open->source_ref || open->checked_file_source ||
      open->additional_instance || open->safety_intent || open->confirmation_receipt) {
    return broken(not_dispatched_shape_invalid);
  }
  return {};
}

}  // namespace kelto::computer_use
