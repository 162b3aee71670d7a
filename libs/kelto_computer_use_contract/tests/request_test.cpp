#include "kelto_computer_use_contract/request.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "validation_fixture.hpp"

namespace kelto::computer_use {
namespace {

// Placeholders keep the cases readable: each stands for a valid record.
std::string fill(std::string text) {
  static const std::pair<std::string, std::string> parts[] = {
      {"$BIND",
       R"("scope":$ASCOPE,"app":"com.example.editor","state_generation":7,"safety_intent":$INTENT)"},
      {"$ASCOPE", R"({"profile_id":"p","chat_id":"c","run_id":"r","tool_call_id":"t","action_id":"a"})"},
      {"$SCOPE", R"({"profile_id":"p","chat_id":"c","run_id":"r","tool_call_id":"t"})"},
      {"$INTENT", R"({"risk_category":"routine","purpose":"look"})"},
      {"$APPRECEIPT",
       R"({"approval_request_id":"q","expires_at_unix_ms":5,"response":{"computer_app_access":"once"}})"},
      {"$CONFRECEIPT", R"({"approval_request_id":"q","expires_at_unix_ms":5,"response":{}})"},
      {"$FILE",
       R"({"source_ref":"s","viewer_session_id":"v","sharing_grant_id":"g","expected_revision":"1","source_profile_id":"p","source_chat_id":"c","source_tab_id":"tab"})"},
      {"$AUTH",
       R"(["kelto_ui_fallback_authority_v1","functions.kelto_control","unavailable",9,"call","p","c","r","a","kelto.safe.press.open-chats","Chats",1000,2000])"},
      {"$SELECTION", R"({"state_generation":7,"window_index":0})"},
  };
  return testing::cu::substitute(std::move(text), parts);
}

Result<ComputerRequest> read_text(const std::string& text) {
  auto parsed = json::parse(fill(text));
  if (!parsed) return std::unexpected(parsed.error());
  return read_request(*parsed);
}

std::string written(const ComputerRequest& request) {
  auto value = write_request(request);
  EXPECT_TRUE(value.has_value());
  return value ? json::write(*value) : std::string{};
}

struct Case {
  const char* json;
  const char* refusal;  // nullptr: reads
};

void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto read = read_text(c.json);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(read.has_value()) << c.json << ": " << read.error();
    } else if (read.has_value()) {
      ADD_FAILURE() << "read, expected " << c.refusal << ": " << c.json;
    } else {
      EXPECT_EQ(read.error(), c.refusal) << c.json;
    }
  }
}

TEST(RequestTag, NameAnywhereMatchedExactly) {
  expect_cases({
      {R"({"operation":"list_apps","scope":$SCOPE})", nullptr},
      {R"({"scope":$SCOPE,"operation":"list_apps"})", nullptr},
      {R"({"operation":"Click",$BIND,"target":[1]})", "json_unknown_variant"},
      {R"({"operation":"click ",$BIND,"target":[1]})", "json_unknown_variant"},
      {R"({"operation":12,$BIND,"target":[1]})", "json_type_invalid"},
      {R"({"operation":"list_apps","operation":"list_apps","scope":$SCOPE})", "json_duplicate_key"},
      // The name is matched when met, before a later repetition is seen.
      {R"({"operation":"nope","operation":"list_apps","scope":$SCOPE})", "json_unknown_variant"},
      {R"({"scope":$SCOPE})", "json_missing_key"},
      {R"([])", "json_missing_key"},
      {R"("list_apps")", "json_type_invalid"},
      {R"(null)", "json_type_invalid"},
      {R"(["list_apps",$SCOPE])", nullptr},
      {R"([7,$SCOPE])", "json_type_invalid"},
  });
  auto first = read_text(R"({"operation":"wait","scope":$SCOPE,"app":"x","duration_ms":200})");
  auto last = read_text(R"({"scope":$SCOPE,"app":"x","duration_ms":200,"operation":"wait"})");
  ASSERT_TRUE(first && last);
  EXPECT_EQ(*first, *last);
  EXPECT_EQ(first->tag(), OperationTag::wait);
}

