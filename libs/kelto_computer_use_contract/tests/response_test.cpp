#include "kelto_computer_use_contract/response.hpp"

#include "kelto_computer_use_contract/request.hpp"
#include "open_app_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelto::computer_use {
namespace {

using testing::open_app;

TEST(ComputerResponse, BuildersWriteOnlyTheirKeys) {
  EXPECT_EQ(ComputerResponse::with_outcome("req-1", ComputerOutcome::completed).write(),
            R"({"contract_version":"kelto_computer_use_v4","request_id":"req-1","outcome":"completed"})");
  EXPECT_EQ(ComputerResponse::rejected("req-\"2\"", "computer_run_cancelled").write(),
            R"({"contract_version":"kelto_computer_use_v4","request_id":"req-\"2\"",)"
            R"("outcome":"failed_before_dispatch","reason_code":"computer_run_cancelled"})");
}

TEST(ComputerResponse, WritesEveryKeyInDeclaredOrder) {
  auto r = ComputerResponse::with_outcome("r", ComputerOutcome::handoff_required);
  r.recording_turn_binding = ComputerRecordingTurnBinding{.schema_version = 1, .recording_artifact_id = "rec", .turn = 4};
  r.receipt_binding_evidence = ComputerReceiptBindingEvidence{.schema_version = 1,
                                                              .swapped_arguments_rejected = true,
                                                              .original_receipt_consumed_once = true,
                                                              .exact_replay_suppressed = false,
                                                              .provider_dispatch_count = 1,
                                                              .binding_digest = "ab"};
  r.action_execution = ActionExecutionRecord{.dispatch = DispatchCertainty::not_dispatched,
                                             .effect = ActionEffect::refused,
                                             .requested_delivery = RequestedDelivery::foreground};
  r.session_state = ComputerSessionState{.paused = true, .reason_code = std::nullopt, .cursor = std::nullopt};
  r.provider_status = ComputerProviderStatus{.monitor_diagnostics = std::nullopt,
                                             .provider = "linux",
                                             .ready = true,
                                             .accessibility_granted = true,
                                             .screen_recording_granted = true,
                                             .input_monitor_available = true,
                                             .remote_desktop_granted = std::nullopt,
                                             .screen_cast_granted = std::nullopt,
                                             .atspi_available = std::nullopt,
                                             .reason_code = std::nullopt,
                                             .os_permissions = std::nullopt};
  r.approval_text_ids = HandoffTextIds{.reason_id = ComputerHandoffReasonId::credentials};
  r.approval_presentation = HandoffPresentation{.app = {.display_name = "Mail", .icon_ref = std::nullopt},
                                                .reason = "Sign in",
                                                .resume_label = "Resume"};
  r.approval_input_mode = ComputerApprovalInputMode::computer_handoff;
  r.approval_request_id = "handoff-00";
  r.clipboard = ClipboardReadResult{.types = {}, .text_status = ClipboardTextStatus::unavailable, .text = {}};
  r.verification = verification::VerifyStateResult{.status = verification::VerificationStatus::satisfied,
                                                    .stable = true,
                                                    .elapsed_ms = 5,
                                                    .samples = 1,
                                                    .predicates = {}};
  r.desktop_state = DesktopState{};
  r.window_catalog = WindowCatalog{.app = "a", .window_catalog_generation = 1, .windows = {}};
  r.state = AppState{};
  r.apps = std::vector<AppSummary>{};
  r.observation_recovery_exhausted = false;
  r.recovery = ComputerRecovery{.next = ComputerRecoveryStep::reobserve, .retry_after_ms = std::nullopt};
  r.diagnosis_code = ComputerDiagnosticCode::focus_busy;
  r.reason_code = "computer_handoff_required";
  r.wait_result = ComputerWaitResult{.elapsed_ms = 250, .status = ComputerWaitStatus::cancelled};
  r.monitor_recovery_generation = 3;

  const std::string written = r.write();
  const auto parsed = json::parse(written);
  ASSERT_TRUE(parsed);
  std::vector<std::string> keys;
  for (const auto& m : parsed->as_object()) keys.push_back(m.key);
  const std::vector<std::string> declared = {
      "monitor_recovery_generation", "wait_result", "contract_version", "request_id", "outcome", "reason_code",
      "diagnosis_code", "recovery", "observation_recovery_exhausted", "apps", "state", "window_catalog",
      "desktop_state", "verification", "clipboard", "approval_request_id", "approval_input_mode",
      "approval_presentation", "approval_text_ids", "provider_status", "session_state", "action_execution",
      "receipt_binding_evidence", "recording_turn_binding"};
  EXPECT_EQ(keys, declared);
  EXPECT_EQ(written.find("null"), std::string::npos);
  EXPECT_TRUE(written.starts_with(
      R"({"monitor_recovery_generation":3,"wait_result":{"elapsed_ms":250,"status":"cancelled"},)"
      R"("contract_version":)"))
      << written;
  for (const char* piece : {R"("observation_recovery_exhausted":false)", R"("apps":[])",
                            R"("recovery":{"next":"reobserve"})", R"("diagnosis_code":"focus_busy")",
                            R"("verification":{"status":"satisfied","stable":true,"elapsed_ms":5,"samples":1,"predicates":[]})", R"("provider_status":{"provider":"linux","ready":true,"accessibility_granted":true,"screen_recording_granted":true,"input_monitor_available":true})",
                            R"("session_state":{"paused":true})",
                            R"("approval_text_ids":{"kind":"handoff","reason_id":"credentials","resume_label_id":"resume_when_done"})",
                            R"("recording_turn_binding":{"schema_version":1,"recording_artifact_id":"rec","turn":4})"}) {
    EXPECT_NE(written.find(piece), std::string::npos) << piece;
  }

  // A deep copy owns its payloads.
  ComputerResponse copy = r;
  copy.apps->push_back(AppSummary{});
  copy.recovery->retry_after_ms = 100;
  EXPECT_TRUE(r.apps->empty());
  EXPECT_FALSE(r.recovery->retry_after_ms);
  EXPECT_NE(copy.write().find(R"("recovery":{"next":"reobserve","retry_after_ms":100})"), std::string::npos);
}

