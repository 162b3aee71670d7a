#pragma once

// The evidence of one action: whether input reached the target, by which
// route and delivery, what effect was seen and what proves it. Producers
// (the provider's receipt decoders) and the broker both check it, so a record
// that contradicts itself or its outcome never reaches the runtime.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kelto_computer_use_contract/outcome.hpp"
#include "kelto_computer_use_contract/record_forms.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"

namespace kelto::computer_use {

struct ComputerRequest;

enum class DispatchCertainty : std::uint8_t { not_dispatched, dispatched, outcome_unknown_after_dispatch };
enum class RequestedDelivery : std::uint8_t { background, foreground, not_applicable };
enum class ActualDelivery : std::uint8_t { background, foreground, not_applicable, unknown };
enum class ActionRoute : std::uint8_t {
  accessibility_semantic,
  accessibility_value,
  process_targeted_input,
  foreground_input,
  system_api,
  visual_coordinate,
  not_applicable,
};
enum class ActionEffect : std::uint8_t { confirmed, partial, unverifiable, suspected_noop, refused };
enum class EvidenceKind : std::uint8_t {
  accessibility_readback,
  value_readback,
  window_change,
  native_api_receipt,
  screenshot_comparison,
  focus_readback,
  operator_observation,
};
enum class EscalationKind : std::uint8_t {
  activate_target,
  refresh_observation,
  request_permission,
  request_confirmation,
  handoff_to_person,
  prepare_session,
  switch_to_foreground_before_dispatch,
};
enum class EscalationTiming : std::uint8_t { before_action_dispatch, after_dispatch_observation_only };

// The rule a record breaks. It never leaves the process: callers tell only
// success from failure and answer with their own reason code.
enum class ActionExecutionViolation : std::uint8_t {
  confirmed_without_readback,
  duplicate_evidence,
  too_much_evidence,
  dispatched_shape_invalid,
  not_dispatched_shape_invalid,
  unknown_dispatch_shape_invalid,
  escalation_timing_invalid,
  outcome_mismatch,
  partial_without_delivered_count,
  refused_after_dispatch,
};

using ActionCheck = std::expected<void, ActionExecutionViolation>;

inline constexpr std::size_t kMaxEvidenceEntries = 16;

struct ActionEscalation {
  EscalationKind kind{};
  EscalationTiming timing{};

  friend bool operator==(const ActionEscalation&, const ActionEscalation&) = default;

  static constexpr auto keys = json::keys(json::required("kind", &ActionEscalation::kind),
                                          json::required("timing", &ActionEscalation::timing));
};

struct ActionExecutionRecord {
  DispatchCertainty dispatch{};
  ActionEffect effect{};
  RequestedDelivery requested_delivery{};
  std::optional<ActualDelivery> actual_delivery{};
  std::optional<ActionRoute> route{};
  std::vector<EvidenceKind> evidence{};  // in the order produced; absent reads as empty
  std::optional<ActionEscalation> escalation{};
  std::optional<std::uint32_t> delivered_count{};

  friend bool operator==(const ActionExecutionRecord&, const ActionExecutionRecord&) = default;

  // The record's own coherence, first broken rule wins: evidence count,
  // repeated evidence, effect rules, dispatch shape, escalation timing.
  [[nodiscard]] ActionCheck validate() const;
  // validate(), then the fit with the response's outcome.
  [[nodiscard]] ActionCheck validate_for_outcome(ComputerOutcome outcome) const;
  // validate_for_outcome(), then, for the reuse shape only, the request: an
  // open_app that asked for nothing a running app could not have done
  // unseen (no URLs, file, further instance, safety intent or confirmation).
  [[nodiscard]] ActionCheck validate_for_request(const ComputerRequest& request, ComputerOutcome outcome) const;
  // The one shape that describes opening an app that was already running:
  // nothing dispatched, the reuse confirmed by a value readback, count 0.
  // Compares fields only.
  [[nodiscard]] bool is_verified_app_reuse() const noexcept;

  // That shape, built.
  [[nodiscard]] static ActionExecutionRecord verified_app_reuse();

  static constexpr auto keys = json::keys(
      json::required("dispatch", &ActionExecutionRecord::dispatch),
      json::required("effect", &ActionExecutionRecord::effect),
      json::required("requested_delivery", &ActionExecutionRecord::requested_delivery),
      json::nullable("actual_delivery", &ActionExecutionRecord::actual_delivery, json::Emit::omit_when_absent),
      json::nullable("route", &ActionExecutionRecord::route, json::Emit::omit_when_absent),
      json::defaulted("evidence", &ActionExecutionRecord::evidence, json::Emit::omit_when_empty),
      json::nullable("escalation", &ActionExecutionRecord::escalation, json::Emit::omit_when_absent),
      json::nullable("delivered_count", &ActionExecutionRecord::delivered_count,
                     json::Emit::omit_when_absent));
};

// The dispatch a record must report under the outcome (a verified app reuse
// aside): dispatched for completed, unknown for outcome-unknown, nothing
// dispatched otherwise.
[[nodiscard]] DispatchCertainty expected_dispatch(ComputerOutcome outcome) noexcept;

// Whether the kind counts as a readback that can confirm an effect.
[[nodiscard]] bool is_readback_evidence(EvidenceKind kind) noexcept;

}  // namespace kelto::computer_use

namespace kelto::json {
template <>
inline constexpr auto enum_names<computer_use::DispatchCertainty> =
    std::array<std::string_view, 3>{"not_dispatched", "dispatched", "outcome_unknown_after_dispatch"};
template <>
inline constexpr auto enum_names<computer_use::RequestedDelivery> =
    std::array<std::string_view, 3>{"background", "foreground", "not_applicable"};
template <>
inline constexpr auto enum_names<computer_use::ActualDelivery> =
    std::array<std::string_view, 4>{"background", "foreground", "not_applicable", "unknown"};
template <>
inline constexpr auto enum_names<computer_use::ActionRoute> = std::array<std::string_view, 7>{
    "accessibility_semantic", "accessibility_value", "process_targeted_input", "foreground_input",
    "system_api",             "visual_coordinate",   "not_applicable"};
template <>
inline constexpr auto enum_names<computer_use::ActionEffect> = std::array<std::string_view, 5>{
    "confirmed", "partial", "unverifiable", "suspected_noop", "refused"};
template <>
inline constexpr auto enum_names<computer_use::EvidenceKind> = std::array<std::string_view, 7>{
    "accessibility_readback", "value_readback",  "window_change",       "native_api_receipt",
    "screenshot_comparison",  "focus_readback", "operator_observation"};
template <>
inline constexpr auto enum_names<computer_use::EscalationKind> = std::array<std::string_view, 7>{
    "activate_target",     "refresh_observation", "request_permission",
    "request_confirmation", "handoff_to_person",  "prepare_session",
    "switch_to_foreground_before_dispatch"};
template <>
inline constexpr auto enum_names<computer_use::EscalationTiming> =
    std::array<std::string_view, 2>{"before_action_dispatch", "after_dispatch_observation_only"};
}  // namespace kelto::json
