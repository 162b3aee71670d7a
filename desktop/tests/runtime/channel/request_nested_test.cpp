#include <gtest/gtest.h>

#include <string>

#include "request_fixtures.hpp"
#include "request_support.hpp"
#include "runtime/channel/families/local_tools/payloads.hpp"
#include "runtime/channel/protocol/wire_request.hpp"

namespace kelto::runtime_control {
namespace {

using testing::admission;
using testing::expect_cases;
using testing::kControls;
using testing::read_payload;
using testing::request;
using testing::terminal_start_object;

// "terminal_start_managed" with the given "request" value (none when empty).
std::string managed(std::string_view nested) {
  std::string members = R"("admission":)" + admission();
  if (!nested.empty()) members += R"(,"request":)" + std::string(nested);
  return request("terminal_start_managed", members);
}

TEST(RequestNested, TheNestedOperationIsRequiredAndReadLikeTheTopLevel) {
  expect_cases({
      {"no request", managed(""), false},
      {"request without operation", managed(R"({"command":"ls"})"), false},
      {"request as text", managed(R"("terminal_start")"), false},
      {"request null", managed("null"), false},
      {"request twice", request("terminal_start_managed", R"("admission":)" + admission() + R"(,"request":)" +
                                                           terminal_start_object() + R"(,"request":)" +
                                                           terminal_start_object()),
       false},
      {"object form", managed(terminal_start_object()), true},
      {"operation by index", managed(R"({"operation":142,)" + std::string(testing::kTerminalStartFields) + "}"),
       true},
      {"operation twice inside", managed(terminal_start_object(R"(,"operation":"terminal_start")")), false},
      {"nested field rules apply", managed(terminal_start_object(R"(,"command":"ls")")), false},
      {"credential keys are ordinary keys inside",
       managed(terminal_start_object(R"(,"auth_token":"x","session_id":"y")")), true},
      {"refused there by NoFields", managed(R"({"operation":"terminal_attestation_owner","auth_token":"x"})"), false},
      {"any of the operations is readable there", managed(R"({"operation":"viewer_revoke_all"})"), true},
      {"array of the tag alone", managed(R"(["code_stop_all"])"), true},
      {"array of an index", managed(R"([156])"), true},
      {"no-payload array with an element", managed(R"(["code_stop_all",1])"), false},
      {"NoFields array with an element", managed(R"(["terminal_attestation_owner",null])"), false},
      {"empty array", managed("[]"), false},
      {"array with a number tag out of range", managed("[216]"), false},
      {"array form of inline fields",
       managed(R"(["terminal_start",null,"ts","t1",3,"cmd","ls",true,false,250,"/bin/sh"])"), true},
      {"array form missing a required field", managed(R"(["terminal_start",null,"ts","t1",3,"cmd","ls",true,false,250])"),
       false},
      {"array form of a carried request", managed(R"(["speech_capture",{"action":"grant"}])"), true},
      {"carried array without the request", managed(R"(["speech_capture"])"), false},
      {"carried array with two elements", managed(R"(["speech_capture",{"action":"grant"},1])"), false},
  });
}

TEST(RequestNested, HoldsTheNestedOperationWithItsTypedPayload) {
  auto start = read_payload<ManagedTerminalStart>(
      managed(terminal_start_object(R"(,"cwd":"/tmp","x":1)")));
  ASSERT_NE(start.request.operation, nullptr);
  EXPECT_EQ(start.request.operation->op(), Operation::terminal_start);
  const auto* nested = start.request.operation->payload<payload_t<Operation::terminal_start>>();
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(nested->command, "ls");
  EXPECT_EQ(nested->cwd, "/tmp");
  EXPECT_EQ(nested->yield_time_ms, 250u);

  auto positional = read_payload<ManagedTerminalStart>(
      managed(R"(["terminal_start",null,"ts","t1",3,"cmd","pwd",false,true,9,"/bin/zsh"])"));
  const auto* from_array = positional.request.operation->payload<payload::TerminalStart>();
  ASSERT_NE(from_array, nullptr);
  EXPECT_EQ(from_array->command, "pwd");
  EXPECT_TRUE(from_array->login);
  EXPECT_FALSE(from_array->deny_network);
}

TEST(RequestNested, NestsOperationsInsideNestedOperations) {
  const std::string controlled = R"({"operation":"terminal_start_controlled","controls":)" + std::string(kControls) +
                                 R"(,"request":)" + terminal_start_object() + "}";
  auto start = read_payload<ManagedTerminalStart>(managed(controlled));
  ASSERT_NE(start.request.operation, nullptr);
  const auto* outer = start.request.operation->payload<payload::TerminalStartControlled>();
  ASSERT_NE(outer, nullptr);
  EXPECT_TRUE(outer->controls.deny_network);
  ASSERT_NE(outer->request.operation, nullptr);
  EXPECT_EQ(outer->request.operation->op(), Operation::terminal_start);

  // A controlled operation needs both its controls and its request.
  expect_cases({
      {"controlled without controls", request("terminal_start_controlled", R"("request":)" + terminal_start_object()),
       false},
      {"controlled without request", request("terminal_write_controlled", R"("controls":)" + std::string(kControls)),
       false},
      {"controlled with an extra key",
       request("terminal_write_controlled",
               R"("x":1,"controls":)" + std::string(kControls) +
                   R"(,"request":{"operation":"terminal_write","terminal_session_id":"ts","command_id":"c",)"
                   R"("chars":"","yield_time_ms":0})"),
       true},
  });
}

TEST(RequestNested, WritesTheNestedOperationBackInItsObjectForm) {
  auto start = read_payload<ManagedTerminalStart>(managed(terminal_start_object(R"(,"x":1,"cwd":"/w")")));
  std::string out;
  start.request.write_json(out);
  EXPECT_EQ(out,
            R"({"operation":"terminal_start","command_owner":null,"terminal_session_id":"ts","terminal_id":"t1",)"
            R"("session_generation":3,"command_id":"cmd","command":"ls","tty":true,"login":false,"yield_time_ms":250,)"
            R"("shell":"/bin/sh","stdin_text":null,"cwd":"/w","workspace_root":null,"sandbox_root":null,)"
            R"("deny_network":false,"sandbox_excluded_paths":[],"agent_boundary":null,"elevation_secret_handle":null,)"
            R"("approval_request_id":null,"run_id":null,"call_id":null,"user_environment":null,)"
            R"("command_resources":null})");
}

}  // namespace
}  // namespace kelto::runtime_control
