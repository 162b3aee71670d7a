// The start of a runtime session's control bridge and the environment it
// hands the runtime child: listeners, tokens, receipt, services, the
// unwinding of a failed start, and the lane variables.

#include <set>
#include <thread>

#include "bridge_support.hpp"
#include "runtime/channel/bridge_inner.hpp"
#include "kelto_private_control_bridge/private_control_bridge.hpp"

namespace kelto::runtime_control::testing {
namespace {

namespace rc = runtime::controller;
using kelto::testing::round_trip;

bool lower_hex_token(std::string_view token) {
  return token.size() == 64 &&
         std::all_of(token.begin(), token.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::map<std::string, std::string> as_map(const rc::EnvPairs& pairs) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : pairs) out.emplace(name, value);
  return out;
}

TEST(BridgeStart, EndpointsTokensAndLaneEnvironment) {
  BridgeFixture fixture;
  auto bridge = fixture.start("session-1");
  ASSERT_TRUE(bridge) << bridge.error();
  const BridgeInner& inner = *bridge->inner();

  // Three listeners on ports of their own; lane 0's port appears only in
  // the control endpoint.
  for (const std::string* endpoint : {&inner.control_endpoint, &bridge->bootstrap_endpoint(), &bridge->browser_endpoint()}) {
    EXPECT_TRUE(endpoint->starts_with("http://127.0.0.1:")) << *endpoint;
    EXPECT_TRUE(accepts(port_of(*endpoint))) << *endpoint;
  }
  const std::set<std::string> endpoints = {inner.control_endpoint, bridge->bootstrap_endpoint(),
                                           bridge->browser_endpoint()};
  EXPECT_EQ(endpoints.size(), 3u);
  EXPECT_EQ(inner.vault_bootstrap_endpoint, bridge->bootstrap_endpoint());

  // Twelve independent tokens of 64 lower-case hex digits.
  const std::vector<const SecretString*> tokens = {
      &inner.tokens.control, &inner.tokens.inference, &inner.worker_http_authority_key,
      &inner.tokens.policy, &inner.tokens.terminal, &inner.tokens.code, &inner.tokens.script,
      &inner.tokens.viewer, &inner.tokens.browser, &inner.tokens.vault_bootstrap_runtime,
      &inner.tokens.vault_bootstrap_backend, &inner.backend_gateway_authority};
  std::set<std::string> distinct;
  for (const auto* token : tokens) {
    EXPECT_TRUE(lower_hex_token(token->reveal()));
    distinct.emplace(token->reveal());
  }
  EXPECT_EQ(distinct.size(), 12u);
  EXPECT_TRUE(inner.session_receipt);
  EXPECT_EQ(inner.session_receipt->session_id(), "session-1");
  EXPECT_TRUE(inner.person_signer);
  EXPECT_EQ(inner.person_audience.size(), 32u);

  // Fifteen pairs: five lanes share one endpoint and one session.
  auto env = bridge->environment();
  ASSERT_EQ(env.size(), 15u);
  const char* lanes[] = {"CONTROL", "POLICY", "TERMINAL", "CODE", "VIEWER"};
  std::set<std::string> lane_tokens;
  for (std::size_t i = 0; i < 5; ++i) {
    const std::string prefix = std::string("KELTO_RUNTIME_") + lanes[i];
    EXPECT_EQ(env[3 * i], (std::pair<std::string, std::string>{prefix + "_ENDPOINT", inner.control_endpoint}));
    EXPECT_EQ(env[3 * i + 1].first, prefix + "_TOKEN");
    EXPECT_EQ(env[3 * i + 2], (std::pair<std::string, std::string>{prefix + "_SESSION_ID", "session-1"}));
    lane_tokens.insert(env[3 * i + 1].second);
  }
  EXPECT_EQ(lane_tokens.size(), 5u);
  EXPECT_EQ(as_map(env)["KELTO_RUNTIME_CONTROL_TOKEN"], inner.tokens.control.reveal());

  auto browser = bridge->browser_environment();
  ASSERT_EQ(browser.size(), 3u);
  EXPECT_EQ(browser[0], (std::pair<std::string, std::string>{"KELTO_RUNTIME_BROWSER_ENDPOINT", bridge->browser_endpoint()}));
  EXPECT_EQ(browser[1].second, inner.tokens.browser.reveal());
  auto vault = bridge->vault_bootstrap_environment();
  ASSERT_EQ(vault.size(), 3u);
  EXPECT_EQ(vault[0].second, bridge->bootstrap_endpoint());
  EXPECT_EQ(vault[1].second, inner.tokens.vault_bootstrap_runtime.reveal());
  // The backend's bootstrap token is another one.
  EXPECT_NE(vault[1].second, inner.tokens.vault_bootstrap_backend.reveal());
  EXPECT_EQ(vault[2].second, "session-1");

  // A second session: new ports, new tokens.
  auto second = fixture.start("session-2");
  ASSERT_TRUE(second);
  EXPECT_NE(second->inner()->control_endpoint, inner.control_endpoint);
  EXPECT_NE(second->inner()->tokens.control.reveal(), inner.tokens.control.reveal());
  EXPECT_TRUE(second->stop());
  EXPECT_TRUE(bridge->stop());
}

// Each lane answers its own token (with whatever its unwired family says)
// and refuses the token of another lane.
TEST(BridgeStart, LanesAdmitTheirOwnTokensOnly) {
  BridgeFixture fixture;
  auto bridge = fixture.start("session-1");
  ASSERT_TRUE(bridge);
  const BridgeInner& inner = *bridge->inner();
  const auto control = port_of(inner.control_endpoint);
  const auto bootstrap = port_of(bridge->bootstrap_endpoint());
  const auto browser = port_of(bridge->browser_endpoint());
  struct Case {
    std::uint16_t port;
    const SecretString* token;
    std::string operation;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {control, &inner.tokens.control, "power_keep_awake_status", true},
      {control, &inner.tokens.policy, "power_keep_awake_status", true},
      {control, &inner.tokens.terminal, "terminal_toolchain_capabilities", true},
      {control, &inner.tokens.code, "code_stop_all", true},
      {control, &inner.tokens.viewer, "viewer_revoke_all", true},
      {browser, &inner.tokens.browser, "chrome_native_host_status", true},
      {bootstrap, &inner.tokens.vault_bootstrap_runtime, "activate_native_credential_session", true},
      {browser, &inner.tokens.control, "chrome_native_host_status", false},
      {bootstrap, &inner.tokens.control, "activate_native_credential_session", false},
      {control, &inner.tokens.browser, "power_keep_awake_status", false},
      {control, &inner.tokens.terminal, "code_stop_all", false},
  };
  for (const auto& c : cases) {
    auto answer = round_trip(c.port, request_text(c.token->reveal(), "session-1", c.operation));
    ASSERT_FALSE(answer.empty()) << c.operation;
    const auto reason = reason_of(answer);
    if (c.admitted) {
      EXPECT_NE(reason, "runtime_control_unauthorized") << c.operation << " " << answer;
    } else {
      EXPECT_EQ(reason, "runtime_control_unauthorized") << c.operation;
    }
  }
  EXPECT_TRUE(bridge->stop());
}

TEST(BridgeStart, SessionIdentifierRules) {
  struct Case {
    std::string id;
    std::string code;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"", "runtime_control_session_required"},
      {"   ", "runtime_control_session_required"},
      {"\t \n", "runtime_control_session_required"},
      {" leading", ""},
      {std::string(256, 's'), ""},
      {std::string(257, 's'), "invalid_session_receipt"},
      {"tab\tinside", "invalid_session_receipt"},
      {"del\x7f", "invalid_session_receipt"},
  };
  BridgeFixture fixture;
  for (const auto& c : cases) {
    const auto descriptors = descriptor_count();
    const auto threads = thread_count();
    auto bridge = fixture.start(c.id);
    if (c.code.empty()) {
      ASSERT_TRUE(bridge) << bridge.error();
      EXPECT_EQ(bridge->session_id(), c.id);
      EXPECT_TRUE(bridge->stop());
    } else {
      ASSERT_FALSE(bridge);
      EXPECT_EQ(bridge.error(), c.code);
      // The listeners bound before the refusal are closed again.
      EXPECT_LE(descriptor_count(), descriptors) << c.code;
      EXPECT_LE(thread_count(), threads);
    }
  }
}

// A start that fails half way leaves no listener, no thread and no service
// call behind that the failure did not need.
TEST(BridgeStart, FailureHalfWayReleasesEverything) {
  struct Case {
    std::string name;
    std::function<void(BridgeFixture&)> arrange;
    std::string code;
  };
  const auto with_state_dir = [](BridgeFixture& f) {
    f.env->set("KELTO_APP_STATE_DIR", (f.dir / "state").string());
  };
  const auto draws_before_failing = [](int draws) {
    auto count = std::make_shared<int>(0);
    return [count, draws](std::span<std::uint8_t> out) {
      if ((*count)++ >= draws) return false;
      return system_entropy()(out);
    };
  };
  const std::vector<Case> cases = {
      {"nonce", [&](BridgeFixture& f) { f.entropy = draws_before_failing(0); },
       "runtime_control_entropy_unavailable"},
      {"seventh token", [&](BridgeFixture& f) { f.entropy = draws_before_failing(7); },
       "runtime_control_entropy_unavailable"},
      {"gateway authority", [&](BridgeFixture& f) { f.entropy = draws_before_failing(12); },
       "runtime_control_entropy_unavailable"},
      {"journals",
       [&](BridgeFixture& f) {
         with_state_dir(f);
         f.fakes.outcomes->failures["credentials.journals"] = "credential_revocation_storage_unavailable";
       },
       "credential_revocation_storage_unavailable"},
      {"no exposure root",
       [&](BridgeFixture& f) {
         with_state_dir(f);
         f.env->remove("HOME");
       },
       "credential_exposure_storage_unavailable"},
      {"credential history",
       [&](BridgeFixture& f) {
         with_state_dir(f);
         f.fakes.outcomes->failures["browser.history"] = "browser_credential_reset_unqualified";
       },
       "browser_credential_reset_unqualified"},
  };
  for (const auto& c : cases) {
    BridgeFixture fixture;
    c.arrange(fixture);
    const auto descriptors = descriptor_count();
    const auto threads = thread_count();
    auto bridge = fixture.start("session-1");
    ASSERT_FALSE(bridge) << c.name;
    EXPECT_EQ(bridge.error(), c.code) << c.name;
    EXPECT_LE(descriptor_count(), descriptors) << c.name;
    EXPECT_LE(thread_count(), threads) << c.name;
    // Nothing was started, so nothing is stopped.
    for (const auto& call : fixture.fakes.record->calls()) {
      EXPECT_FALSE(call.ends_with("shutdown") || call.ends_with("stop")) << c.name << ": " << call;
    }
  }
}

TEST(BridgeStart, ApplicationStateDirectoryOpensJournalsAndHistory) {
  {
    BridgeFixture fixture;
    auto bridge = fixture.start();
    ASSERT_TRUE(bridge);
    EXPECT_FALSE(bridge->inner()->managed_state_dir);
    for (const auto& call : fixture.fakes.record->calls()) {
      EXPECT_FALSE(call.starts_with("credentials.journals") || call.starts_with("browser.history")) << call;
    }
    EXPECT_TRUE(bridge->stop());
  }
  BridgeFixture fixture;
  const auto state = fixture.dir / "state";
  fixture.env->set("KELTO_APP_STATE_DIR", state.string());
  fixture.env->set("KELTO_HOME", (fixture.dir / "home").string());
  auto bridge = fixture.start();
  ASSERT_TRUE(bridge) << bridge.error();
  EXPECT_EQ(bridge->inner()->managed_state_dir, state / "managed_processes");
  auto calls = fixture.fakes.record->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "credentials.journals " + state.string() + " " + (fixture.dir / "home" / "vault").string()),
            calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "browser.history " + state.string()), calls.end());
  EXPECT_TRUE(bridge->stop());
}

