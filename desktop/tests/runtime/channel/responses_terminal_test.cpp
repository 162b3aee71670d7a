#include <gtest/gtest.h>

#include <string>

#include "response_support.hpp"
#include "runtime/channel/families/local_tools/terminal_responses.hpp"

namespace kelto::runtime_control {
namespace {

using testing::answer;

TEST(ResponsesTerminal, TerminalAnswerLeavesOutWhatIsAbsent) {
  TerminalResponse running;
  running.status = "ok";
  running.session_id = "s1";
  running.stdout_text = "line\n";
  EXPECT_EQ(answer(running),
            R"({"kind":"terminal","status":"ok","session_id":"s1","stdout":"line\n","stderr":"",)"
            R"("output_truncated":false,"session_closed":false,"terminal_restarted":false})");

  TerminalResponse exited = running;
  exited.exit_code = -2;
  exited.sequence = 9;
  exited.network_findings = {{"destination_denied", "example.com:443 was denied"}};
  EXPECT_EQ(answer(exited),
            R"({"kind":"terminal","status":"ok","session_id":"s1","exit_code":-2,"stdout":"line\n","stderr":"",)"
            R"("output_truncated":false,"sequence":9,"session_closed":false,"terminal_restarted":false,)"
            R"("network_findings":[{"code":"destination_denied","message":"example.com:443 was denied"}]})");
}

TEST(ResponsesTerminal, FailedTerminalOperations) {
  EXPECT_EQ(answer(TerminalResponse::failed("terminal_session_unknown", false)),
            R"({"kind":"terminal","status":"error","stdout":"","stderr":"","output_truncated":false,)"
            R"("session_closed":false,"terminal_restarted":false,"error_code":"terminal_session_unknown"})");
  // Only the error that keeps its command says so.
  EXPECT_EQ(answer(TerminalResponse::failed("terminal_status_unavailable", true)),
            R"({"kind":"terminal","status":"error","command_retained":true,"stdout":"","stderr":"",)"
            R"("output_truncated":false,"session_closed":false,"terminal_restarted":false,)"
            R"("error_code":"terminal_status_unavailable"})");
}

TEST(ResponsesTerminal, CancelledSessionsEachCarryTheirResult) {
  TerminalWireResult still_running;
  still_running.session_id = "a";
  still_running.sequence = 1;
  TerminalWireResult closed;
  closed.session_id = "b";
  closed.exit_code = 0;
  closed.terminal_status = "exited";
  closed.session_closed = true;
  closed.output_truncated = true;
  closed.sequence = 4;
  auto response = TerminalResponse::of_sessions({still_running, closed});
  EXPECT_TRUE(response.session_closed);
  EXPECT_TRUE(response.output_truncated);
  EXPECT_FALSE(response.terminal_restarted);
  EXPECT_EQ(answer(response),
            R"({"kind":"terminal","status":"ok","stdout":"","stderr":"","output_truncated":true,"session_closed":true,)"
            R"("terminal_restarted":false,"sessions":[)"
            R"({"session_id":"a","exit_code":null,"stdout":"","stderr":"","output_truncated":false,"sequence":1,)"
            R"("session_closed":false,"terminal_restarted":false},)"
            R"({"session_id":"b","exit_code":0,"stdout":"","stderr":"","terminal_status":"exited","output_truncated":true,)"
            R"("sequence":4,"session_closed":true,"terminal_restarted":false}]})");
}

TEST(ResponsesTerminal, CapabilityAndTicketAnswersWriteNulls) {
  TerminalControlsCapabilitiesResponse capabilities;
  capabilities.contract_version = 1;
  capabilities.runtime_session_id = "rs";
  capabilities.reason_code = "terminal_controls_unavailable";
  EXPECT_EQ(answer(capabilities),
            R"({"kind":"terminal_controls_capabilities","contract_version":1,"runtime_session_id":"rs",)"
            R"("native_owner_revision":null,"read_only":false,"network_off":false,"read_locations":false,)"
            R"("reason_code":"terminal_controls_unavailable"})");

  TerminalNetworkPendingResponse pending;
  pending.contract_version = 1;
  pending.runtime_session_id = "rs";
  EXPECT_EQ(answer(pending),
            R"({"kind":"terminal_network_pending","contract_version":1,"runtime_session_id":"rs",)"
            R"("native_owner_revision":"","source":null})");

  TerminalPolicyFreezeResponse freeze;
  freeze.runtime_session_id = "rs";
  freeze.reason_code = "terminal_policy_busy";
  EXPECT_EQ(answer(freeze),
            R"({"kind":"terminal_policy_freeze","runtime_session_id":"rs","ticket":null,"reason_code":"terminal_policy_busy"})");
  freeze.ticket = PolicyFreezeTicket{{"p", "a", "t", "w"}, 3, "tr", SecretString("one-time")};
  freeze.reason_code = "terminal_policy_frozen";
  EXPECT_EQ(answer(freeze),
            R"({"kind":"terminal_policy_freeze","runtime_session_id":"rs","ticket":{"owner":{"profile_id":"p",)"
            R"("account_id":"a","tenant_id":"t","workspace_id":"w"},"prior_revision":3,"transition_id":"tr",)"
            R"("ticket":"one-time"},"reason_code":"terminal_policy_frozen"})");

  TerminalToolchainResponse toolchain;
  toolchain.contract_version = 2;
  toolchain.runtime_session_id = "rs";
  toolchain.supported = true;
  toolchain.captured = true;
  toolchain.reason_code = "terminal_toolchain_captured";
  toolchain.snapshot = ToolchainSnapshot{5, {"/usr/bin"}, {{"PATH", "/usr/bin"}, {"CC", "cc"}}};
  EXPECT_EQ(answer(toolchain),
            R"({"kind":"terminal_toolchain","contract_version":2,"runtime_session_id":"rs","supported":true,)"
            R"("captured":true,"reason_code":"terminal_toolchain_captured","snapshot":{"generation":5,)"
            R"("path_entries":["/usr/bin"],"variables":{"CC":"cc","PATH":"/usr/bin"}}})");

  // Both shared policy operations finish with one kind.
  EXPECT_EQ(SharedPolicyFinishResponse::kind, "shared_policy_finish");
}

TEST(ResponsesTerminal, AttestationTicketMembersAreTheOnesTheRequestReads) {
  CommandAttestationTicket ticket;
  ticket.binding.owner = {"p", "a", "t", "w"};
  ticket.binding.chat_id = "c";
  ticket.binding.policy_revision = 7;
  ticket.ticket_id = SecretString("tid");
  TerminalAttestationPreparedResponse prepared{"rs", ticket, "terminal_attestation_prepared"};
  const std::string text = answer(prepared);
  EXPECT_EQ(text,
            R"({"kind":"terminal_attestation_prepared","runtime_session_id":"rs","ticket":{"binding":{"owner":)"
            R"({"profile_id":"p","account_id":"a","tenant_id":"t","workspace_id":"w"},"chat_id":"c",)"
            R"("runtime_session_id":"","native_owner_revision":"","trusted_project_binding":"",)"
            R"("effective_policy_digest":"","policy_revision":7,"terminal_generation":0,"run_id":"","call_id":"",)"
            R"("command_id":""},"ticket_id":"tid","terminal_session_id":"","command_sha256":"",)"
            R"("semantic_fingerprint":""},"reason_code":"terminal_attestation_prepared"})");
  // The runtime sends the ticket back as written.
  auto value = json::parse(text).value();
  auto back = json::read<CommandAttestationTicket>(*value.find("ticket"));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->ticket_id.reveal(), "tid");
}

TEST(ResponsesTerminal, CodeAnswer) {
  CodeResponse code{"ok", "cs", "QQ==", "", true, std::nullopt, false, std::nullopt};
  EXPECT_EQ(answer(code),
            R"({"kind":"code","status":"ok","session_id":"cs","data_base64":"QQ==","stderr_base64":"","running":true,)"
            R"("output_truncated":false})");
  code.running = false;
  code.exit_code = 1;
  code.error_code = "code_server_exited";
  EXPECT_EQ(answer(code),
            R"({"kind":"code","status":"ok","session_id":"cs","data_base64":"QQ==","stderr_base64":"","running":false,)"
            R"("exit_code":1,"output_truncated":false,"error_code":"code_server_exited"})");
}

}  // namespace
}  // namespace kelto::runtime_control
