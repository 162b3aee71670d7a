// The stop of a runtime session's control bridge: every step runs, the
// lanes close in their order, the threads are joined, and one reason code
// is reported by a fixed precedence.

#include <chrono>
#include <thread>

#include "bridge_support.hpp"

namespace kelto::runtime_control::testing {
namespace {

namespace rc = runtime::controller;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(BridgeStop, RunsEveryStepInOrderAndClosesTheListeners) {
  BridgeFixture fixture;
  const auto threads = thread_count();
  auto bridge = fixture.start();
  ASSERT_TRUE(bridge);
  const std::uint16_t ports[] = {port_of(bridge->inner()->control_endpoint), port_of(bridge->bootstrap_endpoint()),
                                 port_of(bridge->browser_endpoint())};
  std::string password = "secret-password";
  ASSERT_TRUE(bridge->store_one_time_terminal_secret("approval-1", password));

  ASSERT_TRUE(bridge->stop());
  EXPECT_EQ(fixture.fakes.record->calls(),
            (std::vector<std::string>{"browser.create full=0", "speech.shutdown", "credentials.freeze",
                                      "terminals.retire", "terminals.cancel_all 2000", "code.stop_all",
                                      "chrome.shutdown", "credentials.shutdown", "browser.shutdown",
                                      "gateway.stop", "managed.stop"}));
  for (auto port : ports) EXPECT_FALSE(accepts(port)) << port;
  EXPECT_LE(thread_count(), threads);
  EXPECT_TRUE(bridge->inner()->stopping.load());
  EXPECT_FALSE(bridge->inner()->auxiliary_lanes_open.load());
  EXPECT_EQ((*bridge->inner()->terminal_secrets.lock("x"))->size(), 0u);
  // Refused after the stop, never started again.
  std::string late = "pw";
  EXPECT_EQ(bridge->store_one_time_terminal_secret("approval-2", late).error(),
            "terminal_elevation_secret_unavailable");
}

TEST(BridgeStop, ReportsTheFirstFailureByPrecedence) {
  struct Case {
    std::map<std::string, std::string> failures;
    CommandPolicyRetirement retirement = CommandPolicyRetirement::done;
    std::string code;  // empty: success
  };
  const std::vector<Case> cases = {
      {{}, CommandPolicyRetirement::done, ""},
      {{{"speech.shutdown", "speech_capture_owner_unavailable"}, {"managed.stop", "managed_backend_stop_failed"}},
       CommandPolicyRetirement::done, "speech_capture_owner_unavailable"},
      {{{"credentials.freeze", "credential_owner_unavailable"}, {"credentials.shutdown", "credential_vault_session_unavailable"}},
       CommandPolicyRetirement::done, "credential_vault_session_unavailable"},
      {{{"credentials.freeze", "credential_owner_unavailable"}, {"terminals.cancel_all", "terminal_request_invalid"}},
       CommandPolicyRetirement::done, "credential_owner_unavailable"},
      {{{"terminals.cancel_all", "terminal_session_unavailable"}}, CommandPolicyRetirement::transition_busy,
       "terminal_session_unavailable"},
      {{{"code.stop_all", "code_session_unavailable"}}, CommandPolicyRetirement::revision_changed,
       "terminal_policy_revision_changed"},
      {{}, CommandPolicyRetirement::request_invalid, "terminal_policy_request_invalid"},
      {{}, CommandPolicyRetirement::retirement_unconfirmed, "terminal_policy_retirement_unconfirmed"},
      {{}, CommandPolicyRetirement::capacity_reached, "terminal_policy_capacity_reached"},
      {{{"code.stop_all", "code_session_unavailable"}, {"chrome.shutdown", "chrome_kill_failed"}},
       CommandPolicyRetirement::done, "code_session_unavailable"},
      {{{"chrome.shutdown", "chrome_kill_failed"}, {"browser.shutdown", "browser_runtime_unavailable"}},
       CommandPolicyRetirement::done, "chrome_browser_state_unavailable"},
      {{{"browser.shutdown", "browser_runtime_unavailable"}, {"gateway.stop", "managed_gateway_listener_unavailable"}},
       CommandPolicyRetirement::done, "browser_runtime_unavailable"},
      {{{"gateway.stop", "managed_gateway_listener_unavailable"}, {"managed.stop", "managed_backend_stop_failed"}},
       CommandPolicyRetirement::done, "managed_gateway_listener_unavailable"},
      {{{"managed.stop", "managed_backend_stop_failed"}}, CommandPolicyRetirement::done, "managed_backend_stop_failed"},
  };
  for (const auto& c : cases) {
    BridgeFixture fixture;
    fixture.fakes.outcomes->failures = c.failures;
    fixture.fakes.outcomes->retirement = c.retirement;
    auto bridge = fixture.start();
    ASSERT_TRUE(bridge);
    auto stopped = bridge->stop();
    if (c.code.empty()) {
      EXPECT_TRUE(stopped);
    } else {
      ASSERT_FALSE(stopped) << c.code;
      EXPECT_EQ(stopped.error(), c.code);
    }
    // Whatever failed, every step ran.
    EXPECT_EQ(fixture.fakes.record->calls().size(), 11u) << c.code;
  }
}

// While the services stop, the bootstrap and browser lanes still accept
// connections for the shutdown export; the control lane does not.
TEST(BridgeStop, AuxiliaryLanesServeWhileServicesStop) {
  BridgeFixture fixture;
  auto bridge = fixture.start();
  ASSERT_TRUE(bridge);
  const auto control = port_of(bridge->inner()->control_endpoint);
  const auto bootstrap = port_of(bridge->bootstrap_endpoint());
  const auto browser = port_of(bridge->browser_endpoint());
  bool control_closed = false;
  bool auxiliary_open = false;
  std::string bootstrap_answer;
  fixture.fakes.outcomes->during_speech_shutdown = [&] {
    control_closed = eventually([&] { return !accepts(control); });
    auxiliary_open = accepts(bootstrap) && accepts(browser);
    // An ordinary request is refused while the session stops.
    bootstrap_answer = kelto::testing::round_trip(
        bootstrap, request_text(bridge->inner()->tokens.vault_bootstrap_runtime.reveal(), "session-1",
                                "activate_native_credential_session"));
  };
  ASSERT_TRUE(bridge->stop());
  // The handle's release stops once more; the locals above are gone by then.
  fixture.fakes.outcomes->during_speech_shutdown = nullptr;
  EXPECT_TRUE(control_closed);
  EXPECT_TRUE(auxiliary_open);
  EXPECT_EQ(reason_of(bootstrap_answer), "runtime_control_unavailable");
  EXPECT_FALSE(accepts(bootstrap));
  EXPECT_FALSE(accepts(browser));
}

TEST(BridgeStop, SecondStopAndLastHandleJoinNothing) {
  BridgeFixture fixture;
  std::optional<RuntimeControlBridge> clone;
  {
    auto bridge = fixture.start();
    ASSERT_TRUE(bridge);
    clone.emplace(bridge->clone());
    ASSERT_TRUE(bridge->stop());
    // A second, explicit stop finds the thread handles taken.
    ASSERT_TRUE(bridge->stop());
  }
  // The last handle's release runs the stop once more; it must not block.
  const auto before = fixture.fakes.record->calls().size();
  clone.reset();
  EXPECT_EQ(fixture.fakes.record->calls().size(), before + 10);
}

class FlushingCheckpoint final : public rc::BrowserSessionCheckpoint {
 public:
  explicit FlushingCheckpoint(std::optional<std::string> failure) : failure_(std::move(failure)) {}
  Status flush() override {
    ++flushes;
    if (failure_) return fail(*failure_);
    return ok();
  }
  int flushes = 0;

