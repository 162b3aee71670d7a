// The local tools family's payloads, one table per manner of reading:
// operation payloads that skip keys they do not know, named records that
// refuse them, arrays held to their record's length, operations without
// fields, enumerations, and the difference between absent, null and a
// default. What a service refuses afterwards is not the reader's business.
#include <gtest/gtest.h>

#include <string>

#include "request_fixtures.hpp"
#include "request_support.hpp"
#include "runtime/channel/families/local_tools/payloads.hpp"
#include "runtime/channel/protocol/wire_request.hpp"

namespace kelto::runtime_control {
namespace {

using testing::binding;
using testing::expect_cases;
using testing::kControls;
using testing::kOwner;
using testing::kTerminalStartFields;
using testing::read_payload;
using testing::request;
using testing::terminal_start_object;

// A nested operation carried as the request of "terminal_start_controlled";
// the reader reads any operation there (the dispatcher picks which it runs),
// so this is where the array forms of operation payloads can be reached.
std::string nested(std::string_view operation) {
  return request("terminal_start_controlled",
                 R"("request":)" + std::string(operation) + R"(,"controls":)" + std::string(kControls));
}

std::string owner_words(std::string_view extra = {}) {
  return R"(["p","a","t","w")" + std::string(extra) + "]";
}

TEST(RecordsLocalTools, OperationPayloadsSkipUnknownKeysAndCheckTypes) {
  expect_cases({
      {"write", request("terminal_write", R"("terminal_session_id":"ts","command_id":"c","chars":"","yield_time_ms":0)"),
       true},
      {"write with control characters and a newer key",
       request("terminal_write",
               R"("terminal_session_id":"ts","command_id":"c","chars":"\u0003","yield_time_ms":30001,"x":{"y":[null]})"),
       true},
      {"write without chars", request("terminal_write", R"("terminal_session_id":"ts","command_id":"c","yield_time_ms":0)"),
       false},
      {"write chars twice",
       request("terminal_write", R"("terminal_session_id":"ts","command_id":"c","chars":"a","chars":"a","yield_time_ms":0)"),
       false},
      {"write chars a number", request("terminal_write", R"("terminal_session_id":"ts","command_id":"c","chars":3,"yield_time_ms":0)"),
       false},
      {"status", request("terminal_status", R"("terminal_session_id":"ts","command_id":"c","yield_time_ms":18446744073709551615)"),
       true},
      {"status wait beyond 64 bits",
       request("terminal_status", R"("terminal_session_id":"ts","command_id":"c","yield_time_ms":18446744073709551616)"), false},
      {"status wait as a fraction", request("terminal_status", R"("terminal_session_id":"ts","command_id":"c","yield_time_ms":1.5)"),
       false},
      {"interrupt wait", request("terminal_interrupt_wait", R"("terminal_session_id":"ts","command_id":"c")"), true},
      {"interrupt wait id null", request("terminal_interrupt_wait", R"("terminal_session_id":"ts","command_id":null)"), false},
      {"cancel", request("terminal_cancel", R"("terminal_session_id":"ts","command_id":"c","timeout_ms":10001)"), true},
      {"cancel negative time-out", request("terminal_cancel", R"("terminal_session_id":"ts","command_id":"c","timeout_ms":-1)"),
       false},
      {"close", request("terminal_close", R"("terminal_session_id":"ts","timeout_ms":0)"), true},
      {"close without time-out", request("terminal_close", R"("terminal_session_id":"ts")"), false},
      {"resize at the reader's edge", request("terminal_resize", R"("terminal_session_id":"ts","rows":65535,"cols":1)"), true},
      {"resize rows beyond 16 bits", request("terminal_resize", R"("terminal_session_id":"ts","rows":70000,"cols":80)"), false},
      {"cancel run without a keep list", request("terminal_cancel_run", R"("run_id":"r","reason":"","timeout_ms":5)"), true},
      {"cancel run keep list null",
       request("terminal_cancel_run", R"("run_id":"r","reason":"","timeout_ms":5,"keep_session_ids":null)"), false},
      {"cancel run keep list of numbers",
       request("terminal_cancel_run", R"("run_id":"r","reason":"","timeout_ms":5,"keep_session_ids":[1])"), false},
      {"cancel run without a reason", request("terminal_cancel_run", R"("run_id":"r","timeout_ms":5)"), false},
      {"cancel all", request("terminal_cancel_all", R"("reason":"","timeout_ms":5,"run_id":"ignored")"), true},
      {"code write", request("code_write", R"("code_session_id":"c","data_base64":"not base64 at all")"), true},
      {"code write bytes as an array", request("code_write", R"("code_session_id":"c","data_base64":[1,2])"), false},
      {"code read", request("code_read", R"("code_session_id":"c","timeout_ms":30001,"x":1)"), true},
      {"code read time-out as text", request("code_read", R"("code_session_id":"c","timeout_ms":"5")"), false},
      {"code stop", request("code_stop", R"("code_session_id":"c")"), true},
      {"code stop id twice", request("code_stop", R"("code_session_id":"c","code_session_id":"d")"), false},
      {"stop workspace", request("code_stop_workspace", R"("owner":)" + std::string(kOwner) + R"(,"workspace_root":"/w","x":1)"),
       true},
      {"stop workspace owner as an array",
       request("code_stop_workspace", R"("owner":)" + owner_words() + R"(,"workspace_root":"/w")"), true},
      {"stop workspace owner with an unknown key",
       request("code_stop_workspace",
               R"("owner":{"profile_id":"p","account_id":"a","tenant_id":"t","workspace_id":"w","x":1},"workspace_root":"/w")"),
       false},
      {"chrome launch",
       request("chrome_launch", R"("executable":"/usr/bin/chromium","argv_prefix":[],"url":"ABOUT:BLANK","launch_mode":"m","x":1)"),
       true},
      {"chrome launch without its mode",
       request("chrome_launch", R"("executable":"/usr/bin/chromium","argv_prefix":["/usr/bin/chromium"],"url":"about:blank")"),
       false},
      {"chrome launch prefix not a list",
       request("chrome_launch", R"("executable":"/e","argv_prefix":"/e","url":"about:blank","launch_mode":"m")"), false},
      {"payload key cased otherwise is unknown and skipped, leaving the key missing",
       request("terminal_close", R"("Terminal_session_id":"ts","timeout_ms":0)"), false},
  });

  auto write = read_payload<payload::TerminalWrite>(
      request("terminal_write", R"("chars":"\u0003","yield_time_ms":7,"command_id":"c","terminal_session_id":"ts")"));
  EXPECT_EQ(write.chars, "\x03");
  EXPECT_EQ(write.yield_time_ms, 7u);
  auto run = read_payload<payload::TerminalCancelRun>(
      request("terminal_cancel_run", R"("run_id":"r","reason":"why","timeout_ms":5,"keep_session_ids":["a","b"])"));
  EXPECT_EQ(run.reason, "why");
  EXPECT_EQ(run.keep_session_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(read_payload<payload::TerminalCancelRun>(request("terminal_cancel_run", R"("run_id":"r","reason":"","timeout_ms":5)"))
                  .keep_session_ids.empty());
  auto launch = read_payload<payload::ChromeLaunch>(request(
      "chrome_launch", R"("executable":"/e","argv_prefix":["/e","--new-window"],"url":"https://a/","launch_mode":"window")"));
  EXPECT_EQ(launch.argv_prefix.at(1), "--new-window");
  EXPECT_EQ(launch.launch_mode, "window");
}

TEST(RecordsLocalTools, ArrayFormsHoldTheirRecordsLength) {
  const std::string controls(kControls);
  expect_cases({
      {"resize of three values", nested(R"(["terminal_resize","ts",24,80])"), true},
      {"resize of four values", nested(R"(["terminal_resize","ts",24,80,1])"), false},
      {"resize of two values", nested(R"(["terminal_resize","ts",24])"), false},
      {"write of four values", nested(R"(["terminal_write","ts","c","",0])"), true},
      {"write of three values", nested(R"(["terminal_write","ts","c",""])"), false},
      {"cancel run leaving off the keep list", nested(R"(["terminal_cancel_run","r","",5])"), true},
      {"cancel run with its keep list", nested(R"(["terminal_cancel_run","r","",5,["ts"]])"), true},
      {"cancel run with a fifth value", nested(R"(["terminal_cancel_run","r","",5,[],1])"), false},
      {"cancel run without a time-out", nested(R"(["terminal_cancel_run","r",""])"), false},
      {"chrome launch of four values", nested(R"(["chrome_launch","/e",["/e"],"about:blank","m"])"), true},
      {"chrome launch of three values", nested(R"(["chrome_launch","/e",["/e"],"about:blank"])"), false},
      {"code stop of one value", nested(R"(["code_stop","c"])"), true},
      {"code stop of two values", nested(R"(["code_stop","c","d"])"), false},
      {"stop workspace with a five-word owner", nested(R"(["code_stop_workspace",)" + owner_words(R"(,"x")") + R"(,"/w"])"),
       false},
      {"proxy question of one value", nested(R"(["network_proxy_resolve","https://a/"])"), true},
      {"proxy question without its url", nested(R"(["network_proxy_resolve"])"), false},
      {"proxy question of two values", nested(R"(["network_proxy_resolve","https://a/",1])"), false},
      {"toolchain capture without names", nested(R"(["terminal_toolchain_capture"])"), true},
      {"toolchain capture with names", nested(R"(["terminal_toolchain_capture",["GOPATH"]])"), true},
      {"toolchain capture of two values", nested(R"(["terminal_toolchain_capture",[],[]])"), false},
      {"attestation owner alone", nested(R"(["terminal_attestation_owner"])"), true},
      {"attestation owner with a value", nested(R"(["terminal_attestation_owner",1])"), false},
      // The controlled payloads: request first, then controls, both required.
      {"controlled write as an array", nested(R"(["terminal_write_controlled",["terminal_write","ts","c","",0],)" + controls + "]"),
       true},
      {"controlled write with its values swapped",
       nested(R"(["terminal_write_controlled",)" + controls + R"(,["terminal_write","ts","c","",0]])"), false},
      {"controlled write without controls", nested(R"(["terminal_write_controlled",["terminal_write","ts","c","",0]])"), false},
      // The managed start lists all four values, null for the optional ones.
      {"managed start of four values",
       nested(R"(["terminal_start_managed",)" + terminal_start_object() + "," + testing::admission() + ",null,null]"), true},
      {"managed start of two values",
       nested(R"(["terminal_start_managed",)" + terminal_start_object() + "," + testing::admission() + "]"), false},
      // Owner, attestation binding and ticket, freeze ticket, shared policy,
      // file access rule and code policy: exactly their keys' count.
      {"binding of eleven values",
       request("terminal_attestation_prepare", R"("request":)" + terminal_start_object() +
                                                   R"(,"binding":[)" + owner_words() +
                                                   R"(,"c","rs","rev","tp","d",7,3,"run","call","cmd"])"),
       true},
      {"binding of ten values",
       request("terminal_attestation_prepare", R"("request":)" + terminal_start_object() + R"(,"binding":[)" +
                                                   owner_words() + R"(,"c","rs","rev","tp","d",7,3,"run","call"])"),
       false},
      {"binding of twelve values",
       request("terminal_attestation_prepare", R"("request":)" + terminal_start_object() + R"(,"binding":[)" +
                                                   owner_words() + R"(,"c","rs","rev","tp","d",7,3,"run","call","cmd",1])"),
       false},
      {"ticket of five values",
       request("terminal_attestation_observe", R"("ticket":[)" + binding() + R"(,"id","ts","sha","fp"])"), true},
      {"ticket of six values",
       request("terminal_attestation_observe", R"("ticket":[)" + binding() + R"(,"id","ts","sha","fp",null])"), false},
      {"freeze ticket of four values",
       request("terminal_policy_finish", R"("ticket":[)" + owner_words() + R"(,1,"tr","tk"],"confirmed_revision":1)"), true},
      {"freeze ticket of five values",
       request("terminal_policy_finish", R"("ticket":[)" + owner_words() + R"(,1,"tr","tk",2],"confirmed_revision":1)"), false},
      {"shared policy of two values",
       request("shared_policy_freeze", R"("owner":)" + std::string(kOwner) + R"(,"policy":[1,[]],"transition_id":"t")"), true},
      {"shared policy of one value",
       request("shared_policy_freeze", R"("owner":)" + std::string(kOwner) + R"(,"policy":[1],"transition_id":"t")"), false},
      {"shared policy of three values",
       request("shared_policy_freeze", R"("owner":)" + std::string(kOwner) + R"(,"policy":[1,[],2],"transition_id":"t")"),
       false},
      {"file access rule of three values",
       request("terminal_temporary_reach_prepare",
               R"("owner":)" + std::string(kOwner) +
                   R"(,"policy_revision":1,"runtime_session_id":"rs","native_owner_revision":"r","grant_id":"g",)"
                   R"("request_digest":"d","paths":[["/w","read",1]],"destinations":[])"),
       false},
      {"code policy of three values",
       request("code_start", R"("code_session_id":"c","executable":"/e","args":[],"cwd":"/w","env":{},"sandbox":true,)"
                             R"("policy":[)" + owner_words() + R"(,"rs",)" + controls + "]"),
       true},
      {"code policy of four values",
       request("code_start", R"("code_session_id":"c","executable":"/e","args":[],"cwd":"/w","env":{},"sandbox":true,)"
                             R"("policy":[)" + owner_words() + R"(,"rs",)" + controls + ",1]"),
       false},
      {"controls leaving off their optional tail", nested(R"(["terminal_write_controlled",["terminal_write","ts","c","",0],)"
                                                          R"([1,true,true,"rev"]])"),
       true},
  });

  // Read by position, the values land in the keys' order.
  auto controlled = read_payload<payload::TerminalStartControlled>(
      nested(R"(["terminal_write_controlled",["terminal_write","ts","c","x",9],)" + controls + "]"));
  ASSERT_NE(controlled.request.operation, nullptr);
  const auto* inner = controlled.request.operation->payload<payload::TerminalWriteControlled>();
  ASSERT_NE(inner, nullptr);
  EXPECT_TRUE(inner->controls.deny_network);
  ASSERT_NE(inner->request.operation, nullptr);
  const auto* write = inner->request.operation->payload<payload::TerminalWrite>();
  ASSERT_NE(write, nullptr);
  EXPECT_EQ(write->chars, "x");
  EXPECT_EQ(write->yield_time_ms, 9u);
}

TEST(RecordsLocalTools, NamedRecordsRefuseUnknownKeys) {
  const std::string owner(kOwner);
  const std::string revoke = R"("owner":)" + owner + R"(,"policy_revision":3,"grant_ids":["g"])";
  expect_cases({
      {"revoke", request("terminal_temporary_reach_revoke", revoke), true},
      {"revoke with no grants", request("terminal_temporary_reach_revoke", R"("owner":)" + owner + R"(,"policy_revision":3,"grant_ids":[])"),
       true},
      {"revoke with an extra key", request("terminal_temporary_reach_revoke", revoke + R"(,"x":1)"), false},
      {"revoke grants null", request("terminal_temporary_reach_revoke", R"("owner":)" + owner + R"(,"policy_revision":3,"grant_ids":null)"),
       false},
      {"revoke without grants", request("terminal_temporary_reach_revoke", R"("owner":)" + owner + R"(,"policy_revision":3)"), false},
      {"revoke revision negative",
       request("terminal_temporary_reach_revoke", R"("owner":)" + owner + R"(,"policy_revision":-3,"grant_ids":["g"])"), false},
      {"managed start with an extra key",
       request("terminal_start_managed", R"("request":)" + terminal_start_object() + R"(,"admission":)" + testing::admission() +
                                             R"(,"x":1)"),
       false},
      {"controlled start with an extra key",
       request("terminal_start_controlled", R"("x":1,"request":)" + terminal_start_object() + R"(,"controls":)" +
                                                std::string(kControls)),
       true},
      {"controls with an extra key",
       request("terminal_start_controlled",
               R"("request":)" + terminal_start_object() +
                   R"(,"controls":{"policy_revision":1,"read_only":false,"deny_network":true,"native_owner_revision":"r","x":1})"),
       false},
      {"code policy with a fourth key",
       request("code_start", R"("code_session_id":"c","executable":"/e","args":[],"cwd":"/w","env":{},"sandbox":true,)"
                             R"("policy":{"owner":)" + owner + R"(,"runtime_session_id":"rs","controls":)" +
                                 std::string(kControls) + R"(,"x":1})"),
       false},
      {"prepare with an extra key",
       request("terminal_attestation_prepare", R"("request":)" + terminal_start_object() + R"(,"binding":)" + binding() +
                                                   R"(,"x":1)"),
       false},
      {"prepare with an extra key inside its start",
       request("terminal_attestation_prepare", R"("request":)" + terminal_start_object(R"(,"x":1)") + R"(,"binding":)" +
                                                   binding()),
       true},
      {"binding revision as text",
       request("terminal_attestation_prepare",
               R"("request":)" + terminal_start_object() + R"(,"binding":{"owner":)" + owner +
                   R"(,"chat_id":"c","runtime_session_id":"rs","native_owner_revision":"rev","trusted_project_binding":"tp",)"
                   R"("effective_policy_digest":"d","policy_revision":"7","terminal_generation":3,"run_id":"run",)"
                   R"("call_id":"call","command_id":"cmd"})"),
       false},
  });

  auto revoked = read_payload<TemporaryReachRevoke>(request("terminal_temporary_reach_revoke", revoke));
  EXPECT_EQ(revoked.owner.workspace_id, "w");
  EXPECT_EQ(revoked.policy_revision, 3u);
  EXPECT_EQ(revoked.grant_ids, std::vector<std::string>{"g"});
}

// Those listed as taking no fields refuse any key; those without a payload
// pass over whatever stands beside "operation".
TEST(RecordsLocalTools, OperationsWithoutFieldsTakeNoKeys) {
  for (const char* op : {"terminal_attestation_owner", "terminal_file_access_capabilities", "terminal_toolchain_capabilities"}) {
    expect_cases({
        {std::string(op) + " alone", request(op), true},
        {std::string(op) + " with a key", request(op, R"("x":null)"), false},
    });
  }
  for (const char* op : {"terminal_controls_capabilities", "terminal_managed_network_capabilities", "code_stop_all",
                         "chrome_native_host_status", "browser_import_helper_host_remove"}) {
    expect_cases({
        {std::string(op) + " alone", request(op), true},
        {std::string(op) + " with a key", request(op, R"("x":null)"), true},
    });
  }
}

TEST(RecordsLocalTools, EnumerationsByNameUnitObjectOrIndex) {
  auto resolve = [](std::string_view decision) {
    return request("terminal_network_resolve",
                   R"("source":)" + testing::source() + R"(,"decision":)" + std::string(decision) + R"(,"request_id":"r")");
  };
  expect_cases({
      {"name", resolve(R"("deny")"), true},
      {"name with null", resolve(R"({"allow":null})"), true},
      {"name with an empty object", resolve(R"({"deny":{}})"), true},
      {"index", resolve("1"), true},
      {"index past the names", resolve("2"), false},
      {"negative index", resolve("-1"), false},
      {"name cased otherwise", resolve(R"("Allow")"), false},
      {"a name the enumeration lacks", resolve(R"("ask")"), false},
      {"name with a value", resolve(R"({"allow":1})"), false},
      {"name with a non-empty object", resolve(R"({"allow":{"x":1}})"), false},
      {"two names", resolve(R"({"allow":null,"deny":null})"), false},
      {"empty object", resolve("{}"), false},
      {"null", resolve("null"), false},
  });
  EXPECT_EQ(read_payload<CommandNetworkResolve>(resolve(R"({"deny":{}})")).decision, ConnectionDecision::deny);
  EXPECT_EQ(read_payload<CommandNetworkResolve>(resolve("0")).decision, ConnectionDecision::allow);
}

TEST(RecordsLocalTools, AbsentNullAndDefaultAreKeptApart) {
  const std::string fields(kTerminalStartFields);
  auto controls_with = [](std::string_view extra) {
    return request("terminal_start_controlled",
                   R"("request":)" + terminal_start_object() +
                       R"(,"controls":{"policy_revision":1,"read_only":false,"deny_network":true,"native_owner_revision":"r")" +
                       std::string(extra) + "}");
  };
  auto roots = [&](std::string_view extra) {
    return read_payload<payload::TerminalStartControlled>(controls_with(extra)).controls.read_roots;
  };
  EXPECT_FALSE(roots(""));
  EXPECT_FALSE(roots(R"(,"read_roots":null)"));
  ASSERT_TRUE(roots(R"(,"read_roots":[])"));
  EXPECT_TRUE(roots(R"(,"read_roots":[])")->empty());

  expect_cases({
      {"denied reads null", controls_with(R"(,"denied_reads":null)"), false},
      {"temporary grants null", controls_with(R"(,"temporary_grants":null)"), false},
      {"file access null", controls_with(R"(,"file_access":null)"), true},
      {"start owner null", request("terminal_start", fields + R"(,"command_owner":null)"), true},
      {"start excluded paths null", request("terminal_start", fields + R"(,"sandbox_excluded_paths":null)"), false},
      {"bundle with path and digest",
       request("terminal_start", fields + R"(,"user_environment":{"revision":"r","ca_bundle":{"path":"/ca","sha256":"d"}})"),
       true},
      {"bundle without its digest",
       request("terminal_start", fields + R"(,"user_environment":{"revision":"r","ca_bundle":{"path":"/ca"}})"), false},
      {"bundle with an unknown key",
       request("terminal_start",
               fields + R"(,"user_environment":{"revision":"r","ca_bundle":{"path":"/ca","sha256":"d","x":1}})"),
       false},
      {"bundle null", request("terminal_start", fields + R"(,"user_environment":{"revision":"r","ca_bundle":null})"), true},
      {"resources as a one-value array",
       request("terminal_start", fields + R"(,"user_environment":{"revision":"r"},"command_resources":[50])"), true},
      {"resources at 300 percent",
       request("terminal_start", fields + R"(,"user_environment":{"revision":"r"},"command_resources":[300])"), false},
      {"managed time-out null", request("terminal_start_managed", R"("request":)" + terminal_start_object() +
                                                                      R"(,"admission":)" + testing::admission() +
                                                                      R"(,"action_timeout_ms":null,"controls":null)"),
       true},
  });

  auto start = read_payload<payload::TerminalStart>(request(
      "terminal_start", fields + R"(,"agent_boundary":"Inside","user_environment":{"revision":"r","ca_bundle":{"path":"/ca",)"
                                 R"("sha256":"d"}},"command_resources":[50])"));
  ASSERT_TRUE(start.user_environment && start.user_environment->ca_bundle);
  EXPECT_EQ(start.user_environment->ca_bundle->sha256, "d");
  ASSERT_TRUE(start.command_resources);
  EXPECT_EQ(start.command_resources->memory_limit_percent, 50);
  EXPECT_EQ(start.command_resources->processor_limit_percent, 0);
  // The word is kept as it came; whether it names a boundary is the start's
  // question.
  EXPECT_EQ(start.agent_boundary, "Inside");
}

TEST(RecordsLocalTools, AgentBoundaryWordsCompareByteForByte) {
  EXPECT_EQ(agent_boundary_of("inside"), AgentBoundary::inside);
  EXPECT_EQ(agent_boundary_of("outside"), AgentBoundary::outside);
  EXPECT_EQ(agent_boundary_of("secrets"), AgentBoundary::secrets);
  using namespace std::string_view_literals;
  for (std::string_view word : {"Inside"sv, "inside "sv, ""sv, "secret"sv, "inside\0"sv}) {
    EXPECT_FALSE(agent_boundary_of(word)) << word;
  }
}

}  // namespace
}  // namespace kelto::runtime_control
