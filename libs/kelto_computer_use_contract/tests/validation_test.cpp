#include "kelto_computer_use_contract/validation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kelto_computer_use_contract/fingerprint.hpp"
#include "validation_fixture.hpp"

namespace kelto::computer_use {
namespace {

using testing::cu::expand;
using testing::cu::request_from;

constexpr const char* R = "computer_request_invalid";
constexpr const char* S = "computer_scope_invalid";
constexpr const char* T = "computer_target_invalid";
constexpr const char* I = "computer_safety_intent_invalid";
constexpr const char* RC = "computer_receipt_invalid";
constexpr const char* B = "computer_key_chord_blocked";

struct Case {
  const char* request;  // placeholders of the fixture expanded
  const char* reason;   // nullptr: valid
};

// One table over the operations: each valid request first, then faults, and
// where two faults meet, the one checked first.
TEST(RequestValidation, OperationFaultsAndTheirOrder) {
  const std::vector<Case> cases = {
      // Scope: every identifier, and action identifiers where they belong.
      {R"({"operation":"list_apps","scope":$S})", nullptr},
      {R"({"operation":"list_apps","scope":$A})", S},
      {R"({"operation":"list_apps","scope":{"profile_id":" p","chat_id":"c","run_id":"r","tool_call_id":"t"}})", S},
      {R"({"operation":"find_apps","scope":$S,"query":"editor"})", nullptr},
      {R"({"operation":"find_apps","scope":$S,"query":""})", R},
      {R"({"operation":"find_apps","scope":$A,"query":""})", S},
      {R"({"operation":"get_app_state","scope":$S,"app":"x","window_selection":$W})", nullptr},
      {R"({"operation":"get_app_state","scope":$S,"app":"x","window_selection":{"state_generation":0,"window_index":0}})", R},
      {R"({"operation":"get_app_state","scope":$S,"app":"x","app_authorization_receipt":{"approval_request_id":"q","expires_at_unix_ms":0,"response":{"computer_app_access":"once"}}})", RC},
      {R"({"operation":"list_app_windows","scope":$S,"app":"x\u0007"})", R},
      {R"({"operation":"get_desktop_state","scope":$S,"desktop_scope":"primary","max_longest_edge":2048})", nullptr},
      {R"({"operation":"get_desktop_state","scope":$S,"desktop_scope":"primary","max_longest_edge":0})", R},
      {R"({"operation":"get_desktop_state","scope":$S,"desktop_scope":"primary","max_longest_edge":2049})", R},
      {R"({"operation":"wait","scope":$S,"app":"x","duration_ms":100})", nullptr},
      {R"({"operation":"wait","scope":$S,"app":"x","duration_ms":5000})", nullptr},
      {R"({"operation":"wait","scope":$S,"app":"x","duration_ms":99})", R},
      {R"({"operation":"wait","scope":$S,"app":"x","duration_ms":5001})", R},
      // Zoom: the region against the screenshot space, in 64 bits.
      {R"({"operation":"zoom","scope":$S,"app":"x","window_selection":$W,"region":[2000,0,48,10]})", nullptr},
      {R"({"operation":"zoom","scope":$S,"app":"x","window_selection":$W,"region":[2000,0,49,10]})", T},
      {R"({"operation":"zoom","scope":$S,"app":"x","window_selection":$W,"region":[0,0,0,10]})", T},
      {R"({"operation":"zoom","scope":$S,"app":"x","window_selection":$W,"region":[4294967295,0,2,10]})", T},
      {R"({"operation":"zoom","scope":$S,"app":"x","window_selection":$W,"region":[0,4294967295,1,2]})", T},
      {R"({"operation":"zoom","scope":$S,"app":"x","window_selection":$W,"region":[0,0,0,10],"max_longest_edge":0})", T},
      {R"({"operation":"zoom","scope":$S,"app":"x","window_selection":$W,"region":[0,0,1,1],"max_longest_edge":0})", R},
      {R"({"operation":"zoom","scope":$S,"app":"x","window_selection":{"state_generation":7,"window_index":0,"semantic_scope":{"query":"ok"}},"region":[0,0,1,1]})", R},
      {R"({"operation":"verify_state","scope":$S,"app":"x","window_selection":$W,"predicates":[{"window":{"exists":true}}]})", nullptr},
      {R"({"operation":"verify_state","scope":$S,"app":"x","window_selection":$W,"predicates":[]})", R},
      {R"({"operation":"verify_state","scope":$S,"app":"x","window_selection":{"state_generation":7,"window_index":32},"predicates":[]})", R},
      // Open app: launch URLs, intents and sources.
      {R"({"operation":"open_app","scope":$A,"app":"x"})", nullptr},
      {R"({"operation":"open_app","scope":$S,"app":"x"})", S},
      {R"({"operation":"open_app","scope":$A,"app":"x","urls":["https://example.com/a"],"safety_intent":$I})", nullptr},
      {R"({"operation":"open_app","scope":$A,"app":"x","urls":["https://example.com/a"]})", R},
      {R"({"operation":"open_app","scope":$A,"app":"x","urls":["http://[::ffff:127.0.0.1]/"],"safety_intent":$I})", R},
      {R"({"operation":"open_app","scope":$A,"app":"x","urls":["https://example.com/"],"safety_intent":{"risk_category":"upload","purpose":"send"}})", I},
      {R"({"operation":"open_app","scope":$A,"app":"x","additional_instance":true})", R},
      {R"({"operation":"open_app","scope":$A,"app":"x","additional_instance":true,"safety_intent":$I,"confirmation_receipt":$CR})", nullptr},
      {R"({"operation":"open_app","scope":$A,"app":"x","safety_intent":$I})", R},
      {R"({"operation":"open_app","scope":$A,"app":"x","confirmation_receipt":$CR})", R},
      {R"({"operation":"open_app","scope":$A,"app":"x","checked_file_source":$F})", R},
      {R"({"operation":"open_app","scope":$A,"app":"x","source_ref":"s","safety_intent":$I})", R},
      {R"({"operation":"open_app","scope":$A,"app":"x","source_ref":"s","checked_file_source":$F,"safety_intent":$I})", nullptr},
      {R"({"operation":"open_app","scope":$A,"app":"x","source_ref":"other","checked_file_source":$F,"safety_intent":$I})", S},
      {R"({"operation":"open_app","scope":$A,"app":"x","source_ref":"s","checked_file_source":$F,"safety_intent":$I,"confirmation_receipt":{"approval_request_id":"q","expires_at_unix_ms":5,"response":{"computer_handoff_completed":false}}})", RC},
      // Window recovery: a routine intent and nothing more.
      {R"({"operation":"recover_window","scope":$A,"app":"x","window_catalog_generation":3,"window_index":31,"safety_intent":$I})", nullptr},
      {R"({"operation":"recover_window","scope":$A,"app":"x","window_catalog_generation":0,"window_index":0,"safety_intent":$I})", R},
      {R"({"operation":"recover_window","scope":$A,"app":"x","window_catalog_generation":3,"window_index":32,"safety_intent":$I})", R},
      {R"({"operation":"recover_window","scope":$A,"app":"x","window_catalog_generation":3,"window_index":0,"safety_intent":{"risk_category":"upload","purpose":"p","recipient":"r","data_description":"d"}})", I},
      {R"({"operation":"recover_window","scope":$A,"app":"x","window_catalog_generation":3,"window_index":0,"safety_intent":{"risk_category":"routine","purpose":"p","amount_limit":"1"}})", I},
      // Clipboard.
      {R"({"operation":"clipboard_read","scope":$A,"include_text":true})", nullptr},
      {R"({"operation":"clipboard_read","scope":$S,"include_text":true})", S},
      {R"({"operation":"clipboard_write","scope":$A,"content_type":"text","safety_intent":$I,"text":"hi"})", nullptr},
      {R"({"operation":"clipboard_write","scope":$A,"content_type":"text","safety_intent":$I})", R},
      {R"({"operation":"clipboard_write","scope":$A,"content_type":"text","safety_intent":$I,"text":"hi","source_ref":"s"})", R},
      {R"({"operation":"clipboard_write","scope":$A,"content_type":"file_link","safety_intent":$I,"source_ref":"s","checked_file_source":$F})", nullptr},
      {R"({"operation":"clipboard_write","scope":$A,"content_type":"file_link","safety_intent":$I,"source_ref":"s"})", R},
      {R"({"operation":"clipboard_write","scope":$A,"content_type":"image","safety_intent":$I,"source_ref":"s","checked_file_source":$F,"text":"x"})", R},
      {R"({"operation":"clipboard_write","scope":$A,"content_type":"file_link","safety_intent":$I,"source_ref":"s","checked_file_source":{"source_ref":"s","viewer_session_id":"v","sharing_grant_id":"g","expected_revision":"1","source_profile_id":"p","source_chat_id":"other","source_tab_id":"tab"}})", S},
      // Bindings: action identifier, generation, app, intent, receipts.
      {R"({"operation":"click",$B,"target":{"x":2048,"y":2048}})", nullptr},
      {R"({"operation":"click",$B,"target":{"x":2049,"y":0}})", T},
      {R"({"operation":"click","scope":$S,"app":"x","state_generation":7,"safety_intent":$I,"target":[1]})", S},
      {R"({"operation":"click","scope":$A,"app":"x","state_generation":0,"safety_intent":$I,"target":[1]})", S},
      {R"({"operation":"click","scope":$A,"app":" x","state_generation":7,"safety_intent":$I,"target":[1]})", R},
      {R"({"operation":"click","scope":$A,"app":"x","state_generation":7,"safety_intent":{"risk_category":"credentials","purpose":"p"},"target":[1]})", I},
      {R"({"operation":"click",$B,"target":[1],"confirmation_receipt":{"approval_request_id":"q","expires_at_unix_ms":0,"response":{}}})", RC},
      // Click specifics: count, modifiers, element targets.
      {R"({"operation":"click",$B,"target":[1],"click_count":2})", R},
      {R"({"operation":"click",$B,"target":[1],"modifiers":["shift"]})", R},
      {R"({"operation":"click",$B,"target":[1,2],"click_count":2,"modifiers":["shift","command"]})", nullptr},
      {R"({"operation":"click",$B,"target":[1,2],"click_count":3})", R},
      {R"({"operation":"click",$B,"target":[1,2],"modifiers":["command","command"]})", R},
      {R"({"operation":"click",$B,"target":[1,2],"modifiers":["Cmd"]})", R},
      {R"({"operation":"click",$B,"target":[1,2],"modifiers":["shift","option","command","control","shift"]})", R},
      {R"({"operation":"click",$B,"target":[4000,2],"click_count":3})", R},
      {R"({"operation":"hover",$B,"target":[2049,0]})", T},
      {R"({"operation":"hover",$B,"target":[99999]})", nullptr},
      {R"({"operation":"scroll",$B,"target":[1,1],"direction":"down","amount":1})", nullptr},
      {R"({"operation":"scroll",$B,"target":[1,1],"direction":"down","amount":100})", nullptr},
      {R"({"operation":"scroll",$B,"target":[1,1],"direction":"down","amount":0})", R},
      {R"({"operation":"scroll",$B,"target":[1,1],"direction":"down","amount":101})", R},
      {R"({"operation":"scroll",$B,"target":[1,3000],"direction":"down","amount":101})", T},
      {R"({"operation":"drag",$B,"target":[[0,0],[2048,2048]],"modifiers":["option"]})", nullptr},
      {R"({"operation":"drag",$B,"target":[[0,0],[2048,2049]]})", T},
      {R"({"operation":"drag",$B,"target":[[0,0],[1,1]],"modifiers":["alt"]})", R},
      {R"({"operation":"choose_file",$B,"target":[1],"source_ref":"s","checked_file_source":$F})", nullptr},
      {R"({"operation":"choose_file",$B,"target":[1],"source_ref":"s","checked_file_source":{"source_ref":"s","viewer_session_id":"v","sharing_grant_id":"g","expected_revision":"1","source_profile_id":"other","source_chat_id":"c","source_tab_id":"tab"}})", S},
      {R"({"operation":"choose_file",$B,"target":[1],"source_ref":"s ","checked_file_source":$F})", R},
      // Texts and keys.
      {R"({"operation":"set_value",$B,"target":[1],"value":""})", nullptr},
      {R"({"operation":"set_value",$B,"target":[1],"value":"a\u0000b"})", R},
      {R"({"operation":"type_text",$B,"text":"line\nnext"})", nullptr},
      {R"({"operation":"press_key",$B,"keys":["cmd","shift","t"]})", nullptr},
      {R"({"operation":"press_key",$B,"keys":["cmd","shift","3"]})", B},
      {R"({"operation":"press_key",$B,"keys":["cmd"]})", R},
      {R"({"operation":"press_key","scope":$A,"app":"x","state_generation":0,"safety_intent":$I,"keys":["cmd","shift","3"]})", S},
      {R"({"operation":"invoke_menu",$B,"path":["File","Save As…"]})", nullptr},
      {R"({"operation":"invoke_menu",$B,"path":[]})", R},
      {R"({"operation":"invoke_menu",$B,"path":["File",""]})", R},
      // Desktop: the primary desktop is the only app.
      {R"({"operation":"desktop_click",$DB,"desktop_scope":"primary","target":[2048,0],"click_count":2,"modifiers":["control"]})", nullptr},
      {R"({"operation":"desktop_click",$B,"desktop_scope":"primary","target":[1,1]})", S},
      {R"({"operation":"desktop_click",$DB,"desktop_scope":"primary","target":[1,2049]})", T},
      {R"({"operation":"desktop_click",$DB,"desktop_scope":"primary","target":[1,2],"click_count":0})", R},
      {R"({"operation":"desktop_click",$DB,"desktop_scope":"primary","target":[3000,2],"click_count":0})", T},
      {R"({"operation":"desktop_hover",$DB,"desktop_scope":"primary","target":[2049,0]})", T},
      {R"({"operation":"desktop_scroll",$DB,"desktop_scope":"primary","target":[0,0],"direction":"up","amount":101})", R},
      {R"({"operation":"desktop_drag",$DB,"desktop_scope":"primary","target":[[0,0],[1,1]],"modifiers":["shift","shift"]})", R},
      {R"({"operation":"desktop_drag",$DB,"desktop_scope":"primary","target":[[2049,0],[1,1]]})", T},
      // Windows.
      {R"({"operation":"activate_window",$B})", nullptr},
      {R"({"operation":"force_quit_app","scope":$A,"app":"","state_generation":7,"safety_intent":$I})", R},
      {R"({"operation":"move_window",$B,"x":-65536,"y":65536})", nullptr},
      {R"({"operation":"move_window",$B,"x":-65537,"y":0})", R},
      {R"({"operation":"move_window",$B,"x":0,"y":65537})", R},
      {R"({"operation":"resize_window",$B,"width":1,"height":32768})", nullptr},
      {R"({"operation":"resize_window",$B,"width":0,"height":1})", R},
      {R"({"operation":"resize_window",$B,"width":1,"height":32769})", R},
      // The fallback press and its authority.
      {R"({"operation":"kelto_fallback_press","scope":$A,"source_generation":9,"target_id":"kelto.safe.press.open-chats","target_label":"Chats","safety_intent":$I,"kelto_fallback_authority":$AUTH})", nullptr},
      {R"({"operation":"kelto_fallback_press","scope":$S,"source_generation":9,"target_id":"kelto.safe.press.open-chats","target_label":"Chats","safety_intent":$I,"kelto_fallback_authority":$AUTH})", S},
      {R"({"operation":"kelto_fallback_press","scope":$A,"source_generation":0,"target_id":"kelto.safe.press.open-chats","target_label":"Chats","safety_intent":$I,"kelto_fallback_authority":$AUTH})", I},
      {R"({"operation":"kelto_fallback_press","scope":$A,"source_generation":9,"target_id":"kelto.safe.press.open-chats","target_label":"Chats","safety_intent":{"risk_category":"upload","purpose":"p","recipient":"r","data_description":"d"},"kelto_fallback_authority":$AUTH})", I},
      {R"({"operation":"kelto_fallback_press","scope":$A,"source_generation":9,"target_id":"kelto.safe.press.other","target_label":"Chats","safety_intent":$I,"kelto_fallback_authority":$AUTH})", T},
      {R"({"operation":"kelto_fallback_press","scope":$A,"source_generation":9,"target_id":"kelto.safe.press.open-chats","target_label":"chats","safety_intent":$I,"kelto_fallback_authority":$AUTH})", T},
      {R"({"operation":"kelto_fallback_press","scope":$A,"source_generation":8,"target_id":"kelto.safe.press.open-chats","target_label":"Chats","safety_intent":$I,"kelto_fallback_authority":$AUTH})", R},
      {R"({"operation":"kelto_fallback_press","scope":$A,"source_generation":9,"target_id":"kelto.safe.press.open-chats","target_label":"Chats","safety_intent":$I,"kelto_fallback_authority":["kelto_ui_fallback_authority_v1","functions.kelto_control","unavailable",9,"call","p","c","r","a","kelto.safe.press.open-chats","Chats",1000,61000]})", nullptr},
      {R"({"operation":"kelto_fallback_press","scope":$A,"source_generation":9,"target_id":"kelto.safe.press.open-chats","target_label":"Chats","safety_intent":$I,"kelto_fallback_authority":["kelto_ui_fallback_authority_v1","functions.kelto_control","unavailable",9,"call","p","c","r","a","kelto.safe.press.open-chats","Chats",1000,61001]})", R},
      {R"({"operation":"kelto_fallback_press","scope":$A,"source_generation":9,"target_id":"kelto.safe.press.open-chats","target_label":"Chats","safety_intent":$I,"kelto_fallback_authority":["kelto_ui_fallback_authority_v1","functions.kelto_control","unavailable",9,"call","p","c","r","a","kelto.safe.press.open-chats","Chats",1000,1000]})", R},
  };
  for (const auto& c : cases) {
    auto request = request_from(c.request);
    ASSERT_TRUE(request) << c.request << ": " << request.error();
    auto status = validate(*request);
    if (c.reason == nullptr) {
      EXPECT_TRUE(status) << c.request << ": " << status.error();
    } else if (status) {
      ADD_FAILURE() << "valid, expected " << c.reason << ": " << c.request;
    } else {
      EXPECT_EQ(status.error(), c.reason) << c.request;
    }
  }
}

TEST(RequestValidation, TextBoundsCountWhatTheyShould) {
  const auto binding = expand("$B");
  const auto with = [&](const std::string& op, const std::string& rest) {
    return request_from("{\"operation\":\"" + op + "\"," + binding + "," + rest + "}");
  };
  const auto json_string = [](const std::string& s) { return json::quote(s); };
  std::string two_byte_64;
  for (int i = 0; i < 64; ++i) two_byte_64 += "\xC3\xA9";
  struct Text {
    std::string op, rest;
    bool valid;
  };
  const Text cases[] = {
      {"type_text", "\"typing_profile\":\"compatibility\",\"text\":" + json_string(two_byte_64), true},
      {"type_text", "\"typing_profile\":\"compatibility\",\"text\":" + json_string(std::string(65, 'a')), false},
      {"type_text", "\"text\":" + json_string(std::string(65, 'a')), true},
      {"set_value", "\"target\":[1],\"value\":" + json_string(std::string(65536, 'a')), true},
      {"set_value", "\"target\":[1],\"value\":" + json_string(std::string(65537, 'a')), false},
      {"invoke_menu", "\"path\":[" + [&] {
         std::string items;
         for (int i = 0; i < 16; ++i) items += (i ? "," : "") + json_string(std::string(256, 'm'));
         return items;
       }() + "]", true},
      {"invoke_menu", "\"path\":[" + [&] {
         std::string items;
         for (int i = 0; i < 16; ++i) items += (i ? "," : "") + json_string(std::string(i == 0 ? 257 : 200, 'm'));
         return items;
       }() + "]", false},
      {"invoke_menu", "\"path\":[" + [&] {
         std::string items;
         for (int i = 0; i < 17; ++i) items += (i ? "," : "") + json_string("m");
         return items;
       }() + "]", false},
  };
  for (const auto& c : cases) {
    auto request = with(c.op, c.rest);
    ASSERT_TRUE(request) << c.op;
    EXPECT_EQ(validate(*request).has_value(), c.valid) << c.op << " " << c.rest.substr(0, 60);
  }
}

TEST(RequestValidation, WindowSelectionScopes) {
  struct Scope {
    const char* json;
    bool valid;
  };
  const Scope cases[] = {
      {R"({"query":"Save"})", true},
      {R"({"roles":["button","link"]})", true},
      {R"({"capabilities":["focus"]})", true},
      {R"({"root_element_index":499})", true},
      {R"({"screenshot_region":[0,0,2048,2048]})", true},
      {R"({})", false},
      {R"({"max_results":5})", false},
      {R"({"root_element_index":500})", false},
      {R"({"query":"a","max_results":0})", false},
      {R"({"query":"a","max_results":501})", false},
      {R"({"roles":[]})", false},
      {R"({"roles":["button","button"]})", false},
      {R"({"roles":["Button"]})", false},
      {R"({"roles":["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p","q"]})", false},
      {R"({"capabilities":[]})", false},
      {R"({"capabilities":["focus","focus"]})", false},
      {R"({"query":" a"})", false},
      {R"({"screenshot_region":[0,0,0,5]})", false},
      {R"({"screenshot_region":[2000,0,49,5]})", false},
      {R"({"screenshot_region":[4294967295,0,1,5]})", false},
  };
  for (const auto& c : cases) {
    auto request = request_from(std::string(R"({"operation":"get_app_state","scope":$S,"app":"x",)") +
                                R"("window_selection":{"state_generation":1,"window_index":0,"semantic_scope":)" +
                                c.json + "}}");
    ASSERT_TRUE(request) << c.json << ": " << request.error();
    EXPECT_EQ(validate(*request).has_value(), c.valid) << c.json;
  }
}

TEST(EnvelopeValidation, ChecksInOrder) {
  struct Env {
    std::string envelope;
    const char* reason;
  };
  const std::string click = R"({"operation":"click",$B,"target":[1,1]})";
  const std::string bad_click = R"({"operation":"click",$B,"target":[1,1],"click_count":9})";
  const auto envelope = [](std::string version, std::string request_id, std::string capability,
                           const std::string& request, const std::string& verdict = "null") {
    return R"({"contract_version":")" + version + R"(","request_id":")" + request_id +
           R"(","session_id":"s","capability":")" + capability + R"(","policy_verdict":)" + verdict +
           R"(,"request":)" + request + "}";
  };
  const Env cases[] = {
      {envelope("kelto_computer_use_v4", "req", "cap", click), nullptr},
      {envelope("kelto_computer_use_v3", " ", " ", bad_click), "computer_contract_version_mismatch"},
      {envelope("kelto_computer_use_v4 ", "req", "cap", click), "computer_contract_version_mismatch"},
      {envelope("kelto_computer_use_v", "req", "cap", click), "computer_contract_version_mismatch"},
      {envelope("kelto_computer_use_v4", " req", " ", bad_click), R},
      {envelope("kelto_computer_use_v4", "req", "", bad_click), RC},
      {envelope("kelto_computer_use_v4", "req", "cap", bad_click), R},
  };
  for (const auto& c : cases) {
    auto read = read_envelope(expand(c.envelope));
    ASSERT_TRUE(read) << c.envelope << ": " << read.error();
    auto status = validate(*read);
    if (c.reason == nullptr) {
      EXPECT_TRUE(status) << c.envelope << ": " << status.error();
    } else {
      ASSERT_FALSE(status) << c.envelope;
      EXPECT_EQ(status.error(), c.reason) << c.envelope;
    }
  }
}

TEST(EnvelopeValidation, PolicyVerdictMustNameTheExpectedAction) {
  // The verdict's action identifier is the scope's and the backend's both,
  // so the scope's action identifier is set to the expected identifier.
  const auto click_with = [](const std::string& action_id, const std::string& category) {
    return R"({"operation":"click","scope":{"profile_id":"p","chat_id":"c","run_id":"r","tool_call_id":"t","action_id":")" +
           action_id + R"("},"app":"x","state_generation":7,"safety_intent":{"risk_category":")" + category +
           R"(","purpose":"send","recipient":"r","data_description":"d"},"target":[1,1]})";
  };
  auto probe = request_from(click_with("a", "upload"));
  ASSERT_TRUE(probe);
  const std::string id = expected_backend_action_id(*probe).value();
  const auto verdict = [](const std::string& action_id, const std::string& floor, const std::string& source,
                          const std::string& preauthorized) {
    return json::Value(json::Object{
        {"authority_version", "kelto_computer_policy_v1"},
        {"verdict_id", "v"},
        {"source", json::Value(source)},
        {"source_message_id", "m"},
        {"action_id", json::Value(action_id)},
        {"expires_at_unix_ms", 5},
        {"risk_floor", json::Value(floor)},
        {"preauthorized_risk_category", preauthorized.empty() ? json::Value() : json::Value(preauthorized)}});
  };
  struct Verdict {
    std::string request;
    json::Value verdict;
    bool valid;
  };
  const std::string zoom = R"({"operation":"zoom","scope":$S,"app":"x","window_selection":$W,"region":[0,0,1,1]})";
  const Verdict cases[] = {
      {click_with(id, "upload"), verdict(id, "confirm", "top_level_user_message", ""), true},
      {click_with(id, "upload"), verdict(id, "confirm", "top_level_user_message", "upload"), true},
      {click_with(id, "upload"), verdict(id, "handoff", "top_level_user_message", "upload"), false},
      {click_with(id, "sensitive_transmission"), verdict(id, "confirm", "top_level_user_message", "upload"), false},
      {click_with(id, "upload"), verdict(id, "automatic", "chat_permission_mode", ""), true},
      {click_with(id, "upload"), verdict(id, "automatic", "top_level_user_message", ""), false},
      {click_with(id, "upload"), verdict("computer_action_other", "confirm", "top_level_user_message", ""), false},
      {click_with("computer_action_other", "upload"),
       verdict("computer_action_other", "confirm", "top_level_user_message", ""), false},
      {zoom, verdict(id, "confirm", "top_level_user_message", ""), false},
  };
  for (const auto& c : cases) {
    json::Object envelope{{"contract_version", "kelto_computer_use_v4"}, {"request_id", "q"}, {"session_id", "s"},
                          {"capability", "cap"}, {"policy_verdict", c.verdict}};
    std::string text = json::write(json::Value(std::move(envelope)));
    text.pop_back();
    text += ",\"request\":" + expand(c.request) + "}";
    auto read = read_envelope(text);
    ASSERT_TRUE(read) << text << ": " << read.error();
    auto status = validate(*read);
    EXPECT_EQ(status.has_value(), c.valid) << text;
    if (!status) {
      EXPECT_EQ(status.error(), "computer_policy_verdict_invalid") << text;
    }
  }
}