TEST(BridgeStart, FullRuntimeScrubsWidgetAndHostVariables) {
  for (bool full : {false, true}) {
    BridgeFixture fixture;
    fixture.env->set("KELTO_ELECTRON_HOST_TOKEN", "host-token");
    fixture.env->set("KELTO_ELECTRON_HOST_ENDPOINT", "127.0.0.1:1");
    fixture.env->set("KELTO_CONNECTOR_WIDGET_NATIVE_TOKEN", "widget-token");
    fixture.env->set("kelto_connector_widget_extra", "lower");
    fixture.env->set("KELTO_ELECTRON_BROWSER_TOKEN", "kept");
    auto bridge = fixture.start("session-1", full);
    ASSERT_TRUE(bridge);
    const auto calls = fixture.fakes.record->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), std::string("browser.create full=") + (full ? "1" : "0")),
              calls.end());
    EXPECT_EQ(fixture.env->get("KELTO_ELECTRON_HOST_TOKEN").has_value(), !full);
    EXPECT_EQ(fixture.env->get("KELTO_ELECTRON_HOST_ENDPOINT").has_value(), !full);
    EXPECT_EQ(fixture.env->get("KELTO_CONNECTOR_WIDGET_NATIVE_TOKEN").has_value(), !full);
    EXPECT_EQ(fixture.env->get("kelto_connector_widget_extra").has_value(), !full);
    EXPECT_TRUE(fixture.env->get("KELTO_ELECTRON_BROWSER_TOKEN").has_value());
    EXPECT_TRUE(bridge->stop());
  }
}

