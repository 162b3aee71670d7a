#pragma once

// The one answer to every computer-use and authority request. Every payload
// is optional: an outcome alone, or with a reason code, is a whole answer.
// Keys are written in declared order, absent ones left out, never null; the
// desktop writes responses and never reads one back.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_computer_use_contract/canonical.hpp"
#include "kelto_computer_use_contract/clipboard.hpp"
#include "kelto_computer_use_contract/diagnostics.hpp"
#include "kelto_computer_use_contract/evidence.hpp"
#include "kelto_computer_use_contract/observation.hpp"
#include "kelto_computer_use_contract/outcome.hpp"
#include "kelto_computer_use_contract/predicates.hpp"
#include "kelto_computer_use_contract/presentation.hpp"
#include "kelto_computer_use_contract/record_forms.hpp"
#include "kelto_computer_use_contract/status.hpp"
#include "kelto_core/record.hpp"

namespace kelto::computer_use {

enum class ComputerRecoveryStep : std::uint8_t {
  reobserve,
  refind_app,
  close_terminal_then_reobserve,
  inspect_app_running_state,
};
enum class ComputerWaitStatus : std::uint8_t { completed, cancelled };
// Set together with the outcome that asks the user: app access with
// authorization_required, action confirmation with confirmation_required,
// hand-off with handoff_required.
enum class ComputerApprovalInputMode : std::uint8_t {
  computer_app_access,
  computer_action_confirmation,
  computer_handoff,
};

// What the caller should do before it tries again.
struct ComputerRecovery {
  ComputerRecoveryStep next{};
  std::optional<std::uint32_t> retry_after_ms{};

  friend bool operator==(const ComputerRecovery&, const ComputerRecovery&) = default;

  static constexpr auto keys = json::keys(
      json::required("next", &ComputerRecovery::next),
      json::nullable("retry_after_ms", &ComputerRecovery::retry_after_ms, json::Emit::omit_when_absent));
};

struct ComputerWaitResult {
  std::uint64_t elapsed_ms{};
  ComputerWaitStatus status{};

  friend bool operator==(const ComputerWaitResult&, const ComputerWaitResult&) = default;

  static constexpr auto keys = json::keys(json::required("elapsed_ms", &ComputerWaitResult::elapsed_ms),
                                          json::required("status", &ComputerWaitResult::status));
};

// The result of the receipt-binding self-audit.
struct ComputerReceiptBindingEvidence {
  std::uint8_t schema_version{};
  bool swapped_arguments_rejected = false;
  bool original_receipt_consumed_once = false;
  bool exact_replay_suppressed = false;
  std::uint8_t provider_dispatch_count{};
  std::string binding_digest{};

  friend bool operator==(const ComputerReceiptBindingEvidence&, const ComputerReceiptBindingEvidence&) =
      default;

  static constexpr auto keys = json::keys(
      json::required("schema_version", &ComputerReceiptBindingEvidence::schema_version),
      json::required("swapped_arguments_rejected", &ComputerReceiptBindingEvidence::swapped_arguments_rejected),
      json::required("original_receipt_consumed_once",
                     &ComputerReceiptBindingEvidence::original_receipt_consumed_once),
      json::required("exact_replay_suppressed", &ComputerReceiptBindingEvidence::exact_replay_suppressed),
      json::required("provider_dispatch_count", &ComputerReceiptBindingEvidence::provider_dispatch_count),
      json::required("binding_digest", &ComputerReceiptBindingEvidence::binding_digest));
};

// The binding of a desktop recording to the agent turn it records.
struct ComputerRecordingTurnBinding {
  std::uint8_t schema_version{};
  std::string recording_artifact_id{};
  std::uint32_t turn{};

  friend bool operator==(const ComputerRecordingTurnBinding&, const ComputerRecordingTurnBinding&) = default;

  static constexpr auto keys =
      json::keys(json::required("schema_version", &ComputerRecordingTurnBinding::schema_version),
                 json::required("recording_artifact_id", &ComputerRecordingTurnBinding::recording_artifact_id),
                 json::required("turn", &ComputerRecordingTurnBinding::turn));
};

struct ComputerResponse {
  std::optional<std::uint64_t> monitor_recovery_generation{};
  std::optional<ComputerWaitResult> wait_result{};
  std::string contract_version{};
  std::string request_id{};
  ComputerOutcome outcome{};
  std::optional<std::string> reason_code{};
  std::optional<ComputerDiagnosticCode> diagnosis_code{};
  std::optional<ComputerRecovery> recovery{};
  std::optional<bool> observation_recovery_exhausted{};
  std::optional<std::vector<AppSummary>> apps{};  // present and empty is written as []
  std::optional<AppState> state{};
  std::optional<WindowCatalog> window_catalog{};
  std::optional<DesktopState> desktop_state{};
  std::optional<verification::VerifyStateResult> verification{};
  std::optional<ClipboardReadResult> clipboard{};
  std::optional<std::string> approval_request_id{};
  std::optional<ComputerApprovalInputMode> approval_input_mode{};
  std::optional<ApprovalPresentation> approval_presentation{};
  std::optional<ComputerApprovalTextIds> approval_text_ids{};
  std::optional<ComputerProviderStatus> provider_status{};
  std::optional<ComputerSessionState> session_state{};
  std::optional<ActionExecutionRecord> action_execution{};
  std::optional<ComputerReceiptBindingEvidence> receipt_binding_evidence{};
  std::optional<ComputerRecordingTurnBinding> recording_turn_binding{};

