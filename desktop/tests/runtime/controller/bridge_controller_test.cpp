// The runtime controller starts the test runtime through the real control
// bridge: the runtime reads its secret hand-off, reaches every lane with
// that lane's token, and the session's stop closes every listener again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "kelto_platform/power.hpp"
#include "kelto_test_support/loopback_client.hpp"
#include "kelto_test_support/proc_self.hpp"
#include "main/integration/session_root/session_root.hpp"
#include "runtime/channel/bridge/control_bridges.hpp"
#include "runtime/channel/bridge_inner.hpp"
#include "runtime/lifetime/durable_run_store.hpp"
#include "runtime_composition.hpp"
#include "runtime_fixture.hpp"

namespace kelto::runtime::controller {
namespace {

using namespace std::chrono_literals;
namespace rcb = runtime_control;
using testing::RuntimeFixture;
using testing::StderrCapture;
using testing::StandInWidgetLifecycle;
using testing::wait_until;
using kelto::testing::entries_of;

std::uint16_t port_of(std::string_view endpoint) {
  return static_cast<std::uint16_t>(std::stoi(std::string(endpoint.substr(endpoint.rfind(':') + 1))));
}

bool accepts(std::uint16_t port) { return kelto::testing::LoopbackConnection(port).connected(); }

// The real bridge, keeping every bridge started so the test can look at the
// session.
class RecordingBridges final : public ControlBridgeFactory {
 public:
  explicit RecordingBridges(rcb::BridgeDependencies dependencies)
      : bridges_factory_(rcb::control_bridges(std::move(dependencies))) {}

  Result<std::shared_ptr<RuntimeControlBridge>> start_control_bridge(const ControlBridgeStart& request) override {
    auto bridge = KELTO_TRY(bridges_factory_->start_control_bridge(request));
    std::lock_guard lock(mutex_);
    bridges_.push_back(std::dynamic_pointer_cast<rcb::RuntimeControlBridge>(bridge));
    return bridge;
  }

  std::vector<std::shared_ptr<rcb::RuntimeControlBridge>> bridges() {
    std::lock_guard lock(mutex_);
    return bridges_;
  }

 private:
  std::shared_ptr<ControlBridgeFactory> bridges_factory_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<rcb::RuntimeControlBridge>> bridges_;
};

// Computer use is not there (as in the desktop until it is wired): the
// unwired credential broker cannot coordinate captures with it.
testing::StandInConfig without_computer_use() {
  testing::StandInConfig config;
  config.computer_use_start_failure = "computer_broker_unavailable";
  return config;
}

struct BridgedRuntime {
  // By default the session's own services are the stand-ins.
  explicit BridgedRuntime(EntropySource entropy = system_entropy(),
                          std::shared_ptr<rcb::SessionFactory> sessions = std::make_shared<testing::UnavailableSessions>(),
                          testing::StandInConfig config = without_computer_use())
      : fixture(std::move(config)) {
    fixture.env->set("HOME", fixture.dir.path().string());
    services = std::make_shared<RecordingBridges>(rcb::BridgeDependencies{
        .sessions = std::move(sessions),
        .entropy = std::move(entropy),
        .keep_awake = owner.get()});
    auto session_services = testing::session_services_of(fixture.services);
    session_services.control_bridge = services;
    controller.emplace(RuntimeController::with_viewer_sessions(nullptr, fixture.env, std::move(session_services)));
  }
  ~BridgedRuntime() {
    if (controller) (void)controller->stop(kOwnGrace);
  }

