#include "kelto_computer_use_contract/evidence.hpp"

#include "kelto_computer_use_contract/request.hpp"
#include "open_app_fixture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelto::computer_use {
namespace {

using testing::open_app;

using enum ActionExecutionViolation;
using V = std::optional<ActionExecutionViolation>;

ActionExecutionRecord record(std::string_view text) {
  auto read = json::read_text<ActionExecutionRecord>(text);
  EXPECT_TRUE(read) << text;
  return read ? *read : ActionExecutionRecord{};
}

V violation(const ActionCheck& check) { return check ? V{} : V{check.error()}; }

// Shapes that pass on their own, reused below.
constexpr const char* kDispatchedSystemApi =
    R"({"dispatch":"dispatched","effect":"unverifiable","requested_delivery":"not_applicable",)"
    R"("actual_delivery":"not_applicable","route":"system_api"})";
constexpr const char* kUnknownForeground =
    R"({"dispatch":"outcome_unknown_after_dispatch","effect":"unverifiable","requested_delivery":"foreground",)"
    R"("actual_delivery":"unknown","route":"foreground_input"})";
constexpr const char* kRefusedWithPermission =
    R"({"dispatch":"not_dispatched","effect":"refused","requested_delivery":"background",)"
    R"("escalation":{"kind":"request_permission","timing":"before_action_dispatch"}})";
constexpr const char* kReuse =
    R"({"dispatch":"not_dispatched","effect":"confirmed","requested_delivery":"background",)"
    R"("actual_delivery":"not_applicable","route":"not_applicable","evidence":["value_readback"],"delivered_count":0})";

std::string with(std::string base, std::string_view members) {
  base.pop_back();
  base += ",";
  base += members;
  base += "}";
  return base;
}

std::string evidence_list(int n, std::string_view kind) {
  std::string out = "\"evidence\":[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += json::quote(kind);
  }
  return out + "]";
}