  friend bool operator==(const ComputerResponse&, const ComputerResponse&) = default;

  // The contract version, the request's identifier and the outcome; every
  // other key absent. Every answer starts here or at `rejected`.
  [[nodiscard]] static ComputerResponse with_outcome(std::string request_id, ComputerOutcome outcome);
  // failed_before_dispatch with the reason code.
  [[nodiscard]] static ComputerResponse rejected(std::string request_id, std::string reason_code);

  // The carried evidence against the response's own outcome; ok without
  // evidence.
  [[nodiscard]] ActionCheck validate_action_execution() const;
  // The carried evidence against the request it answers and the outcome;
  // ok without evidence.
  [[nodiscard]] ActionCheck validate_action_execution_for_request(const ComputerRequest& request) const;

  // What is sent in place of a response whose evidence does not fit: the
  // same version and identifier, outcome unknown when something may have
  // been dispatched (completed or unknown), failed before dispatch otherwise,
  // "computer_response_invalid", nothing else.
  [[nodiscard]] ComputerResponse invalid_evidence_replacement() const;

  // Compact JSON in declared key order.
  [[nodiscard]] std::string write() const;

  static constexpr auto keys = json::keys(
      json::nullable("monitor_recovery_generation", &ComputerResponse::monitor_recovery_generation,
                     json::Emit::omit_when_absent),
      json::nullable("wait_result", &ComputerResponse::wait_result, json::Emit::omit_when_absent),
      json::required("contract_version", &ComputerResponse::contract_version),
      json::required("request_id", &ComputerResponse::request_id),
      json::required("outcome", &ComputerResponse::outcome),
      json::nullable("reason_code", &ComputerResponse::reason_code, json::Emit::omit_when_absent),
      json::nullable("diagnosis_code", &ComputerResponse::diagnosis_code, json::Emit::omit_when_absent),
      json::nullable("recovery", &ComputerResponse::recovery, json::Emit::omit_when_absent),
      json::nullable("observation_recovery_exhausted", &ComputerResponse::observation_recovery_exhausted,
                     json::Emit::omit_when_absent),
      json::nullable("apps", &ComputerResponse::apps, json::Emit::omit_when_absent),
      json::nullable("state", &ComputerResponse::state, json::Emit::omit_when_absent),
      json::nullable("window_catalog", &ComputerResponse::window_catalog, json::Emit::omit_when_absent),
      json::nullable("desktop_state", &ComputerResponse::desktop_state, json::Emit::omit_when_absent),
      json::nullable("verification", &ComputerResponse::verification, json::Emit::omit_when_absent),
      json::nullable("clipboard", &ComputerResponse::clipboard, json::Emit::omit_when_absent),
      json::nullable("approval_request_id", &ComputerResponse::approval_request_id,
                     json::Emit::omit_when_absent),
      json::nullable("approval_input_mode", &ComputerResponse::approval_input_mode,
                     json::Emit::omit_when_absent),
      json::nullable("approval_presentation", &ComputerResponse::approval_presentation,
                     json::Emit::omit_when_absent),
      json::nullable("approval_text_ids", &ComputerResponse::approval_text_ids, json::Emit::omit_when_absent),
      json::nullable("provider_status", &ComputerResponse::provider_status, json::Emit::omit_when_absent),
      json::nullable("session_state", &ComputerResponse::session_state, json::Emit::omit_when_absent),
      json::nullable("action_execution", &ComputerResponse::action_execution, json::Emit::omit_when_absent),
      json::nullable("receipt_binding_evidence", &ComputerResponse::receipt_binding_evidence,
                     json::Emit::omit_when_absent),
      json::nullable("recording_turn_binding", &ComputerResponse::recording_turn_binding,
                     json::Emit::omit_when_absent));
};

// Sent when a response cannot be written at all.
inline constexpr std::string_view kUnwritableResponseText =
    R"({"contract_version":"kelto_computer_use_v4","request_id":"invalid","outcome":"failed_before_dispatch","reason_code":"computer_response_invalid"})";

}  // namespace kelto::computer_use

namespace kelto::json {
template <>
inline constexpr auto enum_names<computer_use::ComputerRecoveryStep> = std::array<std::string_view, 4>{
    "reobserve", "refind_app", "close_terminal_then_reobserve", "inspect_app_running_state"};
template <>
inline constexpr auto enum_names<computer_use::ComputerWaitStatus> =
    std::array<std::string_view, 2>{"completed", "cancelled"};
template <>
inline constexpr auto enum_names<computer_use::ComputerApprovalInputMode> = std::array<std::string_view, 3>{
    "computer_app_access", "computer_action_confirmation", "computer_handoff"};
}  // namespace kelto::json