TEST(CanonicalForm, ChordsAndModifiersOnly) {
  auto keys = request_from(R"({"operation":"press_key",$B,"keys":["t","cmd","SHIFT"]})");
  ASSERT_TRUE(keys);
  auto canonical = canonicalized(*keys);
  ASSERT_TRUE(canonical);
  EXPECT_EQ(std::get<PressKey>(canonical->operation).keys_pressed,
            (std::vector<std::string>{"Shift", "Command", "T"}));
  // The original is untouched: the copy is deep.
  EXPECT_EQ(std::get<PressKey>(keys->operation).keys_pressed, (std::vector<std::string>{"t", "cmd", "SHIFT"}));

  auto blocked = request_from(R"({"operation":"press_key",$B,"keys":["option","cmd","esc"]})");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(canonicalized(*blocked).error(), B);

  struct Modifiers {
    const char* request;
    std::vector<std::string> ranked;
  };
  const Modifiers cases[] = {
      {R"({"operation":"click",$B,"target":[1,1],"modifiers":["command","control"]})", {"control", "command"}},
      {R"({"operation":"click",$B,"target":[1,1],"modifiers":["control","shift"]})", {"control", "shift"}},
      {R"({"operation":"drag",$B,"target":[[0,0],[1,1]],"modifiers":["command","shift","option","control"]})",
       {"control", "option", "shift", "command"}},
      // Not valid, but canonicalisation alone keeps unknown names, after
      // the known ones and in the order received.
      {R"({"operation":"desktop_drag",$DB,"desktop_scope":"primary","target":[[0,0],[1,1]],"modifiers":["zz","command","aa","option"]})",
       {"option", "command", "zz", "aa"}},
      {R"({"operation":"desktop_click",$DB,"desktop_scope":"primary","target":[1,1],"modifiers":["shift","option"]})",
       {"option", "shift"}},
  };
  for (const auto& c : cases) {
    auto request = request_from(c.request);
    ASSERT_TRUE(request) << c.request;
    auto canonical_request = canonicalized(*request);
    ASSERT_TRUE(canonical_request);
    std::visit(
        [&](const auto& op) {
          if constexpr (requires { op.modifiers; }) {
            EXPECT_EQ(op.modifiers, c.ranked) << c.request;
          } else {
            ADD_FAILURE() << c.request;
          }
        },
        canonical_request->operation);
  }
  // Texts are not touched.
  auto text = request_from(R"({"operation":"type_text",$B,"text":" Mixed Case "})");
  ASSERT_TRUE(text);
  EXPECT_EQ(*canonicalized(*text), *text);
}

}  // namespace
}  // namespace kelto::computer_use
