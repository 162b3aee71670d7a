// Which service an admitted operation reaches: the operations at the edges
// of each family's block, sent on their own lane with that lane's token.

#include <gtest/gtest.h>

#include <map>

#include "harness/control_harness.hpp"
#include "runtime/channel/dispatch/admission.hpp"
#include "runtime/channel/dispatch/dispatcher.hpp"
#include "runtime/channel/families/all_payloads.hpp"

namespace kelto::runtime_control {
namespace {

using testing::ControlSession;
using testing::kind_of;
using testing::reason_of;

// Answers every operation with its own name as the reason code.
class Recorder final : public testing::TestFamily {
 public:
  explicit Recorder(std::string name) : name_(std::move(name)) {}
  WireResponse serve(WireOperation, RequestContext) override { return WireResponse::rejected_with(name_, "x"); }

 private:
  std::string name_;
};

class ManagedRecorder final : public Unavailable<ManagedServicesPort> {
 public:
  WireResponse dispatch(BridgeInner&, WireOperation) override { return WireResponse::rejected_with("managed", "x"); }
};

class BrowserRecorder final : public testing::TestFamily {
 public:
  WireResponse serve(WireOperation, RequestContext) override { return WireResponse::rejected_with("browser", "x"); }
};

// An operation with its payload record left empty, for the families here
// that answer without reading it.
template <Operation op>
WireOperation blank() {
  return WireOperation::of<op>(payload_t<op>{});
}

WireOperation blank(std::string_view name) {
  static const std::map<std::string_view, WireOperation (*)()> kBlank = {
      {"start_backend", &blank<Operation::start_backend>},
      {"power_keep_awake_status", &blank<Operation::power_keep_awake_status>},
      {"discard_native_credential_session", &blank<Operation::discard_native_credential_session>},
      {"stop_tts", &blank<Operation::stop_tts>},
      {"observe_model_preparation", &blank<Operation::observe_model_preparation>},
      {"stop_vault", &blank<Operation::stop_vault>},
      {"start_google_mcp", &blank<Operation::start_google_mcp>},
      {"stop_internet_mcp", &blank<Operation::stop_internet_mcp>},
      {"notification_deliver", &blank<Operation::notification_deliver>},
      {"notification_clear_activations", &blank<Operation::notification_clear_activations>},
      {"viewer_attest_session", &blank<Operation::viewer_attest_session>},
      {"viewer_library_primary", &blank<Operation::viewer_library_primary>},
      {"viewer_revoke_all", &blank<Operation::viewer_revoke_all>},
      {"terminal_controls_capabilities", &blank<Operation::terminal_controls_capabilities>},
      {"code_stop_workspace", &blank<Operation::code_stop_workspace>},
      {"chrome_launch", &blank<Operation::chrome_launch>},
      {"browser_import_helper_host_remove", &blank<Operation::browser_import_helper_host_remove>},
      {"browser_profile_admit", &blank<Operation::browser_profile_admit>},
      {"browser_revoke_run", &blank<Operation::browser_revoke_run>},
      {"validate_run_transition", &blank<Operation::validate_run_transition>},
      {"persist_wake_up_schedule_tick", &blank<Operation::persist_wake_up_schedule_tick>},
      {"gateway_admit", &blank<Operation::gateway_admit>},
      {"relay_check", &blank<Operation::relay_check>},
  };
  return kBlank.at(name)();
}

std::string member(const json::Value& answer, std::string_view key) {
  const json::Value* v = answer.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

TEST(DispatchRouting, EachFamilyBlockReachesItsService) {
  ControlSession session({.start_listeners = false, .configure = [](BridgeInner& bridge) {
                            bridge.services.managed = std::make_shared<ManagedRecorder>();
                            bridge.services.browser = std::make_shared<BrowserRecorder>();
                            bridge.services.viewer = std::make_shared<Recorder>("viewer");
                            bridge.services.local_tools = std::make_shared<Recorder>("local_tools");
                            bridge.services.durable = std::make_shared<Recorder>("durable");
                            bridge.services.gateway = std::make_shared<Recorder>("gateway");
                          }});
  BridgeInner& bridge = session.bridge();

  // `expected` is the reason code of a recorder, or for the families served
  // here the member `key` of their answer.
  struct Case {
    std::string_view operation;
    std::string_view expected;
    std::string_view key = "reason_code";
    std::string_view members = {};
  } const cases[] = {
      {"start_backend", "managed"},
      {"stop_tts", "managed"},
      {"observe_model_preparation", "managed"},
      {"stop_vault", "managed"},
      {"start_google_mcp", "managed"},
      {"stop_internet_mcp", "managed"},
      {"notification_deliver", "native_notification_runtime_unavailable"},
      {"notification_clear_activations", "native_notification_runtime_unavailable"},
      {"power_keep_awake_acquire", "power_keep_awake", "kind", R"("reason":"agent_run","lease_ms":60000)"},
      {"power_keep_awake_status", "power_keep_awake", "kind"},
      {"viewer_attest_session", "viewer"},
      {"viewer_library_primary", "viewer"},
      {"viewer_revoke_all", "viewer"},
      {"vault_bootstrap_read", "read", "operation", R"("item":"runtime_token")"},
      {"discard_native_credential_session", "credential_session_discard", "operation"},
      {"terminal_controls_capabilities", "local_tools"},
      {"code_stop_workspace", "local_tools"},
      {"chrome_launch", "local_tools"},
      {"browser_import_helper_host_remove", "local_tools"},
      {"browser_profile_admit", "browser"},
      {"browser_revoke_run", "browser"},
      {"validate_run_transition", "durable"},
      {"persist_wake_up_schedule_tick", "durable"},
      {"gateway_admit", "gateway"},
      {"relay_check", "gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    const Operation op = *operation_by_name(c.operation);
    Lane lane = Lane::runtime_control;
    const SecretString* token = &bridge.tokens.control;
    if (lane_serves(Lane::vault_bootstrap, op)) {
      lane = Lane::vault_bootstrap;
      token = &bridge.tokens.vault_bootstrap_runtime;
    } else if (lane_serves(Lane::browser_control, op)) {
      lane = Lane::browser_control;
      token = &bridge.tokens.browser;
    }
    WireRequest request;
    if (c.members.empty()) {
      request = WireRequest{SecretString(token->reveal()), bridge.session_id, blank(c.operation)};
    } else {
      auto read = read_wire_request(session.request(token->reveal(), c.operation, c.members));
      ASSERT_TRUE(read);
      request = std::move(*read);
    }
    const auto answer = *json::parse(dispatch_request_on_lane(std::move(request), bridge, lane).json());
    EXPECT_EQ(member(answer, c.key), c.expected) << kind_of(answer) << " " << reason_of(answer);
  }
}

}  // namespace
}  // namespace kelto::runtime_control
