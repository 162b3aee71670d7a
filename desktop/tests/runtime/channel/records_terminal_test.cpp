#include <gtest/gtest.h>

#include <string>

#include "request_fixtures.hpp"
#include "request_support.hpp"
#include "runtime/channel/families/local_tools/terminal_records.hpp"
#include "runtime/channel/protocol/wire_request.hpp"

namespace kelto::runtime_control {
namespace {

using testing::admission;
using testing::binding;
using testing::expect_cases;
using testing::kControls;
using testing::kOwner;
using testing::kTerminalStartFields;
using testing::read_payload;
using testing::request;
using testing::source;
using testing::terminal_start_object;

std::string ticket() {
  return R"({"binding":)" + binding() +
         R"(,"ticket_id":"tid","terminal_session_id":"ts","command_sha256":"sha","semantic_fingerprint":"fp"})";
}

std::string managed(std::string_view extra) {
  return request("terminal_start_managed",
                 R"("request":)" + terminal_start_object() + R"(,"admission":)" + admission() + std::string(extra));
}

std::string shared_policy(std::string_view op, std::string_view extra) {
  return request(op, R"("owner":)" + std::string(kOwner) +
                         R"(,"policy":{"revision":1,"rules":[{"scheme":"https","host":"h","port":443,"match_kind":"origin"}]},)"
                         R"("transition_id":"tr")" +
                         std::string(extra));
}

TEST(RecordsTerminal, NamedRecordsApplyTheRecordRules) {
  const std::string freeze_ticket =
      R"({"owner":)" + std::string(kOwner) + R"(,"prior_revision":1,"transition_id":"tr","ticket":"secret-ticket"})";
  expect_cases({
      {"toolchain without names", request("terminal_toolchain_capture"), true},
      {"toolchain names null", request("terminal_toolchain_capture", R"("include_names":null)"), false},
      {"toolchain extra key", request("terminal_toolchain_capture", R"("include_names":[],"x":1)"), false},
      {"managed without controls", managed(""), true},
      {"managed controls null", managed(R"(,"controls":null)"), true},
      {"managed with controls", managed(R"(,"controls":)" + std::string(kControls)), true},
      {"managed without admission", request("terminal_start_managed", R"("request":)" + terminal_start_object()),
       false},
      {"timeout null", managed(R"(,"action_timeout_ms":null)"), true},
      {"timeout negative", managed(R"(,"action_timeout_ms":-1)"), false},
      {"controls missing a required key",
       managed(R"(,"controls":{"policy_revision":1,"read_only":false,"native_owner_revision":"r"})"), false},
      {"controls with file access",
       managed(R"(,"controls":{"policy_revision":1,"read_only":false,"deny_network":false,"native_owner_revision":"r",)"
               R"("read_roots":null,"file_access":{"rules":[{"path":"/w","access":"write"},["/r","read"]]}})"),
       true},
      {"file access unknown", managed(R"(,"controls":{"policy_revision":1,"read_only":false,"deny_network":false,)"
                                      R"("native_owner_revision":"r","file_access":{"rules":[{"path":"/","access":"all"}]}})"),
       false},
      {"prepare without admission",
       request("terminal_attestation_prepare", R"("request":)" + terminal_start_object() + R"(,"binding":)" + binding()),
       true},
      {"prepare without binding", request("terminal_attestation_prepare", R"("request":)" + terminal_start_object()),
       false},
      {"consume with ticket",
       request("terminal_attestation_consume", R"("request":)" + terminal_start_object() + R"(,"ticket":)" + ticket()),
       true},
      {"observe", request("terminal_attestation_observe", R"("ticket":)" + ticket()), true},
      {"retire with an extra key", request("terminal_attestation_retire", R"("ticket":)" + ticket() + R"(,"x":1)"),
       false},
      {"resolve allow", request("terminal_network_resolve", R"("source":)" + source() + R"(,"decision":"allow","request_id":"r")"),
       true},
      {"resolve ask", request("terminal_network_resolve", R"("source":)" + source() + R"(,"decision":"ask","request_id":"r")"),
       false},
      {"source port 70000", request("terminal_network_observe", R"("source":)" + source("70000")), false},
      {"source unknown protocol", request("terminal_network_retire", R"("source":)" + source("443", "\"quic\"")),
       false},
      {"source protocol as unit object", request("terminal_network_retire", R"("source":)" + source("1", R"({"socks5":null})")),
       true},
      {"pending", request("terminal_network_pending",
                          R"("terminal_session_id":"ts","command_id":"c","terminal_generation":1,"run_id":"r","call_id":"k")"),
       true},
      {"pending with an extra key",
       request("terminal_network_pending",
               R"("terminal_session_id":"ts","command_id":"c","terminal_generation":1,"run_id":"r","call_id":"k","x":1)"),
       false},
      {"freeze", request("terminal_policy_freeze", R"("owner":)" + std::string(kOwner) + R"(,"policy_revision":1,"transition_id":"t")"),
       true},
      {"finish", request("terminal_policy_finish", R"("ticket":)" + freeze_ticket + R"(,"confirmed_revision":2)"), true},
      {"destination finish shares the record",
       request("terminal_destination_finish", R"("ticket":)" + freeze_ticket + R"(,"confirmed_revision":2)"), true},
      {"finish ticket missing its ticket",
       request("terminal_policy_finish",
               R"("ticket":{"owner":)" + std::string(kOwner) + R"(,"prior_revision":1,"transition_id":"tr"},"confirmed_revision":2)"),
       false},
      {"sync without reconciled", shared_policy("shared_policy_sync", ""), true},
      {"sync reconciled null", shared_policy("shared_policy_sync", R"(,"reconciled":null)"), false},
      {"shared rule port over 16 bits",
       request("shared_policy_freeze", R"("owner":)" + std::string(kOwner) +
                                           R"(,"policy":{"revision":1,"rules":[["https","h",65536,"origin"]]},"transition_id":"t")"),
       false},
      {"shared finish", request("shared_policy_finish", R"("ticket":)" + freeze_ticket + R"(,"policy":{"revision":0,"rules":[]})"),
       true},
      {"proxy resolve", request("network_proxy_resolve", R"("url":"https://example.com/")"), true},
      {"proxy resolve with an extra key", request("network_proxy_resolve", R"("url":"u","x":1)"), false},
      {"temporary reach",
       request("terminal_temporary_reach_prepare",
               R"("owner":)" + std::string(kOwner) +
                   R"(,"policy_revision":1,"runtime_session_id":"rs","native_owner_revision":"r","grant_id":"g",)"
                   R"("request_digest":"d","paths":[["/w","read"]],"destinations":[["h",443,"allow"]])"),
       true},
      {"destination amendment without decision",
       request("terminal_destination_prepare",
               R"("source":)" + source() + R"(,"expected_revision":1,"transition_id":"t","request_id":"r","after":)" +
                   testing::policy()),
       false},
      {"destination compatibility",
       request("terminal_destination_compatible",
               R"("owner":)" + std::string(kOwner) +
                   R"(,"runtime_session_id":"rs","native_owner_revision":"r","captured_revision":1,"current_revision":2,)"
                   R"("captured_policy":)" +
                   testing::policy() + R"(,"current_policy":)" + testing::policy()),
       true},
  });

  auto sync = read_payload<SharedPolicyUpdate>(shared_policy("shared_policy_sync", ""));
  EXPECT_FALSE(sync.reconciled);
  EXPECT_EQ(sync.policy.rules.at(0).match_kind, "origin");
  auto without_admission = read_payload<CommandAttestationPrepare>(
      request("terminal_attestation_prepare", R"("request":)" + terminal_start_object() + R"(,"binding":)" + binding()));
  EXPECT_FALSE(without_admission.admission);
  EXPECT_EQ(without_admission.binding.call_id, "call");
  auto toolchain = read_payload<ToolchainCaptureRequest>(request("terminal_toolchain_capture"));
  EXPECT_TRUE(toolchain.include_names.empty());
}

TEST(RecordsTerminal, TerminalStartInlineFields) {
  const std::string fields(kTerminalStartFields);
  expect_cases({
      {"required fields only", request("terminal_start", fields), true},
      {"a newer runtime's extra key", request("terminal_start", fields + R"(,"x_new":{"a":[1]})"), true},
      {"command twice, equal", request("terminal_start", fields + R"(,"command":"ls")"), false},
      {"without yield time", request("terminal_start", R"("terminal_session_id":"ts","terminal_id":"t1",)"
                                                       R"("session_generation":3,"command_id":"cmd","command":"ls",)"
                                                       R"("tty":true,"login":false,"shell":"/bin/sh")"),
       false},
      {"deny network null", request("terminal_start", fields + R"(,"deny_network":null)"), false},
      {"resources over 8 bits", request("terminal_start", fields + R"(,"command_resources":{"memory_limit_percent":256})"),
       false},
      {"resources with an unknown key", request("terminal_start", fields + R"(,"command_resources":{"cpu":1})"), false},
      {"user environment without revision", request("terminal_start", fields + R"(,"user_environment":{})"), false},
      {"routing as an object",
       request("terminal_start", fields + R"(,"user_environment":{"revision":"r","network_routing":{"mode":"direct"}})"),
       true},
      {"routing as an array",
       request("terminal_start",
               fields + R"(,"user_environment":{"revision":"r","network_routing":["manual","http://p:1","localhost"]})"),
       true},
      {"routing without a mode",
       request("terminal_start", fields + R"(,"user_environment":{"revision":"r","network_routing":{"no_proxy":""}})"),
       false},
      {"routing with an unknown key",
       request("terminal_start",
               fields + R"(,"user_environment":{"revision":"r","network_routing":{"mode":"direct","pac":"x"}})"),
       false},
      {"command owner missing a key",
       request("terminal_start", fields + R"(,"command_owner":{"profile_id":"p","account_id":"a","tenant_id":"t"})"),
       false},
  });

  auto start = read_payload<payload::TerminalStart>(request(
      "terminal_start",
      fields + R"(,"elevation_secret_handle":"h","command_owner":["p","a","t","w"],"command_resources":{"gpu_devices":true},)"
               R"("user_environment":{"revision":"r","ca_bundle":{"path":"/ca","sha256":"d"},"network_routing":null})"));
  EXPECT_FALSE(start.deny_network);
  EXPECT_TRUE(start.sandbox_excluded_paths.empty());
  ASSERT_TRUE(start.command_owner);
  EXPECT_EQ(start.command_owner->workspace_id, "w");
  ASSERT_TRUE(start.elevation_secret_handle);
  EXPECT_EQ(start.elevation_secret_handle->reveal(), "h");
  ASSERT_TRUE(start.command_resources);
  EXPECT_EQ(start.command_resources->memory_limit_percent, 0);
  EXPECT_TRUE(start.command_resources->gpu_devices);
  ASSERT_TRUE(start.user_environment);
  ASSERT_TRUE(start.user_environment->ca_bundle);
  EXPECT_FALSE(start.user_environment->network_routing);
}

TEST(RecordsTerminal, CodeStartInlineFields) {
  const std::string fields = R"("code_session_id":"c","executable":"/bin/ls","args":["-l"],"cwd":"/w","sandbox":true)";
  expect_cases({
      {"without policy", request("code_start", fields + R"(,"env":{})"), true},
      {"env value a number", request("code_start", fields + R"(,"env":{"A":1})"), false},
      {"env missing", request("code_start", fields), false},
      {"policy with controls",
       request("code_start", fields + R"(,"env":{},"policy":{"owner":)" + std::string(kOwner) +
                                 R"(,"runtime_session_id":"rs","controls":)" + std::string(kControls) + "}"),
       true},
      {"policy without controls",
       request("code_start", fields + R"(,"env":{},"policy":{"owner":)" + std::string(kOwner) + R"(,"runtime_session_id":"rs"})"),
       false},
  });
  auto code = read_payload<payload::CodeStart>(request("code_start", fields + R"(,"env":{"B":"1","A":"2","B":"3"})"));
  EXPECT_EQ(code.env, (std::map<std::string, std::string>{{"A", "2"}, {"B", "3"}}));
  EXPECT_FALSE(code.policy);
}

}  // namespace
}  // namespace kelto::runtime_control