 private:
  std::optional<std::string> failure_;
};

TEST(BridgeStop, CheckpointFlushFailureIsOnlyLogged) {
  BridgeFixture fixture;
  auto bridge = fixture.start();
  ASSERT_TRUE(bridge);
  auto checkpoint = std::make_shared<FlushingCheckpoint>("browser_session_checkpoint_failed");
  ASSERT_TRUE(bridge->set_browser_session_checkpoint(checkpoint));
  StderrCapture capture(fixture.dir / "stderr.txt");
  auto stopped = bridge->stop();
  const auto log = capture.finish();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(checkpoint->flushes, 1);
  EXPECT_NE(log.find("WARN kelto_desktop::runtime::control::bridge: "
                     "shutdown.browser_session_checkpoint_failed reason_code=browser_session_checkpoint_failed\n"),
            std::string::npos)
      << log;
  // The slot was emptied: a second stop flushes nothing.
  ASSERT_TRUE(bridge->stop());
  EXPECT_EQ(checkpoint->flushes, 1);
}

// A family that fails by an exception ends its reader abnormally; the
// listener then stops the session itself, and the stop reports it.
class ThrowingFamily final : public FamilyHandler {
 public:
  WireResponse serve(WireOperation, RequestContext) override { throw std::runtime_error("family failed"); }
  std::optional<WireResponse> serve_live(const WireOperation&) override { return std::nullopt; }
  bool admitted_during_shutdown_export(const WireRequest&) override { return false; }
};

TEST(BridgeStop, ListenerThatFailedIsReported) {
  BridgeFixture fixture;
  auto families = fixture.factories.families;
  fixture.factories.families = [families] {
    FamilyServices services = families();
    services.viewer = std::make_shared<ThrowingFamily>();
    return services;
  };
  auto bridge = fixture.start();
  ASSERT_TRUE(bridge);
  (void)kelto::testing::round_trip(port_of(bridge->inner()->control_endpoint),
                                   request_text(bridge->inner()->tokens.control.reveal(), "session-1",
                                                "viewer_revoke_all"));
  EXPECT_TRUE(eventually([&] { return bridge->inner()->stopping.load(); }));
  auto stopped = bridge->stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "runtime_control_thread_failed");
}

TEST(BridgeStop, ReleasesTheSessionsKeepAwakeLeases) {
  BridgeFixture fixture;
  auto bridge = fixture.start();
  ASSERT_TRUE(bridge);
  std::atomic<bool> closing{false};
  auto lease = fixture.owner->acquire("session-1", closing, power::KeepAwakeReason{}, 60'000, power::Clock::now());
  ASSERT_TRUE(lease.lease_id) << lease.reason_code;
  EXPECT_EQ(fixture.owner->status("session-1", power::Clock::now()).lease_count, 1u);
  ASSERT_TRUE(bridge->stop());
  EXPECT_EQ(fixture.owner->status("session-1", power::Clock::now()).lease_count, 0u);
}

}  // namespace
}  // namespace kelto::runtime_control::testing