// The thirteen operations without the binding: own keys only, object form.
TEST(RequestReading, PlainRecords) {
  expect_cases({
      {R"({"operation":"list_apps","scope":$SCOPE,"app":"x"})", "json_unknown_key"},
      {R"({"operation":"list_apps","scope":$SCOPE,"state_generation":3})", "json_unknown_key"},
      {R"({"operation":"wait","scope":$SCOPE,"app":"x","duration_ms":0})", nullptr},
      {R"({"operation":"wait","scope":$SCOPE,"app":"x"})", "json_missing_key"},
      {R"({"operation":"wait","scope":$SCOPE,"app":"x","duration_ms":4294967296})",
       "json_number_out_of_range"},
      {R"({"operation":"wait","scope":$SCOPE,"app":"x","duration_ms":-1})", "json_number_out_of_range"},
      {R"({"operation":"wait","scope":$SCOPE,"app":"x","duration_ms":1.5})", "json_number_out_of_range"},
      {R"({"operation":"wait","scope":$SCOPE,"app":"x","duration_ms":"200"})", "json_type_invalid"},
      {R"({"operation":"get_desktop_state","scope":$SCOPE,"desktop_scope":"primary","max_longest_edge":null})",
       "json_type_invalid"},
      {R"({"operation":"get_desktop_state","scope":$SCOPE,"desktop_scope":{"primary":{}}})", nullptr},
      {R"({"operation":"get_desktop_state","scope":$SCOPE,"desktop_scope":"secondary"})",
       "json_unknown_variant"},
      {R"({"operation":"zoom","scope":$SCOPE,"app":"x","region":[0,0,1,1]})", "json_missing_key"},
      {R"({"operation":"zoom","scope":$SCOPE,"app":"x","window_selection":$SELECTION})",
       "json_missing_key"},
      {R"({"operation":"zoom","scope":$SCOPE,"app":"x","window_selection":$SELECTION,"region":[0,0,1]})",
       "json_array_length_invalid"},
      {R"({"operation":"zoom","scope":$SCOPE,"app":"x","window_selection":$SELECTION,"region":{"x":0,"y":0,"width":1}})",
       "json_missing_key"},
      {R"({"operation":"get_app_state","scope":$SCOPE,"app":"x","window_selection":null})", nullptr},
      {R"({"operation":"get_app_state","scope":$SCOPE,"app":"x","window_selection":{"window_index":0}})",
       "json_missing_key"},
      {R"({"operation":"get_app_state","scope":$SCOPE,"app":"x","window_selection":[7,0,{}]})", nullptr},
      {R"({"operation":"get_app_state","scope":$SCOPE,"app":"x","window_selection":[7,0,{"max_results":70000}]})",
       "json_number_out_of_range"},
      {R"({"operation":"get_app_state","scope":$SCOPE,"app":"x","window_selection":[7,0,{"limit":5}]})",
       "json_unknown_key"},
      {R"({"operation":"get_app_state","scope":$SCOPE,"app":"x","window_selection":[7,0,{"capabilities":["focus","focus"]}]})",
       nullptr},
      {R"({"operation":"get_app_state","scope":$SCOPE,"app":"x","window_selection":[7,0,{"capabilities":["Focus"]}]})",
       "json_unknown_variant"},
      {R"({"operation":"get_app_state","scope":$SCOPE,"app":"x","window_selection":[7,0,[1,"q",[],[],[0,0,1,1],5,6]]})",
       "json_array_length_invalid"},
      {R"({"operation":"verify_state","scope":$SCOPE,"app":"x","window_selection":$SELECTION,"predicates":{}})",
       "json_type_invalid"},
      {R"({"operation":"verify_state","scope":$SCOPE,"app":"x","window_selection":$SELECTION,"predicates":[],"stable_samples":256})",
       "json_number_out_of_range"},
      {R"({"operation":"verify_state","scope":$SCOPE,"app":"x","window_selection":$SELECTION,"predicates":[],"timeout_ms":null})",
       "json_type_invalid"},
      {R"({"operation":"open_app","scope":$ASCOPE,"app":"x","urls":null})", "json_type_invalid"},
      {R"({"operation":"open_app","scope":$ASCOPE,"app":"x","source_ref":"s"})", nullptr},
      {R"({"operation":"open_app","scope":$ASCOPE,"app":"x","app_authorization_receipt":null})", nullptr},
      {R"({"operation":"clipboard_read","scope":$ASCOPE})", "json_missing_key"},
      {R"({"operation":"clipboard_read","scope":$ASCOPE,"include_text":null})", "json_type_invalid"},
      {R"({"operation":"clipboard_write","scope":$ASCOPE,"content_type":"text","disposition":"Temporary","safety_intent":$INTENT})",
       "json_unknown_variant"},
      {R"({"operation":"kelto_fallback_press","scope":$ASCOPE,"app":"x","source_generation":9,"target_id":"i","target_label":"l","safety_intent":$INTENT,"kelto_fallback_authority":$AUTH})",
       "json_unknown_key"},
      {R"({"operation":"kelto_fallback_press","scope":$ASCOPE,"source_generation":9,"target_id":"i","target_label":"l","safety_intent":$INTENT,"confirmation_receipt":null})",
       "json_missing_key"},
      {R"({"operation":"kelto_fallback_press","scope":$ASCOPE,"source_generation":9,"target_id":"i","target_label":"l","safety_intent":$INTENT,"confirmation_receipt":null,"kelto_fallback_authority":$AUTH})",
       nullptr},
  });
}