TEST(ComputerResponse, ValidateActionExecutionAgainstItsOutcome) {
  const auto dispatched = ActionExecutionRecord{.dispatch = DispatchCertainty::dispatched,
                                                .effect = ActionEffect::unverifiable,
                                                .requested_delivery = RequestedDelivery::foreground,
                                                .actual_delivery = ActualDelivery::foreground,
                                                .route = ActionRoute::foreground_input};
  const auto refused = ActionExecutionRecord{.dispatch = DispatchCertainty::not_dispatched,
                                             .effect = ActionEffect::refused,
                                             .requested_delivery = RequestedDelivery::foreground};
  const auto unknown = ActionExecutionRecord{.dispatch = DispatchCertainty::outcome_unknown_after_dispatch,
                                             .effect = ActionEffect::unverifiable,
                                             .requested_delivery = RequestedDelivery::foreground,
                                             .actual_delivery = ActualDelivery::unknown,
                                             .route = ActionRoute::foreground_input};
  auto broken = dispatched;
  broken.delivered_count = 0;
  struct Case {
    ComputerOutcome outcome;
    std::optional<ActionExecutionRecord> evidence;
    bool passes;
  } cases[] = {
      {ComputerOutcome::blocked, std::nullopt, true},
      {ComputerOutcome::completed, std::nullopt, true},
      {ComputerOutcome::completed, dispatched, true},
      {ComputerOutcome::completed, refused, false},
      {ComputerOutcome::completed, ActionExecutionRecord::verified_app_reuse(), true},
      {ComputerOutcome::failed_before_dispatch, ActionExecutionRecord::verified_app_reuse(), false},
      {ComputerOutcome::outcome_unknown_after_dispatch, dispatched, false},
      {ComputerOutcome::outcome_unknown_after_dispatch, unknown, true},
      {ComputerOutcome::confirmation_required, refused, true},
      {ComputerOutcome::completed, broken, false},
  };
  for (const auto& c : cases) {
    auto r = ComputerResponse::with_outcome("r", c.outcome);
    r.action_execution = c.evidence;
    EXPECT_EQ(r.validate_action_execution().has_value(), c.passes) << json::enum_name(c.outcome);
  }
}

TEST(ComputerResponse, ValidateActionExecutionForRequest) {
  const ComputerRequest plain_open{open_app("app_1")};
  OpenApp with_url_op = open_app("app_1");
  with_url_op.urls = {"https://a.example/"};
  const ComputerRequest with_url{with_url_op};

  auto reused = ComputerResponse::with_outcome("r", ComputerOutcome::completed);
  EXPECT_TRUE(reused.validate_action_execution_for_request(with_url));  // no evidence: ok
  reused.action_execution = ActionExecutionRecord::verified_app_reuse();
  EXPECT_TRUE(reused.validate_action_execution_for_request(plain_open));
  EXPECT_EQ(reused.validate_action_execution_for_request(with_url).error(),
            ActionExecutionViolation::not_dispatched_shape_invalid);
  reused.outcome = ComputerOutcome::blocked;
  EXPECT_EQ(reused.validate_action_execution_for_request(plain_open).error(),
            ActionExecutionViolation::outcome_mismatch);
}

TEST(ComputerResponse, ReplacementForEvidenceThatDoesNotFit) {
  struct Case {
    ComputerOutcome from;
    ComputerOutcome to;
  } cases[] = {
      {ComputerOutcome::completed, ComputerOutcome::outcome_unknown_after_dispatch},
      {ComputerOutcome::outcome_unknown_after_dispatch, ComputerOutcome::outcome_unknown_after_dispatch},
      {ComputerOutcome::blocked, ComputerOutcome::failed_before_dispatch},
      {ComputerOutcome::handoff_required, ComputerOutcome::failed_before_dispatch},
  };
  for (const auto& c : cases) {
    auto r = ComputerResponse::with_outcome("req-9", c.from);
    r.reason_code = "computer_something";
    r.apps = std::vector<AppSummary>{AppSummary{}};
    r.action_execution = ActionExecutionRecord{};
    const auto replacement = r.invalid_evidence_replacement();
    EXPECT_EQ(replacement.write(), R"({"contract_version":"kelto_computer_use_v4","request_id":"req-9","outcome":)" +
                                       json::quote(json::enum_name(c.to)) +
                                       R"(,"reason_code":"computer_response_invalid"})");
  }
  EXPECT_EQ(kUnwritableResponseText, ComputerResponse::rejected("invalid", "computer_response_invalid").write());
}

TEST(ComputerOutcome, ReadsSnakeCaseOnly) {
  EXPECT_EQ(*json::read_text<ComputerOutcome>(R"("handoff_required")"), ComputerOutcome::handoff_required);
  EXPECT_EQ(*json::read_text<ComputerOutcome>(R"({"blocked":null})"), ComputerOutcome::blocked);
  EXPECT_EQ(json::read_text<ComputerOutcome>(R"("Completed")").error(), "json_unknown_variant");
  EXPECT_EQ(diagnostic_name(ComputerOutcome::outcome_unknown_after_dispatch), "OutcomeUnknownAfterDispatch");
  EXPECT_EQ(diagnostic_name(ComputerOutcome::blocked), "Blocked");
}

}  // namespace
}  // namespace kelto::computer_use
