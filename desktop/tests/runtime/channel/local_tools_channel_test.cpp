// The local-tool operations through the real control channel with the
// session's own tokens: every operation reaches the family and gets one
// reply of its own kind, whether its service is there or still missing.

#include <gtest/gtest.h>

#include <string>

#include "harness/control_harness.hpp"
#include "request_fixtures.hpp"
#include "runtime/channel/bridge/session_services.hpp"
#include "runtime/channel/bridge_inner.hpp"
#include "runtime/terminal/network_policy/registry.hpp"

namespace kelto::runtime_control {
namespace {

using testing::ControlSession;
using testing::kind_of;
using testing::kOwner;

const std::string kRevision(64, 'a');
const std::string kTransition(64, 'c');

// The browser launch and the host registrations come on the browser lane
// with its own token; the rest on the runtime lane.
json::Value call(ControlSession& session, std::string_view op, std::string_view members) {
  const bool browser = op.starts_with("chrome_") || op.starts_with("browser_");
  const auto& tokens = session.bridge().tokens;
  return session.call(browser ? Lane::browser_control : Lane::runtime_control,
                      session.request((browser ? tokens.browser : tokens.control).reveal(), op, members));
}

// "reason_code", or "error_code" for the kinds that carry their failure
// there.
std::string reason(const json::Value& reply) {
  for (std::string_view key : {"error_code", "reason_code"}) {
    if (const json::Value* v = reply.find(key); v != nullptr && v->is_string()) return v->as_string();
  }
  return "<none>";
}

std::string binding(std::string_view session) {
  return R"({"owner":)" + std::string(kOwner) + R"(,"chat_id":"c","runtime_session_id":")" + std::string(session) +
         R"(","native_owner_revision":")" + kRevision +
         R"(","trusted_project_binding":"tp","effective_policy_digest":"d","policy_revision":7,)"
         R"("terminal_generation":3,"run_id":"run","call_id":"call","command_id":"cmd"})";
}

std::string ticket(std::string_view session) {
  return R"({"binding":)" + binding(session) +
         R"(,"ticket_id":"tid","terminal_session_id":"ts","command_sha256":"h","semantic_fingerprint":"f"})";
}

std::string source(std::string_view session) {
  return R"({"owner":)" + std::string(kOwner) + R"(,"runtime_session_id":")" + std::string(session) +
         R"(","native_owner_revision":")" + kRevision +
         R"(","terminal_session_id":"ts","terminal_generation":3,"run_id":"run","call_id":"call","command_id":"cmd",)"
         R"("pending_id":"pend","policy_revision":7,"host":"example.com","port":443,"protocol":"connect",)"
         R"("addresses":["93.184.216.34"]})";
}

std::string freeze_ticket() {
  return R"({"owner":)" + std::string(kOwner) + R"(,"prior_revision":1,"transition_id":")" + kTransition +
         R"(","ticket":")" + std::string(64, 'd') + R"("})";
}

