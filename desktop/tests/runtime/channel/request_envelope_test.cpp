#include <gtest/gtest.h>

#include <string>

#include "request_support.hpp"
#include "runtime/channel/protocol/wire_request.hpp"

namespace kelto::runtime_control {
namespace {

using testing::envelope;
using testing::expect_cases;
using testing::request;

TEST(RequestEnvelope, SelectsTheOperationByExactNameOrIndex) {
  expect_cases({
      {"name", request("viewer_revoke_all"), true, Operation::viewer_revoke_all},
      {"index", envelope(R"("operation":102)"), true, Operation::viewer_revoke_all},
      {"index 0", envelope(R"("operation":0)"), true, Operation::private_inference_broker},
      {"last index", envelope(R"("operation":202)"), true, Operation::scheduled_contract_capabilities},
      {"index 216", envelope(R"("operation":216)"), false},
      {"huge index", envelope(R"("operation":18446744073709551616)"), false},
      {"negative", envelope(R"("operation":-1)"), false},
      {"fraction", envelope(R"("operation":102.0)"), false},
      {"exponent", envelope(R"("operation":1.02e2)"), false},
      {"digits as text", envelope(R"("operation":"102")"), false},
      {"boolean", envelope(R"("operation":true)"), false},
      {"null", envelope(R"("operation":null)"), false},
      {"array", envelope(R"("operation":["viewer_revoke_all"])"), false},
      {"object", envelope(R"("operation":{"viewer_revoke_all":null})"), false},
      {"upper case letter", request("Viewer_revoke_all"), false},
      {"all upper case", request("STATUS_BACKEND"), false},
      {"trailing space", request("viewer_revoke_all "), false},
      {"41 characters", request(std::string(41, 'a')), false},
      {"operation twice, equal", request("viewer_revoke_all", R"("operation":"viewer_revoke_all")"), false},
      {"operation twice, name and index", request("viewer_revoke_all", R"("operation":102)"), false},
  });
}

TEST(RequestEnvelope, OperationMayStandAnywhereAmongTheCredentials) {
  expect_cases({
      {"first", R"({"operation":"viewer_revoke_all","auth_token":"t","session_id":"s"})", true,
       Operation::viewer_revoke_all},
      {"between", R"({"auth_token":"t","operation":"viewer_revoke_all","session_id":"s"})", true,
       Operation::viewer_revoke_all},
      {"last", R"({"session_id":"s","auth_token":"t","operation":"viewer_revoke_all"})", true,
       Operation::viewer_revoke_all},
  });
  auto read = read_wire_request(R"( {"session_id":"s-1","operation":102,"auth_token":"tok"} )" "\r\n\t");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->auth_token.reveal(), "tok");
  EXPECT_EQ(read->session_id, "s-1");
  EXPECT_NE(read->operation.payload<NoFields>(), nullptr);
}

TEST(RequestEnvelope, CredentialKeysAreRequiredOnceAsText) {
  const std::string op = R"("operation":"viewer_revoke_all")";
  expect_cases({
      {"no token", R"({"session_id":"s",)" + op + "}", false},
      {"no session", R"({"auth_token":"t",)" + op + "}", false},
      {"token twice, equal", R"({"auth_token":"t","auth_token":"t","session_id":"s",)" + op + "}", false},
      {"session twice, equal", R"({"auth_token":"t","session_id":"s","session_id":"s",)" + op + "}", false},
      {"token a number", R"({"auth_token":1,"session_id":"s",)" + op + "}", false},
      {"session null", R"({"auth_token":"t","session_id":null,)" + op + "}", false},
      {"empty texts are read", R"({"auth_token":"","session_id":"",)" + op + "}", true},
      {"empty object", "{}", false},
      {"only operation", "{" + op + "}", false},
      {"credentials without operation", envelope(""), false},
      {"top level array", R"(["viewer_revoke_all"])", false},
      {"top level text", R"("viewer_revoke_all")", false},
      {"empty input", "", false},
      {"text after the object", envelope(op) + "x", false},
      {"second object", envelope(op) + "{}", false},
      {"bad syntax", R"({"auth_token":"t",})", false},
  });
}

TEST(RequestEnvelope, EachShapeTreatsAnUnknownKeyItsOwnWay) {
  expect_cases({
      {"no payload ignores it", request("viewer_revoke_all", R"("x":1)"), true},
      {"no payload ignores anything", request("code_stop_all", R"("x":{"y":[1,{"z":null}]},"x":2)"), true},
      {"NoFields refuses it", request("power_keep_awake_status", R"("x":1)"), false},
      {"NoFields refuses null too", request("private_inference_broker", R"("x":null)"), false},
      {"NoFields alone", request("private_inference_broker"), true},
      {"stt_inventory ignores it", request("stt_inventory", R"("x":1)"), true},
      {"inline fields ignore it", request("status_backend", R"("receipt":"r","x":1)"), true},
  });
}

// A value nested `levels` deep in arrays under an ignored key; the request
// object itself is the first level.
std::string nested_arrays(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

TEST(RequestEnvelope, NestingStopsAt127Levels) {
  expect_cases({
      {"127 levels", request("viewer_revoke_all", R"("x":)" + nested_arrays(126)), true},
      {"128 levels", request("viewer_revoke_all", R"("x":)" + nested_arrays(127)), false},
      {"128 levels in objects",
       request("viewer_revoke_all",
               R"("x":)" + [] {
                 std::string s;
                 for (int i = 0; i < 127; ++i) s += R"({"a":)";
                 s += "1";
                 for (int i = 0; i < 127; ++i) s += "}";
                 return s;
               }()),
       false},
  });
}

TEST(WireOperation, ReadsTheObjectAndArrayForms) {
  struct Case {
    const char* name;
    const char* text;
    bool readable;
  };
  const Case cases[] = {
      {"object", R"({"operation":"viewer_revoke_all"})", true},
      {"object with index", R"({"operation":51})", true},
      {"credential keys are payload keys", R"({"operation":"viewer_revoke_all","auth_token":"t"})", true},
      {"credential key refused by NoFields", R"({"operation":"power_keep_awake_status","session_id":"s"})", false},
      {"array of the tag alone", R"(["viewer_revoke_all"])", true},
      {"array with index", R"([51])", true},
      {"no-payload array with an element", R"(["viewer_revoke_all",1])", false},
      {"NoFields array with an element", R"(["power_keep_awake_status",{}])", false},
      {"empty array", "[]", false},
      {"array with unknown tag", R"(["nope"])", false},
      {"object without operation", R"({"x":1})", false},
      {"text", R"("viewer_revoke_all")", false},
      {"null", "null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = json::parse(c.text).value();
    auto read = read_wire_operation(value);
    EXPECT_EQ(read.has_value(), c.readable);
  }
}

TEST(WireOperation, LeavesNoRequestBytesBehindInTheSource) {
  for (const char* text : {R"({"operation":"power_keep_awake_status","secret":"hunter2-secret"})",
                           R"({"secret":"hunter2-secret","operation":"status_backend"})",
                           R"(["status_backend",{"secret":"hunter2-secret"}])",
                           R"({"secret":"hunter2-secret","operation":"unknown_operation"})"}) {
    SCOPED_TRACE(text);
    auto value = json::parse(text).value();
    // The reader moves what it buffers out of the source and wipes its own
    // buffers; the caller is left with nothing readable to wipe.
    (void)read_wire_operation(value);
    EXPECT_EQ(json::write(value).find("hunter2"), std::string::npos);
  }
}

TEST(WireOperation, WipingTheSourceAlsoClearsWhatMovedStringsLeftBehind) {
  // Short texts live inside the string object; moving one out leaves its
  // bytes there until the source is wiped.
  auto value = json::parse(R"({"operation":"status_backend","receipt":"r","pw":"hunter2"})").value();
  ASSERT_TRUE(read_wire_operation(value));
  value.wipe();
  for (auto& member : value.as_object()) {
    for (const std::string* text : {&member.key, member.value.is_string() ? &member.value.as_string() : nullptr}) {
      if (text == nullptr) continue;
      const std::string_view buffer(text->data(), text->capacity());
      EXPECT_EQ(buffer.find_first_not_of('\0'), std::string_view::npos);
    }
  }
}

TEST(WireOperation, WritesTheOperationFirstThenItsPayload) {
  auto value = json::parse(R"({"b":1,"operation":"browser_execute","a":[2]})").value();
  auto read = read_wire_operation(value);
  ASSERT_TRUE(read) << read.error();
  std::string out;
  write_wire_operation(out, *read);
  EXPECT_EQ(out, R"({"operation":"browser_execute","b":1,"a":[2]})");

  // A typed payload is written in its declared member order.
  auto typed = json::parse(R"({"x":1,"receipt":"r","operation":"stop_llama","lane":"media"})").value();
  auto stop = read_wire_operation(typed);
  ASSERT_TRUE(stop) << stop.error();
  out.clear();
  write_wire_operation(out, *stop);
  EXPECT_EQ(out, R"({"operation":"stop_llama","lane":"media","receipt":"r","require_idle":false})");

  auto bare = json::parse(R"([102])").value();
  auto no_payload = read_wire_operation(bare);
  ASSERT_TRUE(no_payload);
  out.clear();
  write_wire_operation(out, *no_payload);
  EXPECT_EQ(out, R"({"operation":"viewer_revoke_all"})");
}

}  // namespace
}  // namespace kelto::runtime_control