class RecordingBroker final : public CryptoBrokerHandle {
 public:
  explicit RecordingBroker(std::shared_ptr<CallLog> record) : record_(std::move(record)) {}
  json::Value handoff() override { return json::Object{}; }
  bool background_hosting() override { return true; }
  void stop_hosting() override { record_->add("broker.stop_hosting"); }
  void shutdown() override { record_->add("broker.shutdown"); }

 private:
  std::shared_ptr<CallLog> record_;
};

TEST(BridgeStart, SessionSlots) {
  BridgeFixture fixture;
  auto bridge = fixture.start();
  ASSERT_TRUE(bridge);
  EXPECT_FALSE(bridge->private_inference_background_hosting());
  bridge->stop_private_inference_hosting();  // nothing to stop
  {
    auto slot = bridge->inner()->private_inference_broker.lock("x");
    **slot = std::make_unique<RecordingBroker>(fixture.fakes.record);
  }
  EXPECT_TRUE(bridge->private_inference_background_hosting());
  bridge->stop_private_inference_hosting();

  // A second factory replaces the first, which is released.
  const auto opaque_factory = [](int value) {
    auto holder = std::make_shared<int>(value);
    return std::shared_ptr<rc::ComputerUseHandoffFactory>(
        holder, reinterpret_cast<rc::ComputerUseHandoffFactory*>(holder.get()));
  };
  auto first = opaque_factory(1);
  std::weak_ptr<rc::ComputerUseHandoffFactory> first_watch = first;
  auto second = opaque_factory(2);
  EXPECT_TRUE(bridge->install_computer_use_handoff_factory(std::move(first)));
  EXPECT_FALSE(first_watch.expired());
  EXPECT_TRUE(bridge->install_computer_use_handoff_factory(second));
  EXPECT_EQ(**bridge->inner()->computer_use_handoff_factory.lock("x"), second);
  EXPECT_TRUE(first_watch.expired());

  EXPECT_TRUE(bridge->credential_broker());
  EXPECT_TRUE(bridge->speech_manager());
  EXPECT_TRUE(bridge->stop());
  const auto calls = fixture.fakes.record->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "broker.stop_hosting"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "broker.shutdown"), 1);
  EXPECT_FALSE(**bridge->inner()->private_inference_broker.lock("x"));
}