TEST(LocalToolsChannel, EveryOperationAnswersItsOwnKindWhileItsServiceIsMissing) {
  ControlSession session;
  const std::string sid = session.bridge().session_id;
  const std::string start = testing::terminal_start_object(R"(,"run_id":"run","call_id":"call")");
  const std::string managed_admission =
      R"({"owner":)" + std::string(kOwner) + R"(,"runtime_session_id":")" + sid + R"(","native_owner_revision":")" +
      kRevision +
      R"(","terminal_session_id":"ts","terminal_generation":3,"run_id":"run","command_id":"cmd","policy_revision":7,)"
      R"("policy":)" +
      testing::policy() + "}";
  const std::string update =
      R"("owner":)" + std::string(kOwner) + R"(,"policy":{"revision":2,"rules":[]},"transition_id":")" + kTransition + "\"";
  const std::string controls = R"({"policy_revision":7,"read_only":true,"deny_network":false,"native_owner_revision":")" +
                               kRevision + R"("})";
  constexpr std::string_view kNotWired = "runtime_control_unavailable";
  constexpr std::string_view kNoControls = "terminal_command_controls_unavailable";
  const struct {
    const char* op;
    std::string members;
    const char* kind;
    std::string_view reason;
  } rows[] = {
      {"terminal_controls_capabilities", "", "terminal_controls_capabilities", kNoControls},
      {"terminal_file_access_capabilities", "", "terminal_file_access_capabilities",
       "terminal_file_access_native_unavailable"},
      {"terminal_toolchain_capabilities", "", "terminal_toolchain", kNotWired},
      {"terminal_toolchain_capture", "", "terminal_toolchain", kNotWired},
      {"terminal_managed_network_capabilities", "", "terminal_managed_network_capabilities", kNoControls},
      {"terminal_start_managed",
       R"("request":)" + testing::terminal_start_object(R"(,"run_id":"run","agent_boundary":"inside")") +
           R"(,"admission":)" + managed_admission,
       "terminal", kNotWired},
      {"terminal_attestation_owner", "", "terminal_attestation_owner", "terminal_command_attestation_unavailable"},
      // Without a qualified helper no binding is current.
      {"terminal_attestation_prepare", R"("request":)" + start + R"(,"binding":)" + binding(sid),
       "terminal_attestation_prepared", kNoControls},
      {"terminal_attestation_consume", R"("request":)" + start + R"(,"ticket":)" + ticket(sid), "terminal",
       kNoControls},
      {"terminal_attestation_observe", R"("ticket":)" + ticket(sid), "terminal_attestation_observed",
       "terminal_command_attestation_unavailable"},
      {"terminal_attestation_retire", R"("ticket":)" + ticket(sid), "terminal_attestation_retired", kNotWired},
      {"terminal_network_observe", R"("source":)" + source(sid), "terminal_network_observation",
       "terminal_network_continuation_unavailable"},
      {"terminal_network_resolve", R"("source":)" + source(sid) + R"(,"decision":"allow","request_id":"r")",
       "terminal_network_resolution", "terminal_network_continuation_unavailable"},
      {"terminal_network_retire", R"("source":)" + source(sid), "terminal_network_retirement", kNotWired},
      {"terminal_temporary_reach_prepare",
       R"("owner":)" + std::string(kOwner) + R"(,"policy_revision":7,"runtime_session_id":")" + sid +
           R"(","native_owner_revision":")" + kRevision + R"(","grant_id":")" + kTransition +
           R"(","request_digest":")" + kTransition + R"(","paths":[],"destinations":[])",
       "terminal_temporary_reach_prepare", kNotWired},
      {"terminal_temporary_reach_revoke",
       R"("owner":)" + std::string(kOwner) + R"(,"policy_revision":7,"grant_ids":[")" + kTransition + R"("])",
       "terminal_temporary_reach_revoke", kNotWired},
      {"terminal_policy_freeze", R"("owner":)" + std::string(kOwner) + R"(,"policy_revision":7,"transition_id":")" +
                                     kTransition + "\"",
       "terminal_policy_freeze", kNotWired},
      {"terminal_policy_finish", R"("ticket":)" + freeze_ticket() + R"(,"confirmed_revision":2)",
       "terminal_policy_finish", kNotWired},
      {"terminal_destination_prepare",
       R"("source":)" + source(sid) + R"(,"expected_revision":7,"transition_id":")" + kTransition +
           R"(","request_id":"r","after":)" + testing::policy() + R"(,"decision":"deny")",
       "terminal_destination_prepare", kNotWired},
      {"terminal_destination_finish", R"("ticket":)" + freeze_ticket() + R"(,"confirmed_revision":2)",
       "terminal_destination_finish", kNotWired},
      {"terminal_destination_compatible",
       R"("owner":)" + std::string(kOwner) + R"(,"runtime_session_id":")" + sid + R"(","native_owner_revision":")" +
           kRevision + R"(","captured_revision":1,"current_revision":1,"captured_policy":)" + testing::policy() +
           R"(,"current_policy":)" + testing::policy(),
       "terminal_destination_compatible", kNotWired},
      {"shared_policy_freeze", update, "shared_policy_freeze", kNotWired},
      {"shared_policy_sync", update, "shared_policy_finish", kNotWired},
      {"shared_policy_finish", R"("ticket":)" + freeze_ticket() + R"(,"policy":{"revision":2,"rules":[]})",
       "shared_policy_finish", kNotWired},
      {"terminal_start_controlled", R"("controls":)" + controls + R"(,"request":)" + start, "terminal", kNoControls},
      {"terminal_start", std::string(testing::kTerminalStartFields), "terminal", kNotWired},
      {"terminal_write_controlled",
       R"("controls":)" + controls +
           R"(,"request":{"operation":"terminal_write","terminal_session_id":"ts","command_id":"cmd","chars":"x","yield_time_ms":0})",
       "terminal", kNoControls},
      {"terminal_write", R"("terminal_session_id":"ts","command_id":"cmd","chars":"ls\n","yield_time_ms":0)",
       "terminal", kNotWired},
      {"terminal_status", R"("terminal_session_id":"ts","command_id":"cmd","yield_time_ms":0)", "terminal", kNotWired},
      {"terminal_interrupt_wait", R"("terminal_session_id":"ts","command_id":"cmd")", "terminal", kNotWired},
      {"terminal_cancel", R"("terminal_session_id":"ts","command_id":"cmd","timeout_ms":100)", "terminal", kNotWired},
      {"terminal_close", R"("terminal_session_id":"ts","timeout_ms":100)", "terminal", kNotWired},
      {"terminal_resize", R"("terminal_session_id":"ts","rows":24,"cols":80)", "terminal", kNotWired},
      {"terminal_cancel_run", R"("run_id":"run","reason":"stop","timeout_ms":100)", "terminal", kNotWired},
      {"terminal_cancel_all", R"("reason":"stop","timeout_ms":100)", "terminal", kNotWired},
      {"code_start", R"("code_session_id":"c1","executable":"/bin/cat","args":[],"cwd":"/","env":{},"sandbox":true)",
       "code", kNotWired},
      {"code_write", R"("code_session_id":"c1","data_base64":"YWI=")", "code", kNotWired},
      {"code_read", R"("code_session_id":"c1","timeout_ms":0)", "code", kNotWired},
      {"code_stop", R"("code_session_id":"c1")", "code", kNotWired},
      {"code_stop_workspace", R"("owner":)" + std::string(kOwner) + R"(,"workspace_root":"/tmp")", "code", kNotWired},
      {"chrome_launch",
       R"("executable":"/usr/bin/chromium","argv_prefix":["/usr/bin/chromium"],"url":"about:blank","launch_mode":"w")",
       "chrome", kNotWired},
      {"chrome_native_host_status", "", "chrome_native_host", kNotWired},
      {"chrome_native_host_configure", "", "chrome_native_host", kNotWired},
      {"chrome_native_host_remove", "", "chrome_native_host", kNotWired},
      {"browser_import_helper_host_status", "", "browser_import_helper_host", kNotWired},
      {"browser_import_helper_host_configure", "", "browser_import_helper_host", kNotWired},
      {"browser_import_helper_host_remove", "", "browser_import_helper_host", kNotWired},
  };
  for (const auto& row : rows) {
    auto reply = call(session, row.op, row.members);
    EXPECT_EQ(kind_of(reply), row.kind) << row.op;
    EXPECT_EQ(reason(reply), row.reason) << row.op;
  }
  // The one refusal of the family, and the stop of nothing.
  auto pending = call(session, "terminal_network_pending",
                      R"("terminal_session_id":"ts","command_id":"cmd","terminal_generation":3,"run_id":"run","call_id":"call")");
  EXPECT_EQ(kind_of(pending), "rejected");
  EXPECT_EQ(reason(pending), kNoControls);
  auto stopped = call(session, "code_stop_all", "");
  EXPECT_EQ(kind_of(stopped), "code");
  EXPECT_EQ(stopped.find("status")->as_string(), "ok");
}

