// The validation rules that belong to the scope, intent, binding, receipts,
// file sources, policy verdict and fallback authority alone.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kelto_computer_use_contract/binding.hpp"
#include "kelto_computer_use_contract/fallback.hpp"
#include "kelto_computer_use_contract/sources.hpp"

namespace kelto::computer_use {
namespace {

constexpr const char* kPass = nullptr;
constexpr const char* kScopeInvalid = "computer_scope_invalid";
constexpr const char* kRequestInvalid = "computer_request_invalid";
constexpr const char* kIntentInvalid = "computer_safety_intent_invalid";
constexpr const char* kReceiptInvalid = "computer_receipt_invalid";
constexpr const char* kVerdictInvalid = "computer_policy_verdict_invalid";
constexpr const char* kTargetInvalid = "computer_target_invalid";

void expect(const Status& status, const char* failure, const std::string& name) {
  if (failure == nullptr) {
    EXPECT_TRUE(status.has_value()) << name << ": " << status.error();
  } else {
    ASSERT_FALSE(status.has_value()) << name;
    EXPECT_EQ(status.error(), failure) << name;
  }
}

ComputerScope scope() {
  return {.profile_id = "p", .chat_id = "c", .run_id = "r", .tool_call_id = "t", .action_id = "a"};
}

ActionBinding binding() {
  return {.scope = scope(),
          .app = "com.example.app",
          .state_generation = 4,
          .safety_intent = {.risk_category = RiskCategory::routine,
                            .purpose = "open the file",
                            .recipient = {},
                            .data_description = {},
                            .amount_limit = {}},
          .app_authorization_receipt = {},
          .confirmation_receipt = {}};
}

template <class T>
struct Fault {
  const char* name;
  std::function<void(T&)> change;
  const char* failure;
};

TEST(ContractRules, ScopeAndIntentTexts) {
  const std::vector<Fault<ComputerScope>> scopes = {
      {"valid", [](ComputerScope&) {}, kPass},
      {"no action", [](ComputerScope& s) { s.action_id.reset(); }, kPass},
      {"profile empty", [](ComputerScope& s) { s.profile_id.clear(); }, kScopeInvalid},
      {"chat with trailing space", [](ComputerScope& s) { s.chat_id += " "; }, kScopeInvalid},
      {"run of 256 bytes", [](ComputerScope& s) { s.run_id.assign(256, 'r'); }, kPass},
      {"run of 257 bytes", [](ComputerScope& s) { s.run_id.assign(257, 'r'); }, kScopeInvalid},
      {"tool call with a control", [](ComputerScope& s) { s.tool_call_id = "t\x7f"; }, kScopeInvalid},
      {"action empty", [](ComputerScope& s) { s.action_id = ""; }, kScopeInvalid},
  };
  for (const auto& f : scopes) {
    auto s = scope();
    f.change(s);
    expect(validate_scope(s), f.failure, f.name);
  }

  using enum RiskCategory;
  struct Need {
    RiskCategory category;
    bool recipient, data, amount;  // the keys given
    const char* failure;
  };
  const Need needs[] = {
      {routine, false, false, false, kPass},
      {unknown, false, false, false, kPass},
      {captcha, false, false, false, kPass},
      {upload, true, true, false, kPass},
      {upload, true, false, false, kIntentInvalid},
      {upload, false, true, false, kIntentInvalid},
      {sensitive_transmission, true, false, true, kIntentInvalid},
      {high_impact_communication, true, true, false, kPass},
      {sensitive_eligibility, false, true, true, kIntentInvalid},
      {ordinary_purchase, true, false, true, kPass},
      {ordinary_purchase, true, true, false, kIntentInvalid},
      {consequential_financial, false, false, true, kIntentInvalid},
      {regulated_transaction, true, false, true, kPass},
      {credentials, false, true, false, kPass},
      {credentials, true, false, true, kIntentInvalid},
  };
  for (const auto& n : needs) {
    SafetyIntent intent{.risk_category = n.category, .purpose = "p", .recipient = {}, .data_description = {},
                        .amount_limit = {}};
    if (n.recipient) intent.recipient = "r";
    if (n.data) intent.data_description = "d";
    if (n.amount) intent.amount_limit = "10 EUR";
    expect(validate_intent(intent), n.failure, std::string(json::enum_name(n.category)));
  }

  const std::vector<Fault<SafetyIntent>> texts = {
      {"purpose of 512", [](SafetyIntent& i) { i.purpose.assign(512, 'p'); }, kPass},
      {"purpose of 513", [](SafetyIntent& i) { i.purpose.assign(513, 'p'); }, kIntentInvalid},
      {"purpose empty", [](SafetyIntent& i) { i.purpose.clear(); }, kIntentInvalid},
      {"recipient of 513", [](SafetyIntent& i) { i.recipient = std::string(513, 'r'); }, kIntentInvalid},
      {"data of 1024", [](SafetyIntent& i) { i.data_description = std::string(1024, 'd'); }, kPass},
      {"data of 1025", [](SafetyIntent& i) { i.data_description = std::string(1025, 'd'); }, kIntentInvalid},
      {"amount of 257", [](SafetyIntent& i) { i.amount_limit = std::string(257, '1'); }, kIntentInvalid},
      // An optional text present but empty is not the same as absent.
      {"recipient empty", [](SafetyIntent& i) { i.recipient = ""; }, kIntentInvalid},
      {"amount with a no-break space around", [](SafetyIntent& i) { i.amount_limit = "\xC2\xA0" "5"; },
       kIntentInvalid},
  };
  for (const auto& f : texts) {
    SafetyIntent intent = binding().safety_intent;
    f.change(intent);
    expect(validate_intent(intent), f.failure, f.name);
  }
}

TEST(ContractRules, BindingChecksInOrder) {
  const ConfirmationReceipt confirmed{"q", 9, ActionConfirmationResponse{}};
  const std::vector<Fault<ActionBinding>> faults = {
      {"valid", [](ActionBinding&) {}, kPass},
      {"no action id", [](ActionBinding& b) { b.scope.action_id.reset(); }, kScopeInvalid},
      {"generation 0", [](ActionBinding& b) { b.state_generation = 0; }, kScopeInvalid},
      {"app empty", [](ActionBinding& b) { b.app.clear(); }, kRequestInvalid},
      {"app of 257", [](ActionBinding& b) { b.app.assign(257, 'a'); }, kRequestInvalid},
      {"intent", [](ActionBinding& b) { b.safety_intent.risk_category = RiskCategory::upload; }, kIntentInvalid},
      {"app receipt expiry 0",
       [](ActionBinding& b) { b.app_authorization_receipt = AppAuthorizationReceipt{"q", 0, {}}; }, kReceiptInvalid},
      {"app receipt id blank",
       [](ActionBinding& b) { b.app_authorization_receipt = AppAuthorizationReceipt{" ", 1, {}}; }, kReceiptInvalid},
      {"confirmed", [&](ActionBinding& b) { b.confirmation_receipt = confirmed; }, kPass},
      {"hand-off completed",
       [](ActionBinding& b) { b.confirmation_receipt = ConfirmationReceipt{"q", 1, HandoffConfirmationResponse{true}}; },
       kPass},
      {"hand-off not completed",
       [](ActionBinding& b) { b.confirmation_receipt = ConfirmationReceipt{"q", 1, HandoffConfirmationResponse{false}}; },
       kReceiptInvalid},
      {"confirmation expiry 0",
       [](ActionBinding& b) { b.confirmation_receipt = ConfirmationReceipt{"q", 0, ActionConfirmationResponse{}}; },
       kReceiptInvalid},
      // The first failure in the rule's order is the one reported.
      {"scope before app",
       [](ActionBinding& b) {
         b.state_generation = 0;
         b.app.clear();
       },
       kScopeInvalid},
      {"app before intent",
       [](ActionBinding& b) {
         b.app.clear();
         b.safety_intent.purpose.clear();
       },
       kRequestInvalid},
      {"intent before receipts",
       [](ActionBinding& b) {
         b.safety_intent.purpose.clear();
         b.app_authorization_receipt = AppAuthorizationReceipt{"", 0, {}};
       },
       kIntentInvalid},
  };
  for (const auto& f : faults) {
    auto b = binding();
    f.change(b);
    expect(validate_binding(b), f.failure, f.name);
  }

  auto desktop = binding();
  expect(validate_desktop_binding(desktop), kScopeInvalid, "desktop binding naming an app");
  desktop.app = std::string(kPrimaryDesktopApp);
  expect(validate_desktop_binding(desktop), kPass, "desktop binding");
  desktop.safety_intent.purpose.clear();
  expect(validate_desktop_binding(desktop), kIntentInvalid, "desktop binding rule first");
  desktop = binding();
  desktop.app = std::string(kPrimaryDesktopApp) + " ";
  expect(validate_desktop_binding(desktop), kRequestInvalid, "desktop app with a trailing space");
}

TEST(ContractRules, FileSourceBelongsToTheRequest) {
  const CheckedFileSource source{"ref", "viewer", "grant", "7", "p", "c", "tab"};
  struct Case {
    const char* name;
    std::string source_ref;
    std::function<void(CheckedFileSource&)> change;
    const char* failure;
  };
  const std::vector<Case> cases = {
      {"valid", "ref", [](CheckedFileSource&) {}, kPass},
      {"other reference", "ref2", [](CheckedFileSource&) {}, kScopeInvalid},
      {"other profile", "ref", [](CheckedFileSource& s) { s.source_profile_id = "q"; }, kScopeInvalid},
      {"other chat", "ref", [](CheckedFileSource& s) { s.source_chat_id = "d"; }, kScopeInvalid},
      {"request reference blank", " ", [](CheckedFileSource&) {}, kRequestInvalid},
      {"tab of 257", "ref", [](CheckedFileSource& s) { s.source_tab_id.assign(257, 't'); }, kRequestInvalid},
      {"revision empty", "ref", [](CheckedFileSource& s) { s.expected_revision.clear(); }, kRequestInvalid},
      {"bad text before mismatch", "ref",
       [](CheckedFileSource& s) {
         s.source_chat_id = "d";
         s.viewer_session_id = "\t";
       },
       kRequestInvalid},
  };
  for (const auto& c : cases) {
    auto s = source;
    c.change(s);
    expect(validate_file_source(c.source_ref, s, "p", "c"), c.failure, c.name);
  }
}

ComputerPolicyVerdict verdict() {
  return {.authority_version = std::string(kPolicyVerdictVersion),
          .verdict_id = "v",
          .source = ComputerPolicyVerdictSource::top_level_user_message,
          .source_message_id = "m",
          .action_id = "computer_action_1",
          .expires_at_unix_ms = 1,
          .risk_floor = ComputerPolicyRiskFloor::confirm,
          .preauthorized_risk_category = {}};
}

TEST(ContractRules, PolicyVerdictFitsItsRequest) {
  const std::optional<std::string> action = "computer_action_1";
  const std::optional<std::string> other_action = "computer_action_2";
  const std::optional<std::string> no_action;
  struct Case {
    const char* name;
    std::function<void(ComputerPolicyVerdict&, VerdictSubject&)> change;
    const char* failure;
    bool derives = true;  // whether the expected identifier is asked for
  };
  using Floor = ComputerPolicyRiskFloor;
  using Source = ComputerPolicyVerdictSource;
  const std::vector<Case> cases = {
      {"valid", [](auto&, auto&) {}, kPass},
      {"automatic from the chat mode",
       [](auto& v, auto&) {
         v.risk_floor = Floor::automatic;
         v.source = Source::chat_permission_mode;
       },
       kPass},
      {"automatic from a message", [](auto& v, auto&) { v.risk_floor = Floor::automatic; }, kVerdictInvalid, false},
      {"hand-off from the chat mode",
       [](auto& v, auto&) {
         v.risk_floor = Floor::handoff;
         v.source = Source::chat_permission_mode;
       },
       kVerdictInvalid, false},
      {"other version", [](auto& v, auto&) { v.authority_version = "kelto_computer_policy_v2"; }, kVerdictInvalid,
       false},
      {"never expires", [](auto& v, auto&) { v.expires_at_unix_ms = 0; }, kVerdictInvalid, false},
      {"on an observation", [](auto&, auto& s) { s.observation = true; }, kVerdictInvalid, false},
      {"verdict id blank", [](auto& v, auto&) { v.verdict_id = ""; }, kVerdictInvalid, false},
      {"message id of 257", [](auto& v, auto&) { v.source_message_id.assign(257, 'm'); }, kVerdictInvalid, false},
      {"scope without action", [&](auto&, auto& s) { s.scope_action_id = &no_action; }, kVerdictInvalid, false},
      {"scope names another action", [&](auto&, auto& s) { s.scope_action_id = &other_action; }, kVerdictInvalid,
       false},
      {"derived identifier differs",
       [&](auto& v, auto& s) {
         v.action_id = "computer_action_2";
         s.scope_action_id = &other_action;
       },
       kVerdictInvalid},
      {"preauthorized upload on an upload",
       [](auto& v, auto& s) {
         v.preauthorized_risk_category = RiskCategory::upload;
         s.intent_category = RiskCategory::upload;
       },
       kPass},
      {"preauthorized upload with the hand-off floor",
       [](auto& v, auto& s) {
         v.preauthorized_risk_category = RiskCategory::upload;
         v.risk_floor = Floor::handoff;
         s.intent_category = RiskCategory::upload;
       },
       kVerdictInvalid},
      {"preauthorized category differs",
       [](auto& v, auto& s) {
         v.preauthorized_risk_category = RiskCategory::upload;
         s.intent_category = RiskCategory::ordinary_settings;
       },
       kVerdictInvalid},
      {"preauthorized without an intent in the request",
       [](auto& v, auto&) { v.preauthorized_risk_category = RiskCategory::upload; }, kVerdictInvalid},
      {"credentials cannot be preauthorized",
       [](auto& v, auto& s) {
         v.preauthorized_risk_category = RiskCategory::credentials;
         s.intent_category = RiskCategory::credentials;
       },
       kVerdictInvalid},
  };
  for (const auto& c : cases) {
    auto v = verdict();
    VerdictSubject subject{.observation = false, .scope_action_id = &action, .intent_category = {}};
    c.change(v, subject);
    bool asked = false;
    // What the request derives, whatever its scope names.
    const std::string derived = "computer_action_1";
    expect(validate_verdict_for(v, subject,
                                [&]() -> Result<std::string> {
                                  asked = true;
                                  return derived;
                                }),
           c.failure, c.name);
    EXPECT_EQ(asked, c.derives) << c.name;
  }
  // The derivation's own failure is returned as is.
  auto failed = validate_verdict_for(verdict(), {.observation = false, .scope_action_id = &action, .intent_category = {}},
                                     []() -> Result<std::string> { return fail("computer_request_invalid"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kRequestInvalid);
}

TEST(ContractRules, FallbackAuthorityMatchesItsPress) {
  const ComputerScope press_scope = scope();
  const KeltoFallbackAuthority base{.authority_version = std::string(kFallbackAuthorityVersion),
                                    .source_operation = std::string(kFallbackSourceOperation),
                                    .source_status = KeltoFallbackAuthorityStatus::unavailable,
                                    .source_generation = 9,
                                    .source_call_id = "call",
                                    .profile_id = "p",
                                    .chat_id = "c",
                                    .run_id = "r",
                                    .action_id = "a",
                                    .target_id = std::string(kFallbackTargetId),
                                    .target_label = std::string(kFallbackTargetLabel),
                                    .issued_at_unix_ms = 1'000,
                                    .expires_at_unix_ms = 61'000};
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Fault<KeltoFallbackAuthority>> faults = {
      {"valid, the whole minute", [](auto&) {}, kPass},
      {"insufficient is the same", [](auto& a) { a.source_status = KeltoFallbackAuthorityStatus::insufficient; },
       kPass},
      {"one millisecond too long", [](auto& a) { a.expires_at_unix_ms = 61'001; }, kRequestInvalid},
      {"expires when issued", [](auto& a) { a.expires_at_unix_ms = a.issued_at_unix_ms; }, kRequestInvalid},
      {"expires before issued", [](auto& a) { a.expires_at_unix_ms = 999; }, kRequestInvalid},
      {"issued at 0",
       [](auto& a) {
         a.issued_at_unix_ms = 0;
         a.expires_at_unix_ms = 1;
       },
       kRequestInvalid},
      {"window at the top of the range",
       [](auto& a) {
         a.issued_at_unix_ms = kMax - 5;
         a.expires_at_unix_ms = kMax;
       },
       kPass},
      {"window across the whole range",
       [](auto& a) {
         a.issued_at_unix_ms = 1;
         a.expires_at_unix_ms = kMax;
       },
       kRequestInvalid},
      {"call id blank", [](auto& a) { a.source_call_id = " "; }, kRequestInvalid},
      {"label of 241", [](auto& a) { a.target_label.assign(241, 'l'); }, kTargetInvalid},
      {"other version", [](auto& a) { a.authority_version = "kelto_ui_fallback_authority_v2"; }, kRequestInvalid},
      {"other issuer", [](auto& a) { a.source_operation = "functions.other"; }, kRequestInvalid},
      {"other generation", [](auto& a) { a.source_generation = 8; }, kRequestInvalid},
      {"other profile", [](auto& a) { a.profile_id = "q"; }, kRequestInvalid},
      {"other run", [](auto& a) { a.run_id = "s"; }, kRequestInvalid},
      {"other action", [](auto& a) { a.action_id = "b"; }, kRequestInvalid},
      {"other control", [](auto& a) { a.target_id = "kelto.safe.press.other"; }, kRequestInvalid},
      {"other label", [](auto& a) { a.target_label = "chats"; }, kRequestInvalid},
      {"label rule before identity",
       [](auto& a) {
         a.target_label = "";
         a.run_id = "s";
       },
       kTargetInvalid},
  };
  const FallbackPressSubject subject{.source_generation = 9,
                                     .scope = &press_scope,
                                     .target_id = kFallbackTargetId,
                                     .target_label = kFallbackTargetLabel};
  for (const auto& f : faults) {
    auto a = base;
    f.change(a);
    expect(validate_fallback_authority(a, subject), f.failure, f.name);
  }
  ComputerScope observing = scope();
  observing.action_id.reset();
  expect(validate_fallback_authority(base, {.source_generation = 9,
                                            .scope = &observing,
                                            .target_id = kFallbackTargetId,
                                            .target_label = kFallbackTargetLabel}),
         kRequestInvalid, "press scope without action");
}

}  // namespace
}  // namespace kelto::computer_use
