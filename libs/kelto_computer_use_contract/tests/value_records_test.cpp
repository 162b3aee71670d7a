// Reading and writing of the value, evidence, scope, intent, binding, verdict
// and fallback records: one table per reading manner.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "kelto_computer_use_contract/binding.hpp"
#include "kelto_computer_use_contract/fallback.hpp"
#include "kelto_computer_use_contract/sources.hpp"
#include "kelto_computer_use_contract/values.hpp"

namespace kelto::computer_use {
namespace {

// Reads T as it stands inside a request: a key's value, where the array form
// is admitted too.
template <class T>
Result<T> nested(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  T out{};
  auto status = json::Codec<T>::read(*v, out);
  if (!status) return std::unexpected(status.error());
  return out;
}

struct Row {
  const char* name;
  std::function<Status(std::string_view)> read;
  std::string text;
  const char* failure;  // nullptr: reads
};

template <class T>
Status reads(std::string_view text) {
  auto r = nested<T>(text);
  if (!r) return std::unexpected(r.error());
  return ok();
}

void run(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    auto status = row.read(row.text);
    if (row.failure == nullptr) {
      EXPECT_TRUE(status.has_value()) << row.name << ": " << status.error();
    } else {
      ASSERT_FALSE(status.has_value()) << row.name;
      EXPECT_EQ(status.error(), row.failure) << row.name;
    }
  }
}

constexpr const char* kTypeInvalid = "json_type_invalid";
constexpr const char* kRange = "json_number_out_of_range";
constexpr const char* kUnknownKey = "json_unknown_key";
constexpr const char* kMissing = "json_missing_key";
constexpr const char* kLength = "json_array_length_invalid";
constexpr const char* kVariant = "json_unknown_variant";

const std::string kScope = R"({"profile_id":"p","chat_id":"c","run_id":"r","tool_call_id":"t","action_id":"a"})";
const std::string kIntent = R"({"risk_category":"routine","purpose":"open"})";
const std::string kAuthority =
    R"({"authority_version":"kelto_ui_fallback_authority_v1","source_operation":"functions.kelto_control",)"
    R"("source_status":"unavailable","source_generation":9,"source_call_id":"call","profile_id":"p",)"
    R"("chat_id":"c","run_id":"r","action_id":"a","target_id":"kelto.safe.press.open-chats",)"
    R"("target_label":"Chats","issued_at_unix_ms":1000,"expires_at_unix_ms":2000})";

std::string without(std::string text, const std::string& member) {
  auto at = text.find(member);
  EXPECT_NE(at, std::string::npos) << member;
  text.erase(at, member.size());
  return text;
}

TEST(ContractRecords, PlainAndArrayForms) {
  run({
      // Targets: objects, or arrays of exactly their key count.
      {"element 0", reads<SemanticTarget>, R"({"element_index":0})", nullptr},
      {"element u32 max as array", reads<SemanticTarget>, "[4294967295]", nullptr},
      {"element beyond u32", reads<SemanticTarget>, R"({"element_index":4294967296})", kRange},
      {"element negative", reads<SemanticTarget>, R"({"element_index":-1})", kRange},
      {"element array of two", reads<SemanticTarget>, "[1,2]", kLength},
      {"point as array", reads<ScreenshotPoint>, "[0,0]", nullptr},
      {"point x as float", reads<ScreenshotPoint>, R"({"x":1.0,"y":0})", kRange},
      {"point x as text", reads<ScreenshotPoint>, R"({"x":"1","y":0})", kTypeInvalid},
      {"point null", reads<ScreenshotPoint>, "null", kTypeInvalid},
      {"drag start missing y", reads<DragTarget>, R"({"start":{"x":1},"end":[3,4]})", kMissing},
      {"drag end before start", reads<DragTarget>, R"({"end":[3,4],"start":[1,2]})", nullptr},
      {"drag of one point", reads<DragTarget>, "[[1,2]]", kLength},
      // Evidence records.
      {"file source", reads<CheckedFileSource>,
       R"({"source_ref":"s","viewer_session_id":"v","sharing_grant_id":"g","expected_revision":"1",)"
       R"("source_profile_id":"p","source_chat_id":"c","source_tab_id":"t"})",
       nullptr},
      {"file source revision as number", reads<CheckedFileSource>,
       R"({"source_ref":"s","viewer_session_id":"v","sharing_grant_id":"g","expected_revision":1,)"
       R"("source_profile_id":"p","source_chat_id":"c","source_tab_id":"t"})",
       kTypeInvalid},
      {"file source without tab", reads<CheckedFileSource>,
       R"({"source_ref":"s","viewer_session_id":"v","sharing_grant_id":"g","expected_revision":"1",)"
       R"("source_profile_id":"p","source_chat_id":"c"})",
       kMissing},
      {"file source eighth key", reads<CheckedFileSource>,
       R"({"source_ref":"s","viewer_session_id":"v","sharing_grant_id":"g","expected_revision":"1",)"
       R"("source_profile_id":"p","source_chat_id":"c","source_tab_id":"t","source_url":"u"})",
       kUnknownKey},
      {"file source array of six", reads<CheckedFileSource>, R"(["s","v","g","1","p","c"])", kLength},
      {"app receipt", reads<AppAuthorizationReceipt>,
       R"({"approval_request_id":"q","expires_at_unix_ms":18446744073709551615,"response":{"computer_app_access":"once"}})",
       nullptr},
      {"app receipt expiry zero, array form", reads<AppAuthorizationReceipt>, R"(["q",0,["always"]])", nullptr},
      {"app receipt expiry negative", reads<AppAuthorizationReceipt>, R"(["q",-1,["always"]])", kRange},
      {"app receipt expiry fraction", reads<AppAuthorizationReceipt>, R"(["q",1.5,["always"]])", kRange},
      {"app receipt with empty response", reads<AppAuthorizationReceipt>, R"(["q",1,{}])", kMissing},
      {"app receipt response null", reads<AppAuthorizationReceipt>, R"(["q",1,null])", kTypeInvalid},
      {"confirmation receipt as array", reads<ConfirmationReceipt>, R"(["q",1,{}])", nullptr},
      {"confirmation receipt of two", reads<ConfirmationReceipt>, R"(["q",1])", kLength},
      {"confirmation receipt of four", reads<ConfirmationReceipt>, R"(["q",1,{},1])", kLength},
      {"confirmation receipt with app answer", reads<ConfirmationReceipt>,
       R"(["q",1,{"computer_app_access":"once"}])", kTypeInvalid},
      {"confirmation receipt response null", reads<ConfirmationReceipt>, R"(["q",1,null])", kTypeInvalid},
      // Scope and intent.
      {"scope with action", reads<ComputerScope>, kScope, nullptr},
      {"scope action null", reads<ComputerScope>, R"({"profile_id":"p","chat_id":"c","run_id":"r","tool_call_id":"t","action_id":null})", nullptr},
      {"scope without tool call", reads<ComputerScope>, R"({"profile_id":"p","chat_id":"c","run_id":"r"})", kMissing},
      {"scope array of four", reads<ComputerScope>, R"(["p","c","r","t"])", nullptr},
      {"scope array of six", reads<ComputerScope>, R"(["p","c","r","t","a","x"])", kLength},
      {"intent array of two", reads<SafetyIntent>, R"(["routine","open"])", nullptr},
      {"intent array of one", reads<SafetyIntent>, R"(["routine"])", kMissing},
      {"intent amount as number", reads<SafetyIntent>, R"({"risk_category":"ordinary_purchase","purpose":"p","amount_limit":5})", kTypeInvalid},
      {"intent notes", reads<SafetyIntent>, R"({"risk_category":"routine","purpose":"p","notes":"n"})", kUnknownKey},
      // Verdict.
      {"verdict", reads<ComputerPolicyVerdict>,
       R"({"authority_version":"kelto_computer_policy_v1","verdict_id":"v","source":"top_level_user_message",)"
       R"("source_message_id":"m","action_id":"a","expires_at_unix_ms":5,"risk_floor":"confirm"})",
       nullptr},
      {"verdict without floor", reads<ComputerPolicyVerdict>,
       R"({"authority_version":"kelto_computer_policy_v1","verdict_id":"v","source":"top_level_user_message",)"
       R"("source_message_id":"m","action_id":"a","expires_at_unix_ms":5})",
       kMissing},
      // Fallback authority: 13 keys, each required.
      {"authority", reads<KeltoFallbackAuthority>, kAuthority, nullptr},
      {"authority issued after expiry", reads<KeltoFallbackAuthority>,
       without(kAuthority, R"("issued_at_unix_ms":1000,)").insert(1, R"("issued_at_unix_ms":3000,)"), nullptr},
      {"authority fourteenth key", reads<KeltoFallbackAuthority>,
       std::string(kAuthority).insert(1, R"("target_labels":"Chats",)"), kUnknownKey},
      {"authority without call id", reads<KeltoFallbackAuthority>, without(kAuthority, R"("source_call_id":"call",)"),
       kMissing},
      {"authority missing two reports the first", reads<KeltoFallbackAuthority>,
       without(without(kAuthority, R"(,"expires_at_unix_ms":2000)"), R"("source_operation":"functions.kelto_control",)"),
       kMissing},
      {"authority version as number", reads<KeltoFallbackAuthority>,
       without(kAuthority, R"("authority_version":"kelto_ui_fallback_authority_v1",)").insert(1, R"("authority_version":1,)"),
       kTypeInvalid},
      {"authority array of 13", reads<KeltoFallbackAuthority>,
       R"(["v","o","insufficient",9,"call","p","c","r","a","t","l",1,2])", nullptr},
      {"authority array of 12", reads<KeltoFallbackAuthority>,
       R"(["v","o","insufficient",9,"call","p","c","r","a","t","l",1])", kLength},
  });
}

TEST(ContractRecords, NamedChoices) {
  run({
      {"string", reads<MouseButton>, R"("left")", nullptr},
      {"name with null", reads<MouseButton>, R"({"left":null})", nullptr},
      {"name with empty object", reads<MouseButton>, R"({"left":{}})", nullptr},
      {"capital", reads<MouseButton>, R"("Left")", kVariant},
      {"name with 1", reads<MouseButton>, R"({"left":1})", kTypeInvalid},
      {"empty object", reads<MouseButton>, "{}", kTypeInvalid},
      {"two names", reads<MouseButton>, R"({"left":null,"right":null})", kTypeInvalid},
      {"number", reads<MouseButton>, "0", kTypeInvalid},
      {"null", reads<SecondaryAction>, "null", kTypeInvalid},
      {"desktop", reads<DesktopScope>, R"({"primary":{}})", nullptr},
      {"desktop other", reads<DesktopScope>, R"("secondary")", kVariant},
      {"risk in capitals", reads<RiskCategory>, R"("UPLOAD")", kVariant},
      {"risk not in the table", reads<RiskCategory>, R"("delete")", kVariant},
      {"app access capitalised", reads<ComputerAppAccess>, R"("Once")", kVariant},
      {"status in other case", reads<KeltoFallbackAuthorityStatus>, R"("Insufficient")", kVariant},
      {"verdict source", reads<ComputerPolicyVerdictSource>, R"({"chat_permission_mode":null})", nullptr},
  });
  EXPECT_EQ(nested<RiskCategory>(R"({"captcha":null})"), RiskCategory::captcha);
  EXPECT_EQ(static_cast<int>(*nested<RiskCategory>(R"("upload")")), 4);
  EXPECT_EQ(nested<KeltoFallbackAuthorityStatus>(R"({"insufficient":null})"), KeltoFallbackAuthorityStatus::insufficient);
  EXPECT_EQ(json::write(ScrollDirection::up), R"("up")");
  EXPECT_EQ(json::write(RiskCategory::sensitive_eligibility), R"("sensitive_eligibility")");
}

TEST(ContractRecords, UntaggedChoices) {
  struct Case {
    const char* text;
    int shape;  // alternative index, -1 refused
  };
  const Case click_targets[] = {
      {R"({"element_index":0})", 0}, {"[7]", 0},       {R"({"x":0,"y":0})", 1},
      {"[0,0]", 1},                  {R"({"x":1})", -1}, {R"({"element_index":1,"x":1,"y":2})", -1},
      {"[1,2,3]", -1},               {"[]", -1},        {"null", -1},
  };
  for (const auto& c : click_targets) {
    auto t = nested<ClickTarget>(c.text);
    if (c.shape < 0) {
      EXPECT_FALSE(t) << c.text;
    } else {
      ASSERT_TRUE(t) << c.text << ": " << t.error();
      EXPECT_EQ(static_cast<int>(t->index()), c.shape) << c.text;
    }
  }
  const Case responses[] = {
      {"{}", 0},
      {"[]", 0},
      {R"({"computer_handoff_completed":false})", 1},
      {"[true]", 1},
      {R"({"computer_handoff_completed":"true"})", -1},
      {R"({"computer_handoff_completed":true,"note":1})", -1},
      {"null", -1},
      {"[true,false]", -1},
      {R"({"computer_app_access":"once"})", -1},
  };
  for (const auto& c : responses) {
    auto r = nested<ConfirmationResponse>(c.text);
    if (c.shape < 0) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), kTypeInvalid) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(static_cast<int>(r->index()), c.shape) << c.text;
    }
  }
  EXPECT_EQ(std::get<HandoffConfirmationResponse>(*nested<ConfirmationResponse>("[true]")).computer_handoff_completed,
            true);
  EXPECT_EQ(json::write(*nested<ConfirmationResponse>("[]")), "{}");
}