class AdmittedScript final : public ScriptRuntimeOwner {
 public:
  Result<ScriptRuntimeAdmission> read(std::uint32_t) override { return fail("script_runtime_unavailable"); }
};

// Admits every launch unless a refusal is set.
class ScriptAdmission final : public ScriptRuntimeAdmitter {
 public:
  std::optional<std::string> refusal;
  Result<std::shared_ptr<ScriptRuntimeOwner>> admit(const rc::RuntimeLaunchSpec&) override {
    if (refusal) return fail(*refusal);
    return std::make_shared<AdmittedScript>();
  }
};

TEST(BridgeStart, ConfigureScriptRuntime) {
  BridgeFixture fixture;
  auto admission = std::make_shared<ScriptAdmission>();
  std::optional<std::string>& refusal = admission->refusal;
  fixture.sessions->script_runtime_admitter = admission;
  auto bridge = fixture.start("session-1");
  ASSERT_TRUE(bridge);
  const auto slot = [&] { return **bridge->inner()->script_runtime.lock("x"); };
  EXPECT_EQ(slot().reason_code, "script_runtime_unavailable");

  rc::RuntimeLaunchSpec spec;
  spec.session_id = "session-1";
  bridge->configure_script_runtime(spec);
  EXPECT_TRUE(slot().owner);

  refusal = "script_runtime_path_invalid";
  bridge->configure_script_runtime(spec);
  EXPECT_FALSE(slot().owner);
  EXPECT_EQ(slot().reason_code, "script_runtime_path_invalid");

  // Another session's launch (even one byte longer) admits nothing.
  refusal.reset();
  spec.session_id = "session-1 ";
  bridge->configure_script_runtime(spec);
  EXPECT_FALSE(slot().owner);
  EXPECT_EQ(slot().reason_code, "script_runtime_unavailable");
  const auto calls = fixture.fakes.record->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "managed.record session-1 own"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "managed.record session-1  other"), calls.end());

  EXPECT_TRUE(bridge->stop());
  EXPECT_EQ(slot().reason_code, "script_runtime_unavailable");
}