// A qualified helper and a terminal manager that holds only the session's
// command policy registry.
class QualifiedLaunch final : public TerminalLaunchServices {
 public:
  std::optional<std::string> command_controls_owner_revision(std::string_view) override { return kRevision; }
  void remember_launch_resources(std::string_view, const CommandResources&) override {}
};

class RegistryOnlyTerminals final : public TerminalProcessManager {
 public:
  network_policy::CommandPolicyRegistry registry;
  CommandPolicyRetirement retire_command_policy() override { return CommandPolicyRetirement::done; }
  Status cancel_all(std::uint32_t) override { return ok(); }
  const network_policy::CommandPolicyRegistry* command_policy_registry() const override { return &registry; }
};

TEST(LocalToolsChannel, AttestationOwnerAndSharedPolicyFinishReachTheirServices) {
  auto terminals = std::make_shared<RegistryOnlyTerminals>();
  ControlSession session(testing::SessionOptions{
      .configure =
          [terminals](BridgeInner& b) {
            b.services.terminal_launch = Required<TerminalLaunchServices>(std::make_shared<QualifiedLaunch>());
            b.session.terminals = Required<TerminalProcessManager>(terminals);
          },
  });
  auto owner = call(session, "terminal_attestation_owner", "");
  EXPECT_EQ(owner.find("native_owner_revision")->as_string(), kRevision);
  EXPECT_EQ(reason(owner), "terminal_command_attestation_current");
  EXPECT_EQ(reason(call(session, "terminal_controls_capabilities", "")), "terminal_command_controls_available");

  // A shared policy frozen and its retirement confirmed in the registry is
  // finished through the channel, once.
  CommandNetworkOwner tenant{.profile_id = "p", .account_id = "a", .tenant_id = "t", .workspace_id = "w"};
  SharedDestinationPolicy policy{.revision = 2, .rules = {}};
  auto frozen = terminals->registry.freeze_shared(tenant, policy, kTransition, false);
  ASSERT_TRUE(frozen.has_value());
  ASSERT_TRUE(terminals->registry.confirm_shared_retirement(*frozen).has_value());
  const std::string finish = R"("ticket":{"owner":)" + std::string(kOwner) + R"(,"prior_revision":)" +
                             std::to_string(frozen->prior_revision) + R"(,"transition_id":")" + kTransition +
                             R"(","ticket":")" + std::string(frozen->ticket.reveal()) + R"("},"policy":{"revision":2,"rules":[]})";
  auto finished = call(session, "shared_policy_finish", finish);
  EXPECT_EQ(kind_of(finished), "shared_policy_finish");
  EXPECT_EQ(finished.find("finished")->as_bool(), true);
  EXPECT_EQ(reason(finished), "terminal_policy_finished");
  auto again = call(session, "shared_policy_finish", finish);
  EXPECT_EQ(again.find("finished")->as_bool(), false);
  EXPECT_EQ(reason(again), "terminal_policy_retirement_unconfirmed");

  auto reconciled = call(session, "shared_policy_freeze",
                         R"("reconciled":true,"owner":)" + std::string(kOwner) +
                             R"(,"policy":{"revision":3,"rules":[]},"transition_id":")" + kTransition + "\"");
  EXPECT_TRUE(reconciled.find("ticket")->is_null());
  EXPECT_EQ(reason(reconciled), "terminal_policy_request_invalid");
}

}  // namespace
}  // namespace kelto::runtime_control
