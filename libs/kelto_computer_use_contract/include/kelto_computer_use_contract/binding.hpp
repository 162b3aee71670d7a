#pragma once

// Whose action a request is, what it is declared to do, on which observed
// state it rests and under which permission it runs: the action scope, the
// safety intent, the action binding that 25 request operations carry beside
// their own keys, and the policy verdict an envelope may carry. Reading is
// shape and types only; the rules below are the parts of request validation
// that belong to these records alone.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelto_computer_use_contract/record_forms.hpp"
#include "kelto_computer_use_contract/sources.hpp"
#include "kelto_core/result.hpp"

namespace kelto::computer_use {

// The app that actions on the primary desktop name.
inline constexpr std::string_view kPrimaryDesktopApp = "__kelto_primary_desktop__";
// The one verdict format admitted.
inline constexpr std::string_view kPolicyVerdictVersion = "kelto_computer_policy_v1";

struct ComputerScope {
  std::string profile_id;
  std::string chat_id;
  std::string run_id;
  std::string tool_call_id;
  std::optional<std::string> action_id;  // actions carry one; observations none
  static constexpr auto keys =
      json::keys(json::required("profile_id", &ComputerScope::profile_id),
                 json::required("chat_id", &ComputerScope::chat_id),
                 json::required("run_id", &ComputerScope::run_id),
                 json::required("tool_call_id", &ComputerScope::tool_call_id),
                 json::nullable("action_id", &ComputerScope::action_id, json::Emit::omit_when_absent));
  friend bool operator==(const ComputerScope&, const ComputerScope&) = default;
};

// The declared class of consequence; the order gives each its number.
enum class RiskCategory : std::uint8_t {
  unknown,
  routine,
  recoverable_delete,
  ordinary_settings,
  upload,
  sensitive_transmission,
  high_impact_communication,
  ordinary_purchase,
  irreversible_deletion,
  legal_acceptance,
  unrecognized_software,
  persistent_credential_access,
  security_sensitive_change,
  security_warning_bypass,
  captcha,
  credentials,
  consequential_financial,
  regulated_transaction,
  sensitive_eligibility,
};

struct SafetyIntent {
  RiskCategory risk_category{};
  std::string purpose;
  std::optional<std::string> recipient;
  std::optional<std::string> data_description;
  std::optional<std::string> amount_limit;  // money as text, never a number
  static constexpr auto keys =
      json::keys(json::required("risk_category", &SafetyIntent::risk_category),
                 json::required("purpose", &SafetyIntent::purpose),
                 json::nullable("recipient", &SafetyIntent::recipient, json::Emit::omit_when_absent),
                 json::nullable("data_description", &SafetyIntent::data_description, json::Emit::omit_when_absent),
                 json::nullable("amount_limit", &SafetyIntent::amount_limit, json::Emit::omit_when_absent));
  friend bool operator==(const SafetyIntent&, const SafetyIntent&) = default;
};

// The six keys that the bound operations carry at the level of their own
// keys (declare `static constexpr auto beside = &Op::binding;`).
struct ActionBinding {
  ComputerScope scope;
  std::string app;
  std::uint64_t state_generation{};
  SafetyIntent safety_intent;
  std::optional<AppAuthorizationReceipt> app_authorization_receipt;
  std::optional<ConfirmationReceipt> confirmation_receipt;
  static constexpr auto keys =
      json::keys(json::required("scope", &ActionBinding::scope), json::required("app", &ActionBinding::app),
                 json::required("state_generation", &ActionBinding::state_generation),
                 json::required("safety_intent", &ActionBinding::safety_intent),
                 json::nullable("app_authorization_receipt", &ActionBinding::app_authorization_receipt,
                                json::Emit::omit_when_absent),
                 json::nullable("confirmation_receipt", &ActionBinding::confirmation_receipt,
                                json::Emit::omit_when_absent));
  friend bool operator==(const ActionBinding&, const ActionBinding&) = default;
};

enum class ComputerPolicyRiskFloor : std::uint8_t { confirm, handoff, automatic };
enum class ComputerPolicyVerdictSource : std::uint8_t { top_level_user_message, chat_permission_mode };

// The permission the party issuing verdicts granted for exactly one action.
// Only read, never written by this system.
struct ComputerPolicyVerdict {
  std::string authority_version;
  std::string verdict_id;
  ComputerPolicyVerdictSource source{};
  std::string source_message_id;
  std::string action_id;
  std::uint64_t expires_at_unix_ms{};
  ComputerPolicyRiskFloor risk_floor{};
  std::optional<RiskCategory> preauthorized_risk_category;
  static constexpr auto keys = json::keys(
      json::required("authority_version", &ComputerPolicyVerdict::authority_version),
      json::required("verdict_id", &ComputerPolicyVerdict::verdict_id),
      json::required("source", &ComputerPolicyVerdict::source),
      json::required("source_message_id", &ComputerPolicyVerdict::source_message_id),
      json::required("action_id", &ComputerPolicyVerdict::action_id),
      json::required("expires_at_unix_ms", &ComputerPolicyVerdict::expires_at_unix_ms),
      json::required("risk_floor", &ComputerPolicyVerdict::risk_floor),
      json::nullable("preauthorized_risk_category", &ComputerPolicyVerdict::preauthorized_risk_category,
                     json::Emit::omit_when_absent));
  friend bool operator==(const ComputerPolicyVerdict&, const ComputerPolicyVerdict&) = default;
};

// Every identifier admissible (256 bytes): "computer_scope_invalid".
[[nodiscard]] Status validate_scope(const ComputerScope& scope);

// Texts admissible (purpose and recipient 512 bytes, data description 1024,
// amount limit 256) and the keys the category needs present:
// "computer_safety_intent_invalid".
[[nodiscard]] Status validate_intent(const SafetyIntent& intent);

// The binding of an action, in order: an action identifier and a non-zero
// state generation ("computer_scope_invalid"), the app (256 bytes,
// "computer_request_invalid"), the intent, then each receipt present. The
// scope's own texts are checked before, with `validate_scope`.
[[nodiscard]] Status validate_binding(const ActionBinding& binding);

// The binding rule, then the primary desktop as the app
// ("computer_scope_invalid").
[[nodiscard]] Status validate_desktop_binding(const ActionBinding& binding);

// What a verdict is checked against: facts of the request it came with.
struct VerdictSubject {
  bool observation = false;                     // the request only observes
  const std::optional<std::string>* scope_action_id = nullptr;  // the request scope's
  std::optional<RiskCategory> intent_category;  // the request's own intent, where it has one
};

namespace detail {
[[nodiscard]] Status validate_verdict_form(const ComputerPolicyVerdict& verdict, const VerdictSubject& subject);
[[nodiscard]] Status validate_verdict_preauthorization(const ComputerPolicyVerdict& verdict,
                                                       const VerdictSubject& subject);
}  // namespace detail

// A verdict fits its request: source and floor go together, its version is
// the admitted one, it expires at all, the request acts, its identifiers are
// admissible, it names the scope's action and the action identifier that
// `expected_action_id()` derives from the request (that call's failure is
// returned as is), and a pre-authorized category is one that may be
// pre-authorized, equals the request's own and comes with the confirm floor.
// Failure: "computer_policy_verdict_invalid".
template <class ExpectedId>
  requires std::invocable<ExpectedId&>
[[nodiscard]] Status validate_verdict_for(const ComputerPolicyVerdict& verdict, const VerdictSubject& subject,
                                          ExpectedId&& expected_action_id) {
  KELTO_TRY_STATUS(detail::validate_verdict_form(verdict, subject));
  Result<std::string> expected = expected_action_id();
  if (!expected) return fail(std::move(expected).error());
  if (*expected != verdict.action_id) return fail("computer_policy_verdict_invalid");
  return detail::validate_verdict_preauthorization(verdict, subject);
}

}  // namespace kelto::computer_use

template <>
inline constexpr auto kelto::json::enum_names<kelto::computer_use::RiskCategory> = std::array{
    "unknown",
    "routine",
    "recoverable_delete",
    "ordinary_settings",
    "upload",
    "sensitive_transmission",
    "high_impact_communication",
    "ordinary_purchase",
    "irreversible_deletion",
    "legal_acceptance",
    "unrecognized_software",
    "persistent_credential_access",
    "security_sensitive_change",
    "security_warning_bypass",
    "captcha",
    "credentials",
    "consequential_financial",
    "regulated_transaction",
    "sensitive_eligibility",
};
template <>
inline constexpr auto kelto::json::enum_names<kelto::computer_use::ComputerPolicyRiskFloor> =
    std::array{"confirm", "handoff", "automatic"};
template <>
inline constexpr auto kelto::json::enum_names<kelto::computer_use::ComputerPolicyVerdictSource> =
    std::array{"top_level_user_message", "chat_permission_mode"};