// With every service its stand-in the session starts, its families refuse
// as unavailable, and it stops cleanly.
TEST(BridgeStart, UnwiredServicesStartAndStop) {
  BridgeFixture fixture;
  fixture.env->set("KELTO_APP_STATE_DIR", (fixture.dir / "state").string());
  auto bridge = fixture.start_with(std::make_shared<kelto::testing::UnavailableSessions>(), "session-1", true);
  ASSERT_TRUE(bridge) << bridge.error();
  const auto answer = round_trip(port_of(bridge->inner()->control_endpoint),
                                 request_text(bridge->inner()->tokens.control.reveal(), "session-1",
                                              "terminal_toolchain_capabilities"));
  EXPECT_EQ(reason_of(answer), "runtime_control_unavailable");
  EXPECT_EQ(bridge->credential_broker()->bind_run_store(fixture.dir.path()).error(),
            "credential_run_authority_unavailable");
  rc::RuntimeLaunchSpec spec;
  spec.session_id = "session-1";
  bridge->configure_script_runtime(spec);
  EXPECT_EQ((**bridge->inner()->script_runtime.lock("x")).reason_code, "script_runtime_unavailable");
  EXPECT_TRUE(bridge->stop());
}

}  // namespace
}  // namespace kelto::runtime_control::testing
