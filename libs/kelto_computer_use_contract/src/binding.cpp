#include "kelto_computer_use_contract/binding.hpp"

#include "kelto_computer_use_contract/canonical.hpp"

namespace kelto::computer_use {

namespace {

constexpr std::size_t kIdentifierLimit = 256;

bool refused(const std::optional<std::string>& text, std::size_t limit) {
  return text && validate_bounded_printable(*text, limit);
}

// The intent keys each category needs present.
struct Needs {
  bool recipient = false;
  bool data_description = false;
  bool amount_limit = false;
};

Needs needs_of(RiskCategory category) {
  switch (category) {
    case RiskCategory::upload:
    case RiskCategory::sensitive_transmission:
    case RiskCategory::high_impact_communication:
    case RiskCategory::sensitive_eligibility:
      return {.recipient = true, .data_description = true};
    case RiskCategory::ordinary_purchase:
    case RiskCategory::consequential_financial:
    case RiskCategory::regulated_transaction:
      return {.recipient = true, .amount_limit = true};
    case RiskCategory::credentials:
      return {.data_description = true};
    default:
      return {};
  }
}

// The categories a verdict may pre-authorize.
bool preauthorizable(RiskCategory category) {
  switch (category) {
    case RiskCategory::recoverable_delete:
    case RiskCategory::ordinary_settings:
    case RiskCategory::upload:
    case RiskCategory::sensitive_transmission:
    case RiskCategory::high_impact_communication:
    case RiskCategory::ordinary_purchase:
      return true;
    default:
      return false;
  }
}

}  // namespace

Status validate_scope(const ComputerScope& scope) {
  for (const std::string* text : {&scope.profile_id, &scope.chat_id, &scope.run_id, &scope.tool_call_id}) {
    if (validate_bounded_printable(*text, kIdentifierLimit)) return fail("computer_scope_invalid");
  }
  if (refused(scope.action_id, kIdentifierLimit)) return fail("computer_scope_invalid");
  return ok();
}

Status validate_intent(const SafetyIntent& intent) {
  if (validate_bounded_printable(intent.purpose, 512) || refused(intent.recipient, 512) ||
      refused(intent.data_description, 1024) || refused(intent.amount_limit, 256)) {
    return fail("computer_safety_intent_invalid");
  }
  const Needs needs = needs_of(intent.risk_category);
  if ((needs.recipient && !intent.recipient) || (needs.data_description && !intent.data_description) ||
      (needs.amount_limit && !intent.amount_limit)) {
    return fail("computer_safety_intent_invalid");
  }
  return ok();
}

Status validate_binding(const ActionBinding& binding) {
  if (!binding.scope.action_id || binding.state_generation == 0) return fail("computer_scope_invalid");
  if (validate_bounded_printable(binding.app, kIdentifierLimit)) return fail("computer_request_invalid");
  KELTO_TRY_STATUS(validate_intent(binding.safety_intent));
  KELTO_TRY_STATUS(validate_optional_app_authorization_receipt(binding.app_authorization_receipt));
  return validate_optional_confirmation_receipt(binding.confirmation_receipt);
}

Status validate_desktop_binding(const ActionBinding& binding) {
  KELTO_TRY_STATUS(validate_binding(binding));
  if (binding.app != kPrimaryDesktopApp) return fail("computer_scope_invalid");
  return ok();
}

namespace detail {

Status validate_verdict_form(const ComputerPolicyVerdict& verdict, const VerdictSubject& subject) {
  const auto invalid = [] { return fail("computer_policy_verdict_invalid"); };
  const bool automatic = verdict.risk_floor == ComputerPolicyRiskFloor::automatic;
  const bool from_mode = verdict.source == ComputerPolicyVerdictSource::chat_permission_mode;
  if (automatic != from_mode || verdict.authority_version != kPolicyVerdictVersion ||
      verdict.expires_at_unix_ms == 0) {
    return invalid();
  }
  if (subject.observation) return invalid();
  for (const std::string* text : {&verdict.verdict_id, &verdict.source_message_id, &verdict.action_id}) {
    if (validate_bounded_printable(*text, kIdentifierLimit)) return invalid();
  }
  if (subject.scope_action_id == nullptr || !*subject.scope_action_id ||
      **subject.scope_action_id != verdict.action_id) {
    return invalid();
  }
  return ok();
}

Status validate_verdict_preauthorization(const ComputerPolicyVerdict& verdict, const VerdictSubject& subject) {
  if (!verdict.preauthorized_risk_category) return ok();
  const RiskCategory category = *verdict.preauthorized_risk_category;
  if (!preauthorizable(category) || subject.intent_category != category ||
      verdict.risk_floor != ComputerPolicyRiskFloor::confirm) {
    return fail("computer_policy_verdict_invalid");
  }
  return ok();
}

}  // namespace detail

}  // namespace kelto::computer_use