  RuntimeFixture fixture;
  std::shared_ptr<power::InMemoryPowerPlatform> power = std::make_shared<power::InMemoryPowerPlatform>();
  std::unique_ptr<power::KeepAwakeOwner> owner = std::make_unique<power::KeepAwakeOwner>(power);
  std::shared_ptr<RecordingBridges> services;
  std::optional<RuntimeController> controller;
};

std::vector<std::string> session_tokens(const rcb::BridgeInner& inner) {
  std::vector<std::string> out;
  for (const SecretString* token :
       {&inner.tokens.control, &inner.tokens.policy, &inner.tokens.terminal, &inner.tokens.code,
        &inner.tokens.viewer, &inner.tokens.inference, &inner.tokens.script, &inner.tokens.browser,
        &inner.tokens.vault_bootstrap_runtime, &inner.tokens.vault_bootstrap_backend,
        &inner.worker_http_authority_key, &inner.backend_gateway_authority}) {
    out.emplace_back(token->reveal());
  }
  return out;
}

TEST(BridgeController, RuntimeReachesEveryLaneWithItsOwnToken) {
  const auto threads = entries_of("/proc/self/task");
  BridgedRuntime runtime;
  StderrCapture capture(runtime.fixture.dir / "stderr.txt");
  auto spec = runtime.fixture.spec("probe_lanes");
  auto info = runtime.controller->start(spec);
  ASSERT_TRUE(info) << info.error();
  auto report = testing::wait_runtime_report(runtime.fixture.report_path(), 20s);
  ASSERT_TRUE(report);

  ASSERT_EQ(runtime.services->bridges().size(), 1u);
  auto bridge = runtime.services->bridges().front();
  const rcb::BridgeInner& inner = *bridge->inner();
  const auto tokens = session_tokens(inner);

  // Endpoints and sessions in the environment, tokens only on stdin.
  EXPECT_EQ(report->env["KELTO_SECRET_HANDOFF"], "stdin-json-v1");
  for (auto lane : {"CONTROL", "POLICY", "TERMINAL", "CODE", "VIEWER", "BROWSER", "VAULT_BOOTSTRAP"}) {
    const std::string prefix = std::string("KELTO_RUNTIME_") + lane;
    EXPECT_TRUE(report->env.contains(prefix + "_ENDPOINT")) << lane;
    EXPECT_EQ(report->env[prefix + "_SESSION_ID"], spec.session_id) << lane;
    EXPECT_FALSE(report->env.contains(prefix + "_TOKEN")) << lane;
    EXPECT_EQ(report->handoff[prefix + "_TOKEN"].size(), 64u) << lane;
  }
  EXPECT_EQ(report->env["KELTO_RUNTIME_CONTROL_ENDPOINT"], inner.control_endpoint);
  EXPECT_EQ(report->env["KELTO_RUNTIME_BROWSER_ENDPOINT"], bridge->browser_endpoint());
  EXPECT_EQ(report->handoff["KELTO_RUNTIME_CONTROL_TOKEN"], inner.tokens.control.reveal());
  EXPECT_EQ(report->handoff["KELTO_RUNTIME_WORKER_HTTP_AUTHORITY_KEY"], inner.worker_http_authority_key.reveal());
  for (const auto& [name, value] : report->env) {
    for (const auto& token : tokens) EXPECT_NE(value, token) << name;
  }

  // Every lane answered its own token; another lane's token is refused.
  auto lanes = testing::lane_answers(runtime.fixture.report_path());
  ASSERT_EQ(lanes.size(), 8u);
  for (auto lane : {"control", "policy", "terminal", "code", "viewer", "browser", "vault_bootstrap"}) {
    EXPECT_NE(lanes[lane], "none") << lane;
    EXPECT_FALSE(lanes[lane].ends_with(":runtime_control_unauthorized")) << lane << " " << lanes[lane];
    EXPECT_FALSE(lanes[lane].ends_with(":runtime_control_session_mismatch")) << lane;
  }
  // The keep-awake family is served by the channel itself: a real answer.
  EXPECT_TRUE(lanes["control"].starts_with("power_keep_awake:")) << lanes["control"];
  EXPECT_TRUE(lanes["policy"].starts_with("power_keep_awake:")) << lanes["policy"];
  EXPECT_EQ(lanes["control_token_on_browser"], "rejected:runtime_control_unauthorized");

  const std::uint16_t ports[] = {port_of(inner.control_endpoint), port_of(bridge->bootstrap_endpoint()),
                                 port_of(bridge->browser_endpoint())};
  bridge.reset();
  auto stopped = runtime.controller->stop(kCallerGrace);
  ASSERT_TRUE(stopped) << stopped.error();
  const auto log = capture.finish();

  // Every listener closed, every thread of the session joined.
  for (auto port : ports) EXPECT_FALSE(accepts(port)) << port;
  EXPECT_TRUE(wait_until([&] { return entries_of("/proc/self/task") <= threads; }, 5s));
  // Nothing the desktop (or the runtime) wrote to standard error holds a
  // token of the session.
  for (const auto& token : tokens) EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_TRUE(runtime.services->bridges().front()->inner()->stopping.load());
}

TEST(BridgeController, WidgetEndpointAndTokenReachTheLauncherOnly) {
  BridgedRuntime runtime;
  auto lifecycle = std::make_shared<StandInWidgetLifecycle>(runtime.fixture.services->log);
  ASSERT_TRUE(runtime.controller->install_widget_lifecycle(lifecycle));
  // A development checkout the binding accepts for the test runtime.
  const auto repo = std::filesystem::canonical(runtime.fixture.dir.path()) / "repo";
  std::filesystem::create_directories(repo / "src" / "kelto" / "server");
  std::ofstream(repo / "src" / "kelto" / "server" / "app.py") << "app = None\n";
  runtime.fixture.env->set("KELTO_CONNECTOR_WIDGET_STALE_TOKEN", "stale-widget-token");
  auto spec = runtime.fixture.spec();
  spec.env.emplace_back("KELTO_REPO_ROOT", repo.string());
  auto info = runtime.controller->start(spec);
  ASSERT_TRUE(info) << info.error();
  auto report = testing::wait_runtime_report(runtime.fixture.report_path(), 20s);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->handoff["KELTO_CONNECTOR_WIDGET_NATIVE_ENDPOINT"], "127.0.0.1:9");
  EXPECT_EQ(report->handoff["KELTO_CONNECTOR_WIDGET_NATIVE_TOKEN"], "stand-in-widget-token-0000000000");
  EXPECT_FALSE(report->handoff.contains("KELTO_CONNECTOR_WIDGET_STALE_TOKEN"));
  for (const auto& [name, value] : report->env) {
    EXPECT_FALSE(name.starts_with("KELTO_CONNECTOR_WIDGET_")) << name;
  }
  ASSERT_TRUE(runtime.controller->stop(kCallerGrace));
}

TEST(BridgeController, StartThatFailsHalfWayLeavesNothingBehind) {
  const auto threads = entries_of("/proc/self/task");
  {
    // The bridge itself cannot draw its tokens.
    auto draws = std::make_shared<int>(0);
    BridgedRuntime runtime([draws](std::span<std::uint8_t> out) {
      if ((*draws)++ >= 3) return false;
      return system_entropy()(out);
    });
    EXPECT_EQ(runtime.controller->start(runtime.fixture.spec()).error(), "runtime_control_entropy_unavailable");
    EXPECT_TRUE(runtime.services->bridges().empty());
  }
  {
    // The bridge runs, then the runtime cannot be spawned: the controller
    // stops the bridge again.
    BridgedRuntime runtime;
    auto spec = runtime.fixture.spec();
    spec.program = (runtime.fixture.dir / "missing-runtime").string();
    EXPECT_FALSE(runtime.controller->start(spec));
    ASSERT_EQ(runtime.services->bridges().size(), 1u);
    auto bridge = runtime.services->bridges().front();
    EXPECT_TRUE(bridge->inner()->stopping.load());
    for (const std::string* endpoint : std::initializer_list<const std::string*>{
             &bridge->inner()->control_endpoint, &bridge->bootstrap_endpoint(), &bridge->browser_endpoint()}) {
      EXPECT_FALSE(accepts(port_of(*endpoint))) << *endpoint;
    }
  }
  EXPECT_TRUE(wait_until([&] { return entries_of("/proc/self/task") <= threads; }, 5s));
}

// The runtime's durable run store, as the runtime leaves it under its data
// root.
void write_run_store(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db,
                         "CREATE TABLE run_records (run_id TEXT PRIMARY KEY, status TEXT NOT NULL, "
                         "state_version INTEGER NOT NULL, payload_json TEXT NOT NULL)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

// Over the desktop's own sessions a launch with a data root starts: the
// session's credential broker binds that root's run store and keeps the
// computer-use manager as its capture coordinator. The bridge, the
// controller and the bootstrap lane all reach that one broker.
TEST(BridgeController, ALaunchWithADataRootStartsOverTheSessionCredentialBroker) {
  BridgedRuntime runtime(system_entropy(), std::make_shared<composition_root::DesktopSessions>(),
                         testing::StandInConfig{});
  const auto dir = runtime.fixture.dir.path();
  const auto data_root = dir / "data";
  write_run_store(data_root / "runs" / "lifecycle.sqlite3");
  runtime.fixture.env->set("KELTO_DATA_ROOT", data_root.string());
  runtime.fixture.env->set("KELTO_APP_STATE_DIR", (dir / "state").string());
  EXPECT_EQ(runtime.controller->credential_broker().error(), "credential_owner_unavailable");

  auto info = runtime.controller->start(runtime.fixture.spec());
  ASSERT_TRUE(info) << info.error();
  auto broker = runtime.controller->credential_broker();
  ASSERT_TRUE(broker) << broker.error();
  ASSERT_EQ(runtime.services->bridges().size(), 1u);
  auto bridge = runtime.services->bridges().front();
  EXPECT_EQ(*broker, bridge->credential_broker());
  auto session_broker = std::dynamic_pointer_cast<rcb::SessionCredentialBroker>(*broker);
  ASSERT_TRUE(session_broker);
  EXPECT_EQ(session_broker->credential_sessions(), bridge->inner()->services.credential_sessions.shared());

  // Bound to the launch's root, and to no other.
  EXPECT_TRUE((*broker)->bind_run_store(data_root));
  EXPECT_EQ((*broker)->bind_run_store(dir / "other").error(), "credential_run_authority_unavailable");
  // The session's computer-use manager is the coordinator: another is refused.
  auto other_manager = runtime.fixture.services->start_computer_use("other", false, std::nullopt, std::nullopt);
  ASSERT_TRUE(other_manager);
  EXPECT_EQ((*broker)->attach_capture_coordinator(other_manager->manager).error(), "credential_capture_unavailable");
  // A stored run cancellation reaches the broker's run authority.
  durable_run_store::cancellation::CancellationScope scope{"profile-1", "account-1", "tenant-1", "workspace-1",
                                                           "run-1"};
  EXPECT_TRUE(session_broker->signal_run_cancellation(scope));
  scope.run_id = " run-1";
  EXPECT_EQ(session_broker->signal_run_cancellation(scope).error(), "credential_run_required");

  auto stopped = runtime.controller->stop(kCallerGrace);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(runtime.controller->credential_broker().error(), "credential_owner_unavailable");
}

// A file the desktop did not write in a credential journal stops the
// session's start: the line for the person names the journal folders,
// never what the file holds. Moved aside, the next start opens them.
TEST(BridgeController, AForeignFileInACredentialJournalStopsTheStart) {
  BridgedRuntime runtime(system_entropy(), std::make_shared<composition_root::DesktopSessions>(),
                         testing::StandInConfig{});
  const auto dir = runtime.fixture.dir.path();
  const auto journal = dir / "state" / "credentials" / "revocations";
  runtime.fixture.env->set("KELTO_APP_STATE_DIR", (dir / "state").string());
  std::filesystem::create_directories(journal);
  std::ofstream(journal / "notes.txt") << "foreign-words-7";

  StderrCapture capture(dir / "stderr.txt");
  EXPECT_EQ(runtime.controller->start(runtime.fixture.spec()).error(), "credential_revocation_storage_unavailable");
  const std::string err = capture.finish();
  EXPECT_NE(err.find((dir / "state" / "credentials").string()), std::string::npos) << err;
  EXPECT_NE(err.find("credential_revocation_storage_unavailable"), std::string::npos) << err;
  EXPECT_EQ(err.find("foreign-words-7"), std::string::npos) << err;
  EXPECT_TRUE(runtime.services->bridges().empty());

  std::filesystem::rename(journal / "notes.txt", dir / "notes.txt");
  auto info = runtime.controller->start(runtime.fixture.spec());
  ASSERT_TRUE(info) << info.error();
  ASSERT_TRUE(runtime.controller->stop(kCallerGrace));
}

// The web user interface's person proofs are signed by the running
// session's bridge, reached through the controller outside its lock; with
// no session there is nothing to sign with.
TEST(BridgeController, PersonProofsAreSignedByTheRunningSession) {
  BridgedRuntime runtime;
  const person_proof::PersonProofRequest request{"approval.resolve", "POST", "/api/approvals/resolve", "",
                                                 person_proof::body_digest("{}")};
  auto before = runtime.controller->person_sign_with_approval_body(request, std::nullopt);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().code(), "person_proof_unavailable");

  auto info = runtime.controller->start(runtime.fixture.spec());
  ASSERT_TRUE(info) << info.error();
  auto bridge = runtime.services->bridges().front();
  const rcb::BridgeInner& inner = *bridge->inner();

  auto proof = runtime.controller->person_sign_with_approval_body(request, std::nullopt);
  ASSERT_TRUE(proof) << proof.error().code();
  auto verifier = person_proof::PersonProofVerifier::create(inner.person_audience, {inner.person_signer->person_key()});
  ASSERT_TRUE(verifier);
  EXPECT_TRUE(verifier->verify(std::string_view(*proof), request));

  // The bridge's own refusals come back as they are.
  struct Case {
    person_proof::PersonProofRequest request;
    std::optional<std::string> body;
    const char* reason;
  };
  const Case cases[] = {
      {request, std::string(65537, ' '), "person_proof_request_invalid"},
      {{"runtime.status", "GET", "/api/status", "", person_proof::body_digest("")}, std::nullopt,
       "person_proof_operation_invalid"},
  };
  for (const auto& c : cases) {
    auto refused = runtime.controller->person_sign_with_approval_body(c.request, c.body);
    ASSERT_FALSE(refused) << c.reason;
    EXPECT_EQ(refused.error().code(), c.reason);
  }

  bridge.reset();
  ASSERT_TRUE(runtime.controller->stop(kCallerGrace));
  auto after = runtime.controller->person_sign_with_approval_body(request, std::nullopt);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code(), "person_proof_unavailable");
}

}  // namespace
}  // namespace kelto::runtime::controller