TEST(RequestReading, ClipboardTextBoundInBytes) {
  auto request = [](const std::string& text) {
    return read_text(R"({"operation":"clipboard_write","scope":$ASCOPE,"content_type":"text","safety_intent":$INTENT,"text":")" +
                     text + "\"}");
  };
  auto exact = request(std::string(65536, 'a'));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(std::get<ClipboardWrite>(exact->operation).text->text().size(), 65536u);
  EXPECT_EQ(request(std::string(65537, 'a')).error(), "clipboard_text_exceeds_byte_limit");
  std::string three_byte;
  for (int i = 0; i < 30000; ++i) three_byte += "\xE2\x82\xAC";
  EXPECT_EQ(request(three_byte).error(), "clipboard_text_exceeds_byte_limit");
  EXPECT_TRUE(read_text(R"({"operation":"clipboard_write","scope":$ASCOPE,"content_type":"text","safety_intent":$INTENT,"text":null})"));
  EXPECT_EQ(read_text(R"({"operation":"clipboard_write","scope":$ASCOPE,"content_type":"text","safety_intent":$INTENT,"text":5})").error(),
            "json_type_invalid");
  EXPECT_TRUE(ClipboardText::make(std::string(65536, 'a')).has_value());
  EXPECT_EQ(ClipboardText::make(std::string(65537, 'a')).error(), "computer_request_invalid");
}

// Values after the name stand in declaration order; a short array may leave
// out only keys that may be absent.
TEST(RequestReading, ArrayForm) {
  expect_cases({
      {R"(["wait",$SCOPE,"x",200])", nullptr},
      {R"(["wait",$SCOPE,"x",200,null])", nullptr},
      {R"(["wait",$SCOPE,"x"])", "json_missing_key"},
      {R"(["wait",$SCOPE,"x",200,null,1])", "json_array_length_invalid"},
      {R"(["list_apps"])", "json_missing_key"},
      {R"(["list_apps",$SCOPE,1])", "json_array_length_invalid"},
      {R"(["zoom",$SCOPE,"x",$SELECTION,[0,0,1,1]])", nullptr},
      {R"(["zoom",$SCOPE,"x",$SELECTION])", "json_missing_key"},
      {R"(["zoom",$SCOPE,"x",$SELECTION,[0,0,1,1],2048,null,1])", "json_array_length_invalid"},
      {R"(["clipboard_write",$ASCOPE,"text","explicit"])", "json_missing_key"},
      {R"(["clipboard_write",$ASCOPE,"text","explicit",$INTENT])", nullptr},
      {R"(["clipboard_write",$ASCOPE,"text",null,$INTENT])", "json_type_invalid"},
      {R"(["kelto_fallback_press",$ASCOPE,9,"i","l",$INTENT,null])", "json_missing_key"},
      {R"(["kelto_fallback_press",$ASCOPE,9,"i","l",$INTENT,null,$AUTH])", nullptr},
      {R"(["kelto_fallback_press",$ASCOPE,9,"i","l",$INTENT,null,$AUTH,1])", "json_array_length_invalid"},
      {R"(["click",$ASCOPE])", "json_type_invalid"},
      {R"(["close_window"])", "json_type_invalid"},
  });
  auto zoom = read_text(R"(["zoom",$SCOPE,"x",$SELECTION,[0,0,1,1]])");
  ASSERT_TRUE(zoom);
  const auto& z = std::get<Zoom>(zoom->operation);
  EXPECT_EQ(z.max_longest_edge, 2048u);
  EXPECT_FALSE(z.app_authorization_receipt.has_value());
  auto list = read_text(R"(["list_apps",["p","c","r","t"]])");
  ASSERT_TRUE(list);
  EXPECT_EQ(std::get<ListApps>(list->operation).scope.tool_call_id, "t");
}