// A bound operation as the request reader declares them: own keys, with the
// binding's six beside them.
struct Press {
  static constexpr std::string_view tag = "click";
  ClickTarget target;
  MouseButton button{};
  ActionBinding binding;
  static constexpr auto beside = &Press::binding;
  static constexpr auto keys =
      json::keys(json::required("target", &Press::target), json::required("button", &Press::button));
};
struct CloseWindow {
  static constexpr std::string_view tag = "close_window";
  ActionBinding binding;
  static constexpr auto beside = &CloseWindow::binding;
  static constexpr auto keys = json::keys();
};
using Bound = std::variant<Press, CloseWindow>;

}  // namespace
}  // namespace kelto::computer_use

template <>
inline constexpr std::string_view kelto::json::tag_key<kelto::computer_use::Bound> = "operation";

namespace kelto::computer_use {
namespace {

TEST(ContractRecords, BindingKeysAreSharedOutOfBoundOperations) {
  const std::string binding = R"("scope":)" + kScope + R"(,"app":"com.example","state_generation":3,"safety_intent":)" + kIntent;
  const std::string click = R"({"operation":"click","target":[1,2],"button":"left",)" + binding;
  run({
      {"close with the binding only", reads<Bound>, R"({"operation":"close_window",)" + binding + "}", nullptr},
      {"close without state generation", reads<Bound>,
       R"({"operation":"close_window",)" + without(binding, R"(,"state_generation":3)") + "}", kMissing},
      {"close with scope twice", reads<Bound>, R"({"operation":"close_window","scope":)" + kScope + "," + binding + "}",
       "json_duplicate_key"},
      {"click with a receipt null", reads<Bound>, click + R"(,"confirmation_receipt":null})", nullptr},
      {"click with foo", reads<Bound>, click + R"(,"foo":1})", kUnknownKey},
      {"click generation as float", reads<Bound>,
       without(click, R"(,"state_generation":3)").insert(1, R"("state_generation":3.0,)") + "}", kRange},
      {"click generation as text", reads<Bound>,
       without(click, R"(,"state_generation":3)").insert(1, R"("state_generation":"3",)") + "}", kTypeInvalid},
      {"click with a bad receipt", reads<Bound>, click + R"(,"app_authorization_receipt":{"approval_request_id":"q"}})",
       kMissing},
      {"click as array", reads<Bound>, R"(["click",[1,2],"left"])", kTypeInvalid},
  });
  auto op = nested<Bound>(click + R"(,"confirmation_receipt":["q",7,[true]],"operation_extra_is_not_here":null})");
  EXPECT_FALSE(op);
  op = nested<Bound>(click + R"(,"confirmation_receipt":["q",7,[true]]})");
  ASSERT_TRUE(op) << op.error();
  const auto& press = std::get<Press>(*op);
  EXPECT_EQ(press.binding.scope.action_id, "a");
  EXPECT_EQ(press.binding.state_generation, 3u);
  ASSERT_TRUE(press.binding.confirmation_receipt);
  EXPECT_EQ(press.binding.confirmation_receipt->expires_at_unix_ms, 7u);
  // Written at the top level, keys sorted, receipts only when present.
  auto written = json::write_canonical(*op);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written,
            R"({"app":"com.example","button":"left","confirmation_receipt":{"approval_request_id":"q",)"
            R"("expires_at_unix_ms":7,"response":{"computer_handoff_completed":true}},"operation":"click",)"
            R"("safety_intent":{"purpose":"open","risk_category":"routine"},"scope":{"action_id":"a",)"
            R"("chat_id":"c","profile_id":"p","run_id":"r","tool_call_id":"t"},"state_generation":3,)"
            R"("target":{"x":1,"y":2}})");
}

TEST(ContractRecords, WrittenFormsAreSortedOmitAbsentValuesAndReadBack) {
  DragTarget drag{.start = {1, 2}, .end = {3, 4}};
  EXPECT_EQ(*json::write_canonical(drag), R"({"end":{"x":3,"y":4},"start":{"x":1,"y":2}})");
  EXPECT_EQ(nested<DragTarget>(*json::write_canonical(drag)), drag);

  ComputerScope scope{.profile_id = "p", .chat_id = "c", .run_id = "r", .tool_call_id = "t", .action_id = {}};
  EXPECT_EQ(*json::write_canonical(scope), R"({"chat_id":"c","profile_id":"p","run_id":"r","tool_call_id":"t"})");
  SafetyIntent intent{.risk_category = RiskCategory::upload, .purpose = "send", .recipient = {}, .data_description = {},
                      .amount_limit = {}};
  EXPECT_EQ(*json::write_canonical(intent), R"({"purpose":"send","risk_category":"upload"})");
  CheckedFileSource source{"s", "v", "g", "1", "p", "c", "t"};
  EXPECT_EQ(*json::write_canonical(source),
            R"({"expected_revision":"1","sharing_grant_id":"g","source_chat_id":"c","source_profile_id":"p",)"
            R"("source_ref":"s","source_tab_id":"t","viewer_session_id":"v"})");

  // Every record reads back equal from its written form.
  auto authority = nested<KeltoFallbackAuthority>(kAuthority);
  ASSERT_TRUE(authority);
  EXPECT_EQ(nested<KeltoFallbackAuthority>(json::write(*authority)), *authority);
  EXPECT_EQ(nested<KeltoFallbackAuthority>(*json::write_canonical(*authority)), *authority);
  const AppAuthorizationReceipt app{"q", 5, {ComputerAppAccess::block}};
  EXPECT_EQ(nested<AppAuthorizationReceipt>(json::write(app)), app);
  for (const ConfirmationResponse& response :
       {ConfirmationResponse{ActionConfirmationResponse{}}, ConfirmationResponse{HandoffConfirmationResponse{true}},
        ConfirmationResponse{HandoffConfirmationResponse{false}}}) {
    const ConfirmationReceipt receipt{"q", 5, response};
    EXPECT_EQ(nested<ConfirmationReceipt>(json::write(receipt)), receipt);
  }
  for (const ClickTarget& target : {ClickTarget{SemanticTarget{0}}, ClickTarget{ScreenshotPoint{0, 0}}}) {
    EXPECT_EQ(nested<ClickTarget>(json::write(target)), target);
  }
  const ComputerPolicyVerdict verdict{"kelto_computer_policy_v1", "v", ComputerPolicyVerdictSource::chat_permission_mode,
                                      "m", "a", 9, ComputerPolicyRiskFloor::automatic, RiskCategory::upload};
  EXPECT_EQ(nested<ComputerPolicyVerdict>(json::write(verdict)), verdict);
}

}  // namespace
}  // namespace kelto::computer_use