TEST(ActionEvidence, ValidateRulesInOrder) {
  const std::string confirmed_base =
      R"({"dispatch":"dispatched","effect":"confirmed","requested_delivery":"foreground",)"
      R"("actual_delivery":"foreground","route":"foreground_input"})";
  struct Case {
    std::string text;
    V expected;
  } cases[] = {
      // Evidence count before duplicates; duplicates before everything else.
      {with(confirmed_base, evidence_list(17, "window_change")), too_much_evidence},
      {with(confirmed_base, evidence_list(2, "window_change")), duplicate_evidence},
      {with(kRefusedWithPermission, evidence_list(2, "window_change")), duplicate_evidence},
      // Effect rules.
      {with(confirmed_base, R"("evidence":["native_api_receipt"])"), confirmed_without_readback},
      {with(confirmed_base, R"("evidence":["operator_observation"])"), confirmed_without_readback},
      {with(confirmed_base, R"("evidence":["native_api_receipt","focus_readback"])"), V{}},
      {R"({"dispatch":"dispatched","effect":"refused","requested_delivery":"foreground"})", refused_after_dispatch},
      {R"({"dispatch":"outcome_unknown_after_dispatch","effect":"partial","requested_delivery":"foreground",)"
       R"("actual_delivery":"unknown","route":"foreground_input"})",
       partial_without_delivered_count},
      {R"({"dispatch":"outcome_unknown_after_dispatch","effect":"partial","requested_delivery":"foreground",)"
       R"("actual_delivery":"unknown","route":"foreground_input","delivered_count":0})",
       partial_without_delivered_count},
      {R"({"dispatch":"not_dispatched","effect":"partial","requested_delivery":"foreground"})",
       partial_without_delivered_count},
      {R"({"dispatch":"outcome_unknown_after_dispatch","effect":"partial","requested_delivery":"foreground",)"
       R"("actual_delivery":"unknown","route":"foreground_input","delivered_count":3})",
       V{}},
      // Dispatched shapes.
      {kDispatchedSystemApi, V{}},
      {R"({"dispatch":"dispatched","effect":"unverifiable","requested_delivery":"not_applicable",)"
       R"("actual_delivery":"not_applicable","route":"accessibility_semantic"})",
       dispatched_shape_invalid},
      {R"({"dispatch":"dispatched","effect":"unverifiable","requested_delivery":"not_applicable",)"
       R"("actual_delivery":"not_applicable"})",
       dispatched_shape_invalid},
      {R"({"dispatch":"dispatched","effect":"unverifiable","requested_delivery":"not_applicable",)"
       R"("actual_delivery":"not_applicable","route":"not_applicable"})",
       dispatched_shape_invalid},
      {with(kDispatchedSystemApi, R"("delivered_count":0)"), dispatched_shape_invalid},
      {R"({"dispatch":"dispatched","effect":"unverifiable","requested_delivery":"not_applicable",)"
       R"("actual_delivery":"foreground","route":"foreground_input"})",
       dispatched_shape_invalid},
      {R"({"dispatch":"dispatched","effect":"unverifiable","requested_delivery":"foreground",)"
       R"("route":"foreground_input"})",
       dispatched_shape_invalid},
      // Nothing dispatched: a refusal or the reuse shape, nothing between.
      {kRefusedWithPermission, V{}},
      {kReuse, V{}},
      {R"({"dispatch":"not_dispatched","effect":"confirmed","requested_delivery":"background",)"
       R"("actual_delivery":"not_applicable","route":"not_applicable","evidence":["value_readback"]})",
       not_dispatched_shape_invalid},
      {R"({"dispatch":"not_dispatched","effect":"confirmed","requested_delivery":"background",)"
       R"("actual_delivery":"not_applicable","route":"not_applicable","evidence":["window_change"],"delivered_count":0})",
       not_dispatched_shape_invalid},
      {with(kReuse, R"("escalation":{"kind":"request_permission","timing":"before_action_dispatch"})"),
       not_dispatched_shape_invalid},
      {R"({"dispatch":"not_dispatched","effect":"refused","requested_delivery":"background","route":"system_api"})",
       not_dispatched_shape_invalid},
      {R"({"dispatch":"not_dispatched","effect":"unverifiable","requested_delivery":"background"})",
       not_dispatched_shape_invalid},
      // Unknown dispatch shapes.
      {kUnknownForeground, V{}},
      {R"({"dispatch":"outcome_unknown_after_dispatch","effect":"suspected_noop","requested_delivery":"foreground",)"
       R"("actual_delivery":"unknown","route":"foreground_input"})",
       unknown_dispatch_shape_invalid},
      {R"({"dispatch":"outcome_unknown_after_dispatch","effect":"unverifiable","requested_delivery":"foreground",)"
       R"("actual_delivery":"foreground","route":"foreground_input"})",
       unknown_dispatch_shape_invalid},
      {R"({"dispatch":"outcome_unknown_after_dispatch","effect":"unverifiable","requested_delivery":"foreground",)"
       R"("actual_delivery":"unknown","route":"not_applicable"})",
       unknown_dispatch_shape_invalid},
      // Escalation timing: after-dispatch observation only follows an unknown dispatch.
      {with(kDispatchedSystemApi, R"("escalation":{"kind":"refresh_observation","timing":"after_dispatch_observation_only"})"),
       escalation_timing_invalid},
      {with(kUnknownForeground, R"("escalation":{"kind":"refresh_observation","timing":"after_dispatch_observation_only"})"),
       V{}},
      {with(kUnknownForeground, R"("escalation":{"kind":"activate_target","timing":"after_dispatch_observation_only"})"),
       escalation_timing_invalid},
      {with(kDispatchedSystemApi,
            R"("escalation":{"kind":"activate_target","timing":"before_action_dispatch"})"),
       V{}},
      {with(kUnknownForeground, R"("escalation":["handoff_to_person","before_action_dispatch"])"), V{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(violation(record(c.text).validate()), c.expected) << c.text;
  }
}

TEST(ActionEvidence, OutcomeFit) {
  const ComputerOutcome all[] = {ComputerOutcome::completed,
                                 ComputerOutcome::failed_before_dispatch,
                                 ComputerOutcome::cancelled_before_dispatch,
                                 ComputerOutcome::outcome_unknown_after_dispatch,
                                 ComputerOutcome::authorization_required,
                                 ComputerOutcome::confirmation_required,
                                 ComputerOutcome::handoff_required,
                                 ComputerOutcome::blocked};
  struct Case {
    const char* text;
    ComputerOutcome fits;  // the outcomes that fit: this one, or every "nothing dispatched" one
    bool every_not_dispatched;
  } cases[] = {
      {kDispatchedSystemApi, ComputerOutcome::completed, false},
      {kUnknownForeground, ComputerOutcome::outcome_unknown_after_dispatch, false},
      {kReuse, ComputerOutcome::completed, false},
      {kRefusedWithPermission, ComputerOutcome::failed_before_dispatch, true},
  };
  for (const auto& c : cases) {
    const auto r = record(c.text);
    for (auto outcome : all) {
      const bool fits = c.every_not_dispatched
                            ? expected_dispatch(outcome) == DispatchCertainty::not_dispatched
                            : outcome == c.fits;
      EXPECT_EQ(violation(r.validate_for_outcome(outcome)), fits ? V{} : V{outcome_mismatch})
          << c.text << " under " << json::enum_name(outcome);
    }
  }
  // The record's own fault is reported before the fit.
  EXPECT_EQ(violation(record(with(kDispatchedSystemApi, R"("delivered_count":0)"))
                          .validate_for_outcome(ComputerOutcome::blocked)),
            V{dispatched_shape_invalid});
}

TEST(ActionEvidence, ReuseShapeIsRecognisedByFieldsAlone) {
  EXPECT_TRUE(ActionExecutionRecord::verified_app_reuse().is_verified_app_reuse());
  EXPECT_EQ(record(kReuse), ActionExecutionRecord::verified_app_reuse());
  auto launched = ActionExecutionRecord::verified_app_reuse();
  launched.delivered_count = 1;
  EXPECT_FALSE(launched.is_verified_app_reuse());
  auto missing_count = ActionExecutionRecord::verified_app_reuse();
  missing_count.delivered_count.reset();
  EXPECT_FALSE(missing_count.is_verified_app_reuse());
  EXPECT_EQ(violation(missing_count.validate()), V{not_dispatched_shape_invalid});
}

TEST(ActionEvidence, ReuseFitsOnlyAPlainOpenApp) {
  const auto reuse = ActionExecutionRecord::verified_app_reuse();
  const auto plain = [] { return open_app("app_1"); };
  struct Case {
    const char* what;
    ComputerRequest request;
    V expected;
  } cases[] = {
      {"plain open_app", ComputerRequest{plain()}, V{}},
      {"with an authorization receipt",
       ComputerRequest{[&] {
         auto op = plain();
         op.app_authorization_receipt = AppAuthorizationReceipt{};
         return op;
       }()},
       V{}},
      {"with a URL",
       ComputerRequest{[&] {
         auto op = plain();
         op.urls = {"https://a.example/"};
         return op;
       }()},
       not_dispatched_shape_invalid},
      {"with a source reference",
       ComputerRequest{[&] {
         auto op = plain();
         op.source_ref = "src";
         return op;
       }()},
       not_dispatched_shape_invalid},
      {"with a checked file source",
       ComputerRequest{[&] {
         auto op = plain();
         op.checked_file_source = CheckedFileSource{};
         return op;
       }()},
       not_dispatched_shape_invalid},
      {"a further instance",
       ComputerRequest{[&] {
         auto op = plain();
         op.additional_instance = true;
         return op;
       }()},
       not_dispatched_shape_invalid},
      {"with a safety intent",
       ComputerRequest{[&] {
         auto op = plain();
         op.safety_intent = SafetyIntent{};
         return op;
       }()},
       not_dispatched_shape_invalid},
      {"with a confirmation receipt",
       ComputerRequest{[&] {
         auto op = plain();
         op.confirmation_receipt = ConfirmationReceipt{};
         return op;
       }()},
       not_dispatched_shape_invalid},
      {"another operation", ComputerRequest{ListApps{}}, not_dispatched_shape_invalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(violation(reuse.validate_for_request(c.request, ComputerOutcome::completed)), c.expected) << c.what;
  }
  // The outcome comes before the request; other shapes need nothing of it.
  EXPECT_EQ(violation(reuse.validate_for_request(cases[2].request, ComputerOutcome::blocked)), V{outcome_mismatch});
  EXPECT_EQ(violation(record(kDispatchedSystemApi).validate_for_request(ComputerRequest{ListApps{}},
                                                                         ComputerOutcome::completed)),
            V{});
}

TEST(ActionEvidence, ReadsAndWrites) {
  const char* text =
      R"({"dispatch":"dispatched","effect":"unverifiable","requested_delivery":"foreground",)"
      R"("actual_delivery":"foreground","route":"foreground_input","evidence":[],"delivered_count":1})";
  auto r = record(text);
  EXPECT_EQ(json::write(r),
            R"({"dispatch":"dispatched","effect":"unverifiable","requested_delivery":"foreground",)"
            R"("actual_delivery":"foreground","route":"foreground_input","delivered_count":1})");
  EXPECT_EQ(json::write(record(with(kUnknownForeground,
                                    R"("evidence":["window_change","focus_readback"],"escalation":)"
                                    R"({"timing":"after_dispatch_observation_only","kind":"refresh_observation"})"))),
            R"({"dispatch":"outcome_unknown_after_dispatch","effect":"unverifiable","requested_delivery":"foreground",)"
            R"("actual_delivery":"unknown","route":"foreground_input","evidence":["window_change","focus_readback"],)"
            R"("escalation":{"kind":"refresh_observation","timing":"after_dispatch_observation_only"}})");

  auto nulled = json::read_text<ActionExecutionRecord>(
      R"({"dispatch":"dispatched","effect":"unverifiable","requested_delivery":"foreground",)"
      R"("actual_delivery":null,"route":null,"escalation":null,"delivered_count":null})");
  ASSERT_TRUE(nulled);
  EXPECT_FALSE(nulled->delivered_count);
  EXPECT_FALSE(nulled->actual_delivery);

  struct Refused {
    const char* text;
    const char* reason;
  } refused[] = {
      {R"({"dispatch":"dispatched","effect":"unverifiable","requested_delivery":"foreground","evidence":null})",
       "json_type_invalid"},
      {R"({"dispatch":"dispatched","effect":"unverifiable","requested_delivery":"foreground","note":"x"})",
       "json_unknown_key"},
      {R"({"dispatch":"dispatched","dispatch":"dispatched","effect":"unverifiable","requested_delivery":"foreground"})",
       "json_duplicate_key"},
      {R"({"dispatch":"dispatched","effect":"unverifiable"})", "json_missing_key"},
      {R"({"dispatch":"dispatched","effect":"unverifiable","requested_delivery":"foreground","delivered_count":-1})",
       "json_number_out_of_range"},
      {R"({"dispatch":"dispatched","effect":"unverifiable","requested_delivery":"foreground","delivered_count":4294967296})",
       "json_number_out_of_range"},
      {R"({"dispatch":"dispatched","effect":"unverifiable","requested_delivery":"foreground","delivered_count":1.0})",
       "json_number_out_of_range"},
      {R"({"dispatch":"sent","effect":"unverifiable","requested_delivery":"foreground"})", "json_unknown_variant"},
      {R"({"dispatch":"dispatched","effect":"unverifiable","requested_delivery":"foreground",)"
       R"("escalation":{"kind":"activate_target"}})",
       "json_missing_key"},
      {R"({"dispatch":"dispatched","effect":"unverifiable","requested_delivery":"foreground",)"
       R"("escalation":{"kind":"activate_target","timing":"before_action_dispatch","why":1}})",
       "json_unknown_key"},
  };
  for (const auto& c : refused) {
    auto read = json::read_text<ActionExecutionRecord>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.reason) << c.text;
  }
}

struct Holder {
  ActionExecutionRecord action_execution;
  static constexpr auto keys = json::keys(json::required("action_execution", &Holder::action_execution));
};

TEST(ActionEvidence, PositionalFormNestedInAnotherRecord) {
  auto held = json::read_text<Holder>(
      R"({"action_execution":[{"dispatched":null},"unverifiable","foreground","foreground","foreground_input",[],)"
      R"(["activate_target","before_action_dispatch"],1]})");
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(held->action_execution.dispatch, DispatchCertainty::dispatched);
  EXPECT_EQ(held->action_execution.escalation->kind, EscalationKind::activate_target);
  EXPECT_EQ(held->action_execution.delivered_count, 1u);
  EXPECT_TRUE(json::read_text<Holder>(R"({"action_execution":["dispatched","unverifiable","foreground"]})"));
  EXPECT_EQ(json::read_text<Holder>(R"({"action_execution":["dispatched","unverifiable"]})").error(),
            "json_missing_key");
  EXPECT_EQ(json::read_text<Holder>(
                R"({"action_execution":["dispatched","unverifiable","foreground",null,null,[],null,1,2]})")
                .error(),
            "json_array_length_invalid");
}

}  // namespace
}  // namespace kelto::computer_use