// The bound operations: own keys first, then the binding from the entries
// set aside, then whatever is left is unknown.
TEST(RequestReading, BoundShareOut) {
  expect_cases({
      {R"({"operation":"close_window",$BIND})", nullptr},
      {R"({"operation":"close_window","scope":$ASCOPE,"app":"x","safety_intent":$INTENT})",
       "json_missing_key"},
      {R"({"operation":"close_window",$BIND,"scope":$ASCOPE})", "json_duplicate_key"},
      {R"({"operation":"close_window",$BIND,"window_index":1})", "json_unknown_key"},
      // The binding is read before leftovers are reported.
      {R"({"operation":"close_window","scope":$ASCOPE,"state_generation":7,"safety_intent":$INTENT,"window_index":1})",
       "json_missing_key"},
      {R"({"operation":"click",$BIND,"target":{"element_index":1},"foo":1})", "json_unknown_key"},
      {R"({"operation":"click",$BIND,"target":[1],"confirmation_receipt":null})", nullptr},
      {R"({"operation":"click",$BIND,"target":[1],"state_generation":3.0})", "json_duplicate_key"},
      {R"({"operation":"click","scope":$ASCOPE,"app":"x","state_generation":3.0,"safety_intent":$INTENT,"target":[1]})",
       "json_number_out_of_range"},
      {R"({"operation":"click","scope":$ASCOPE,"app":"x","state_generation":"3","safety_intent":$INTENT,"target":[1]})",
       "json_type_invalid"},
      {R"({"operation":"click",$BIND,"target":[1],"click_count":256})", "json_number_out_of_range"},
      {R"({"operation":"click",$BIND,"target":[1],"click_count":-1})", "json_number_out_of_range"},
      {R"({"operation":"click",$BIND,"target":[1],"click_count":3})", nullptr},
      {R"({"operation":"click",$BIND,"target":[1],"button":null})", "json_type_invalid"},
      {R"({"operation":"click",$BIND,"target":{"element_index":1,"x":1,"y":2}})", "json_type_invalid"},
      {R"({"operation":"click",$BIND,"target":[1,2,3]})", "json_type_invalid"},
      {R"({"operation":"click",$BIND,"target":[1,2],"target":[1,2]})", "json_duplicate_key"},
      {R"({"operation":"perform_secondary_action",$BIND,"target":[1],"action":null})", "json_type_invalid"},
      {R"({"operation":"perform_secondary_action",$BIND,"target":[1],"action":"increment"})", nullptr},
      {R"({"operation":"perform_secondary_action",$BIND,"target":[1]})", nullptr},
      {R"({"operation":"type_text",$BIND,"typing_profile":"standard"})", "json_missing_key"},
      {R"({"operation":"type_text",$BIND,"text":"hi","typing_profile":"deliberate"})", "json_unknown_variant"},
      // Own keys are checked first: the missing binding keys are not what is reported.
      {R"({"operation":"desktop_scroll","desktop_scope":"primary","target":[1,2]})", "json_missing_key"},
      {R"({"operation":"scroll",$BIND,"target":[1,2]})", "json_missing_key"},
      {R"({"operation":"desktop_click",$BIND,"desktop_scope":"primary","target":[10,20],"modifiers":[1]})",
       "json_type_invalid"},
      {R"({"operation":"desktop_click",$BIND,"desktop_scope":"primary","target":[10,20],"modifiers":null})",
       "json_type_invalid"},
      {R"({"operation":"desktop_click",$BIND,"desktop_scope":"primary","target":{"element_index":1}})",
       "json_unknown_key"},
      {R"({"operation":"desktop_click",$BIND,"desktop_scope":"primary","target":{"x":1}})", "json_missing_key"},
      {R"({"operation":"desktop_hover",$BIND,"target":[1,2]})", "json_missing_key"},
      {R"({"operation":"move_window",$BIND,"x":-100,"y":0})", nullptr},
      {R"({"operation":"move_window",$BIND,"x":2147483648,"y":0})", "json_number_out_of_range"},
      {R"({"operation":"move_window",$BIND,"x":-2147483649,"y":0})", "json_number_out_of_range"},
      {R"({"operation":"move_window",$BIND,"x":1.0,"y":0})", "json_number_out_of_range"},
      {R"({"operation":"resize_window",$BIND,"width":-1,"height":1})", "json_number_out_of_range"},
      {R"({"operation":"resize_window",$BIND,"width":1})", "json_missing_key"},
      {R"({"operation":"press_key",$BIND,"keys":[]})", nullptr},
      {R"({"operation":"choose_file",$BIND,"target":[1],"source_ref":"s","checked_file_source":$FILE,"app_authorization_receipt":$APPRECEIPT})",
       nullptr},
      {R"({"operation":"choose_file",$BIND,"target":[1],"source_ref":"s"})", "json_missing_key"},
  });
}

TEST(EnvelopeReading, ShapesAndText) {
  const std::string request = R"({"operation":"list_apps","scope":$SCOPE})";
  auto envelope = [&](const std::string& text) { return read_envelope(fill(text)); };
  struct EnvelopeCase {
    std::string text;
    const char* refusal;
  };
  const std::vector<EnvelopeCase> cases = {
      {R"({"contract_version":"v","request_id":"1","session_id":"s","capability":"k","request":)" + request + "}",
       nullptr},
      {R"({"contract_version":"kelto_computer_use_v4 ","request_id":"1","session_id":"s","capability":"k","policy_verdict":null,"request":)" +
           request + "}",
       nullptr},
      {R"({"contract_version":"v","request_id":"1","session_id":"s","capability":"k"})", "json_missing_key"},
      {R"({"contract_version":"v","request_id":"1","session_id":"s","capability":"k","request":)" + request +
           R"(,"extra":1})",
       "json_unknown_key"},
      {R"({"contract_version":"v","contract_version":"v","request_id":"1","session_id":"s","capability":"k","request":)" +
           request + "}",
       "json_duplicate_key"},
      {R"({"contract_version":5,"request_id":"1","session_id":"s","capability":"k","request":)" + request + "}",
       "json_type_invalid"},
      {R"(["v","1","s","k",null,)" + request + "]", nullptr},
      {R"(["v","1","s","k",null])", "json_array_length_invalid"},
      {R"(["v","1","s","k"])", "json_array_length_invalid"},
      {R"(["v","1","s","k",null,)" + request + ",1]", "json_array_length_invalid"},
      {R"( {"contract_version":"v","request_id":"1","session_id":"s","capability":"k","request":)" + request +
           "}\r\n\t ",
       nullptr},
      {R"({"contract_version":"v","request_id":"1","session_id":"s","capability":"k","request":)" + request + "} x",
       "json_syntax_invalid"},
      {R"("envelope")", "json_type_invalid"},
      {std::string(128, '[') + std::string(128, ']'), "json_depth_exceeded"},
  };
  for (const auto& c : cases) {
    auto read = envelope(c.text);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(read.has_value()) << c.text << ": " << read.error();
    } else if (read.has_value()) {
      ADD_FAILURE() << "read, expected " << c.refusal << ": " << c.text;
    } else {
      EXPECT_EQ(read.error(), c.refusal) << c.text;
    }
  }
  auto read = envelope(R"(["kelto_computer_use_v4 ","1","s","k",null,)" + request + "]");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->contract_version, "kelto_computer_use_v4 ");
  EXPECT_EQ(read->capability.reveal(), "k");
  EXPECT_FALSE(read->policy_verdict.has_value());
}

TEST(EnvelopeCopy, IsDeepAndEqual) {
  auto read = read_envelope(fill(
      R"({"contract_version":"v","request_id":"1","session_id":"s","capability":"k","request":{"operation":"invoke_menu",$BIND,"path":["File","Open"]}})"));
  ASSERT_TRUE(read);
  ComputerEnvelope copy = read->clone();
  EXPECT_EQ(copy, *read);
  std::get<InvokeMenu>(copy.request.operation).path[0] = "Edit";
  copy.request.operation.template emplace<ListApps>();
  EXPECT_EQ(std::get<InvokeMenu>(read->request.operation).path[0], "File");
  EXPECT_NE(copy, *read);
}

// Golden written forms: sorted keys, no null, each operation's omissions.
TEST(RequestWriting, GoldenForms) {
  struct Golden {
    const char* request;
    const char* written;
  };
  const Golden cases[] = {
      {R"({"operation":"open_app","scope":$ASCOPE,"app":"x","urls":[],"additional_instance":false,"safety_intent":null})",
       R"({"app":"x","operation":"open_app","scope":$ASCOPE})"},
      {R"({"operation":"open_app","scope":$ASCOPE,"app":"x","urls":["https://a.example/"],"additional_instance":true})",
       R"({"additional_instance":true,"app":"x","operation":"open_app","scope":$ASCOPE,"urls":["https://a.example/"]})"},
      {R"({"operation":"drag",$BIND,"target":[[1,2],[3,4]],"button":"left","drag_profile":"standard","modifiers":[]})",
       R"({"app":"com.example.editor","operation":"drag","safety_intent":$INTENT,"scope":$ASCOPE,"state_generation":7,"target":{"end":{"x":3,"y":4},"start":{"x":1,"y":2}}})"},
      {R"({"operation":"desktop_drag",$BIND,"desktop_scope":"primary","target":[[1,2],[3,4]],"button":"right","drag_profile":"deliberate"})",
       R"({"app":"com.example.editor","button":"right","desktop_scope":"primary","drag_profile":"deliberate","operation":"desktop_drag","safety_intent":$INTENT,"scope":$ASCOPE,"state_generation":7,"target":{"end":{"x":3,"y":4},"start":{"x":1,"y":2}}})"},
      {R"({"operation":"click",$BIND,"target":{"element_index":4}})",
       R"({"app":"com.example.editor","button":"left","operation":"click","safety_intent":$INTENT,"scope":$ASCOPE,"state_generation":7,"target":{"element_index":4}})"},
      {R"({"operation":"desktop_click",$BIND,"desktop_scope":{"primary":null},"target":[10,20],"click_count":2,"modifiers":["shift"]})",
       R"({"app":"com.example.editor","button":"left","click_count":2,"desktop_scope":"primary","modifiers":["shift"],"operation":"desktop_click","safety_intent":$INTENT,"scope":$ASCOPE,"state_generation":7,"target":{"x":10,"y":20}})"},
      {R"({"operation":"get_desktop_state","scope":$SCOPE,"desktop_scope":"primary"})",
       R"({"desktop_scope":"primary","max_longest_edge":2048,"operation":"get_desktop_state","scope":$SCOPE})"},
      {R"({"operation":"verify_state","scope":$SCOPE,"app":"x","window_selection":[7,0,{"query":"q","roles":[],"capabilities":[],"screenshot_region":[0,1,2,3],"root_element_index":4,"max_results":5}],"predicates":[[{"exists":true}]]})",
       R"({"app":"x","include_screenshot":false,"operation":"verify_state","predicates":[{"window":{"exists":true}}],"scope":$SCOPE,"stable_samples":2,"timeout_ms":5000,"window_selection":{"semantic_scope":{"capabilities":[],"max_results":5,"query":"q","roles":[],"root_element_index":4,"screenshot_region":{"height":3,"width":2,"x":0,"y":1}},"state_generation":7,"window_index":0}})"},
      {R"({"operation":"clipboard_write","scope":$ASCOPE,"content_type":"text","disposition":"explicit","safety_intent":$INTENT,"text":"t"})",
       R"({"content_type":"text","operation":"clipboard_write","safety_intent":$INTENT,"scope":$ASCOPE,"text":"t"})"},
      {R"({"operation":"clipboard_write","scope":$ASCOPE,"content_type":"image","disposition":"temporary","safety_intent":$INTENT,"source_ref":"s","checked_file_source":$FILE})",
       R"({"checked_file_source":{"expected_revision":"1","sharing_grant_id":"g","source_chat_id":"c","source_profile_id":"p","source_ref":"s","source_tab_id":"tab","viewer_session_id":"v"},"content_type":"image","disposition":"temporary","operation":"clipboard_write","safety_intent":$INTENT,"scope":$ASCOPE,"source_ref":"s"})"},
      {R"({"operation":"perform_secondary_action",$BIND,"target":[1]})",
       R"({"app":"com.example.editor","operation":"perform_secondary_action","safety_intent":$INTENT,"scope":$ASCOPE,"state_generation":7,"target":{"element_index":1}})"},
      {R"({"operation":"type_text",$BIND,"text":"hi","typing_profile":"compatibility","confirmation_receipt":[ "q",5,[true]]})",
       R"({"app":"com.example.editor","confirmation_receipt":{"approval_request_id":"q","expires_at_unix_ms":5,"response":{"computer_handoff_completed":true}},"operation":"type_text","safety_intent":$INTENT,"scope":$ASCOPE,"state_generation":7,"text":"hi","typing_profile":"compatibility"})"},
      {R"({"operation":"press_key",$BIND,"keys":[]})",
       R"({"app":"com.example.editor","keys":[],"operation":"press_key","safety_intent":$INTENT,"scope":$ASCOPE,"state_generation":7})"},
      {R"({"operation":"quit_app",$BIND})",
       R"({"app":"com.example.editor","operation":"quit_app","safety_intent":$INTENT,"scope":$ASCOPE,"state_generation":7})"},
  };
  for (const auto& c : cases) {
    auto read = read_text(c.request);
    ASSERT_TRUE(read.has_value()) << c.request << ": " << read.error();
    // The fixtures hold their own keys in sorted order already.
    auto expected = json::parse(fill(c.written));
    ASSERT_TRUE(expected);
    expected->normalize();
    EXPECT_EQ(written(*read), json::write(*expected)) << c.request;
  }
}

// Every operation in a form with every key it can hold: written, read back,
// equal; and written again, the same text.
TEST(RequestWriting, RoundTripOverAllOperations) {
  const char* full[] = {
      R"({"operation":"list_apps","scope":$SCOPE})",
      R"({"operation":"find_apps","scope":$SCOPE,"query":"notes"})",
      R"({"operation":"open_app","scope":$ASCOPE,"app":"x","source_ref":"s","checked_file_source":$FILE,"urls":["https://a.example/"],"additional_instance":true,"safety_intent":{"risk_category":"upload","purpose":"p","recipient":"r","data_description":"d","amount_limit":"5"},"app_authorization_receipt":$APPRECEIPT,"confirmation_receipt":$CONFRECEIPT})",
      R"({"operation":"get_app_state","scope":$SCOPE,"app":"x","window_selection":[7,1,[4,"q",["button"],["focus","set_value"],[1,2,3,4],9]],"app_authorization_receipt":$APPRECEIPT})",
      R"({"operation":"list_app_windows","scope":$SCOPE,"app":"x","app_authorization_receipt":$APPRECEIPT})",
      R"({"operation":"recover_window","scope":$ASCOPE,"app":"x","window_catalog_generation":3,"window_index":2,"safety_intent":$INTENT,"app_authorization_receipt":$APPRECEIPT,"confirmation_receipt":$CONFRECEIPT})",
      R"({"operation":"get_desktop_state","scope":$SCOPE,"desktop_scope":"primary","max_longest_edge":100})",
      R"({"operation":"zoom","scope":$SCOPE,"app":"x","window_selection":$SELECTION,"region":[1,2,3,4],"max_longest_edge":512,"app_authorization_receipt":$APPRECEIPT})",
      R"({"operation":"verify_state","scope":$SCOPE,"app":"x","window_selection":$SELECTION,"predicates":[{"window":{"exists":false,"bounds":[-1,-2,3,4,5]}},{"element":{"selector":{"role":"button","label":"OK"},"exists":true,"value":"v","enabled":true,"selected":false}}],"timeout_ms":0,"stable_samples":1,"include_screenshot":true,"app_authorization_receipt":$APPRECEIPT})",
      R"({"operation":"wait","scope":$SCOPE,"app":"x","duration_ms":300,"app_authorization_receipt":$APPRECEIPT})",
      R"({"operation":"clipboard_read","scope":$ASCOPE,"include_text":false,"confirmation_receipt":$CONFRECEIPT})",
      R"({"operation":"clipboard_write","scope":$ASCOPE,"content_type":"file_link","disposition":"temporary","safety_intent":$INTENT,"confirmation_receipt":$CONFRECEIPT,"text":"t","source_ref":"s","checked_file_source":$FILE})",
      R"({"operation":"click",$BIND,"target":[5,6],"button":"middle","click_count":2,"modifiers":["shift","command"],"app_authorization_receipt":$APPRECEIPT,"confirmation_receipt":$CONFRECEIPT})",
      R"({"operation":"focus",$BIND,"target":[1]})",
      R"({"operation":"hover",$BIND,"target":[5,6]})",
      R"({"operation":"choose_file",$BIND,"target":[1],"source_ref":"s","checked_file_source":$FILE})",
      R"({"operation":"submit_existing_login",$BIND,"target":[1]})",
      R"({"operation":"kelto_fallback_press","scope":$ASCOPE,"source_generation":9,"target_id":"kelto.safe.press.open-chats","target_label":"Chats","safety_intent":$INTENT,"confirmation_receipt":{"approval_request_id":"q","expires_at_unix_ms":5,"response":{"computer_handoff_completed":false}},"kelto_fallback_authority":$AUTH})",
      R"({"operation":"perform_secondary_action",$BIND,"target":[1],"action":"decrement"})",
      R"({"operation":"scroll",$BIND,"target":[1],"direction":"left","amount":3})",
      R"({"operation":"select_text",$BIND,"target":[1]})",
      R"({"operation":"set_value",$BIND,"target":[1],"value":"caf\u00e9 \"quoted\""})",
      R"({"operation":"press_key",$BIND,"keys":["Command","S"]})",
      R"({"operation":"type_text",$BIND,"text":"hello","typing_profile":"compatibility"})",
      R"({"operation":"drag",$BIND,"target":[[1,2],[3,4]],"button":"right","modifiers":["option"],"drag_profile":"deliberate"})",
      R"({"operation":"desktop_click",$BIND,"desktop_scope":"primary","target":[10,20],"button":"right","click_count":0,"modifiers":["control"]})",
      R"({"operation":"desktop_hover",$BIND,"desktop_scope":"primary","target":[10,20]})",
      R"({"operation":"desktop_scroll",$BIND,"desktop_scope":"primary","target":[10,20],"direction":"down","amount":100})",
      R"({"operation":"desktop_drag",$BIND,"desktop_scope":"primary","target":[[1,2],[3,4]],"button":"middle","modifiers":["shift"],"drag_profile":"deliberate"})",
      R"({"operation":"activate_window",$BIND})",
      R"({"operation":"move_window",$BIND,"x":-2147483648,"y":2147483647})",
      R"({"operation":"resize_window",$BIND,"width":4294967295,"height":1})",
      R"({"operation":"minimize_window",$BIND})",
      R"({"operation":"restore_window",$BIND})",
      R"({"operation":"close_window",$BIND})",
      R"({"operation":"quit_app",$BIND,"app_authorization_receipt":$APPRECEIPT,"confirmation_receipt":$CONFRECEIPT})",
      R"({"operation":"force_quit_app",$BIND})",
      R"({"operation":"invoke_menu",$BIND,"path":["File","Save As\u2026"]})",
  };
  std::set<OperationTag> seen;
  for (const char* text : full) {
    auto read = read_text(text);
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error();
    seen.insert(read->tag());
    EXPECT_EQ(read->bound(), read->binding() != nullptr);
    EXPECT_EQ(read->bound(), carries_action_binding(read->tag()));
    auto value = write_request(*read);
    ASSERT_TRUE(value.has_value()) << text;
    const std::string once = json::write(*value);
    EXPECT_EQ(once.find("null"), std::string::npos) << once;
    auto sorted = json::write_sorted(*value, json::SortedWriteOptions{.escape_from = 0x110000});
    ASSERT_TRUE(sorted);
    EXPECT_EQ(*sorted, once) << "keys come out sorted";
    auto again = read_request(*value);
    ASSERT_TRUE(again.has_value()) << once << ": " << again.error();
    EXPECT_EQ(*again, *read) << once;
    EXPECT_EQ(written(*again), once);
  }
  EXPECT_EQ(seen.size(), kOperationCount);
}

TEST(OperationTable, NamesAndBindingFlags) {
  EXPECT_EQ(operation_name(OperationTag::list_apps), "list_apps");
  EXPECT_EQ(operation_name(OperationTag::invoke_menu), "invoke_menu");
  EXPECT_EQ(operation_tag("kelto_fallback_press"), OperationTag::kelto_fallback_press);
  EXPECT_FALSE(operation_tag("Kelto_fallback_press").has_value());
  std::size_t bound = 0;
  for (std::size_t i = 0; i < kOperationCount; ++i) {
    auto tag = static_cast<OperationTag>(i);
    EXPECT_EQ(operation_tag(operation_name(tag)), tag);
    bound += carries_action_binding(tag) ? 1 : 0;
  }
  EXPECT_EQ(bound, 25u);
  EXPECT_FALSE(carries_action_binding(OperationTag::kelto_fallback_press));
  EXPECT_FALSE(carries_action_binding(OperationTag::clipboard_write));
  EXPECT_TRUE(carries_action_binding(OperationTag::force_quit_app));
}

TEST(SemanticScopeAnswer, MissingNullOrReadByTheScopeRules) {
  auto answer = [](const char* text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed);
    return read_semantic_scope_answer(*parsed);
  };
  EXPECT_EQ(answer(R"({"elements":[]})").value(), std::nullopt);
  EXPECT_EQ(answer(R"({"semantic_scope":null})").value(), std::nullopt);
  auto empty = answer(R"({"semantic_scope":[]})");
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->max_results, 100);
  EXPECT_EQ(answer(R"({"semantic_scope":{"query":null,"roles":["button"]}})").value()->roles,
            std::vector<std::string>{"button"});
  EXPECT_EQ(answer(R"({"semantic_scope":[1,2,3,4,5,6,7]})").error(), "json_array_length_invalid");
  EXPECT_EQ(answer(R"({"semantic_scope":{"max_results":65536}})").error(), "json_number_out_of_range");
  EXPECT_EQ(answer(R"({"semantic_scope":"all"})").error(), "json_type_invalid");

  SemanticObservationScope scope;
  scope.query = "q";
  scope.roles = std::vector<std::string>{};
  EXPECT_EQ(json::write(semantic_scope_value(scope)), R"({"max_results":100,"query":"q","roles":[]})");
}

}  // namespace
}  // namespace kelto::computer_use
