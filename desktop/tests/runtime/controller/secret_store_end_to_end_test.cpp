// The secret store end to end: the test runtime, started by the real
// controller through the real control bridge over the desktop's sessions,
// starts the stand-in secret store as its managed "vault" service, keeps
// both bootstrap values in the keychain store over the bootstrap lane (the
// owner-only files of a private state folder here, never a real keychain),
// and hands the desktop a wrapped grant that the session's credential broker
// admits, activates and discards. No secret of the round reaches standard error or
// the store's log.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "kelto_platform/file_secret_store.hpp"
#include "kelto_platform/power.hpp"
#include "main/integration/session_root/session_root.hpp"
#include "../credentials/credential_record_fixture.hpp"
#include "runtime/credentials/lifecycle/revocation_store.hpp"
#include "runtime/credentials/records/records.hpp"
#include "runtime/credentials/vault/typed_records.hpp"
#include "runtime/channel/bridge/control_bridges.hpp"
#include "runtime/channel/families/managed/supervisor.hpp"
#include "runtime_composition.hpp"
#include "runtime_fixture.hpp"

namespace kelto::runtime::controller {
namespace {

using namespace std::chrono_literals;
namespace rcb = runtime_control;
using testing::StderrCapture;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The desktop's sessions with two test choices: the keychain store is the
// owner-only files of the test's folder (no Secret Service is asked), and
// the managed services run under the test supervisor host with their logs
// in the test's folder.
class TestFolderSessions final : public composition_root::DesktopSessions {
 public:
  explicit TestFolderSessions(std::filesystem::path dir) : dir_(std::move(dir)) {}

  launch::BootstrapServicesFor bootstrap_services(const rcb::FamilySessionStart& start) override {
    auto env = start.environment;
    auto files = std::make_shared<platform::FileSecretStore>(dir_ / "state" / "secret-items");
    return [env, files](bool) {
      vault_bootstrap::NativeBootstrapServices services;
      services.environment = env->snapshot();
      services.backends.files = files;
      return services;
    };
  }

  rcb::FamilyServices family_services(const rcb::FamilySessionStart& start) override {
    auto services = DesktopSessions::family_services(start);
    rcb::managed::ManagedConfig config;
    config.supervisor_executable = KELTO_SUPERVISOR_TEST_HOST;
    config.logs_directory = dir_ / "logs";
    services.managed = rcb::managed::make_managed_supervisor(config, kelto::testing::managed_ports());
    return services;
  }

 private:
  std::filesystem::path dir_;
};

std::map<std::string, std::string> store_steps(const std::filesystem::path& report) {
  std::map<std::string, std::string> steps;
  std::istringstream lines(read_text(report));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("store ")) continue;
    auto equals = line.find('=');
    steps[line.substr(6, equals - 6)] = line.substr(equals + 1);
  }
  return steps;
}

// One launch of the test runtime's secret-store round through the real
// controller and bridge over the desktop's sessions, with the fixture's
// application state directory; `extra_env` reaches the round.
struct StoreRound {
  explicit StoreRound(testing::StandInConfig config = without_computer_use()) : fixture(std::move(config)) {
    std::filesystem::create_directories(dir / "logs");
    fixture.env->set("HOME", dir.string());
    auto session_services = testing::session_services_of(fixture.services);
    session_services.control_bridge = rcb::control_bridges(rcb::BridgeDependencies{
        .sessions = std::make_shared<TestFolderSessions>(dir), .entropy = system_entropy(), .keep_awake = owner.get()});
    controller.emplace(RuntimeController::with_viewer_sessions(nullptr, fixture.env, std::move(session_services)));
  }
  static testing::StandInConfig without_computer_use() {
    testing::StandInConfig config;
    config.computer_use_start_failure = "computer_broker_unavailable";
    return config;
  }
  // The round's steps once its report is written.
  std::map<std::string, std::string> run(std::vector<std::pair<std::string, std::string>> extra_env = {}) {
    auto spec = fixture.spec("secret_store");
    spec.env.emplace_back("KELTO_TEST_SECRET_STORE_STANDIN", KELTO_SECRET_STORE_STANDIN);
    spec.env.emplace_back("KELTO_TEST_SECRET_STORE_DIR", dir.string());
    for (auto& entry : extra_env) spec.env.push_back(std::move(entry));
    auto info = controller->start(spec);
    EXPECT_TRUE(info) << info.error();
    if (!info || !testing::wait_runtime_report(fixture.report_path(), 60s)) return {};
    return store_steps(fixture.report_path());
  }

  testing::RuntimeFixture fixture;
  const std::filesystem::path dir = fixture.dir.path();
  std::shared_ptr<power::InMemoryPowerPlatform> power = std::make_shared<power::InMemoryPowerPlatform>();
  std::unique_ptr<power::KeepAwakeOwner> owner = std::make_unique<power::KeepAwakeOwner>(power);
  std::optional<RuntimeController> controller;
};

TEST(SecretStoreEndToEnd, RuntimeKeepsItsValuesAndHandsOverASession) {
  StoreRound round;
  const auto& dir = round.dir;
  StderrCapture capture(dir / "stderr.txt");
  auto steps = round.run();
  ASSERT_FALSE(steps.empty());

  EXPECT_EQ(steps["start_vault"], "accepted:") << steps["start_vault"];
  for (const auto* item : {"unseal_key", "runtime_token"}) {
    EXPECT_EQ(steps[std::string("write_") + item], "vault_bootstrap:vault_bootstrap_material_written") << item;
    EXPECT_EQ(steps[std::string("read_") + item], "vault_bootstrap:vault_bootstrap_material_available") << item;
    EXPECT_EQ(steps[std::string("read_") + item + "_matches"], "yes") << item;
  }
  // The values are in the owner-only files, the backend recorded.
  EXPECT_FALSE(std::filesystem::is_empty(dir / "state" / "secret-items"));

  // The grant became the session's staged token, and discard revoked it.
  EXPECT_FALSE(steps["secret_wrapping"].empty());
  EXPECT_EQ(steps["tokens_before"], "1");
  EXPECT_EQ(steps["admit"], "vault_bootstrap:credential_vault_session_staged") << steps["admit"];
  EXPECT_EQ(steps["tokens_admitted"], "1");
  // The session's start opened the credential journals under the state
  // directory, so the session becomes the active one.
  EXPECT_EQ(steps["activate"], "vault_bootstrap:credential_vault_session_active") << steps["activate"];
  EXPECT_EQ(steps["discard"], "vault_bootstrap:credential_vault_session_discarded") << steps["discard"];
  EXPECT_EQ(steps["tokens_discarded"], "0");
  EXPECT_EQ(steps["unwrap_again"], "400");

  ASSERT_TRUE(round.controller->stop(kCallerGrace));
  const std::string log = capture.finish() + read_text(dir / "logs" / "secret-store.log");
  for (const auto* secret : {"secret_root", "secret_unseal", "secret_wrapping"}) {
    ASSERT_FALSE(steps[secret].empty()) << secret;
    EXPECT_EQ(log.find(steps[secret]), std::string::npos) << secret;
  }
}

// A revocation journaled by an earlier session is applied with the first
// secret-store session this one activates: the login's record is disabled
// in the store and the journal no longer holds the intent.
TEST(SecretStoreEndToEnd, ARevocationJournaledBeforeTheStartIsAppliedAtActivation) {
  StoreRound round;
  const auto& dir = round.dir;
  const auto owner = credentials::testing::record_owner();
  const auto record = credentials::testing::login_record();
  const std::string& account = record.credential_id;
  const std::string key = credentials::records::path(owner, account).value();
  std::string body = "{\"records\":{";
  json::append_string(body, key);
  body += ":";
  json::Codec<credentials::CredentialRecord>::write(body, record);
  body += "}}";
  std::ofstream(dir / "seed.json") << body;

  const auto state = dir / "state";
  auto intent = credentials::lifecycle::RevocationIntent::create(owner, account, 1,
                                                                 credentials::lifecycle::Action::revoke, false);
  ASSERT_TRUE(intent);
  {
    auto earlier = credentials::lifecycle::RevocationStore::open(state);
    ASSERT_TRUE(earlier);
    ASSERT_TRUE(earlier->persist(*intent));
  }

  auto steps = round.run({{"KELTO_TEST_SECRET_STORE_SEED_FILE", (dir / "seed.json").string()},
                          {"KELTO_TEST_SECRET_STORE_READ", key}});
  EXPECT_EQ(steps["seed"], "204");
  EXPECT_EQ(steps["activate"], "vault_bootstrap:credential_vault_session_active") << steps["activate"];
  EXPECT_EQ(steps["record_after"], "2 disabled");
  ASSERT_TRUE(round.controller->stop(kCallerGrace));
  auto after = credentials::lifecycle::RevocationStore::open(state);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->intents().empty());
}

}  // namespace
}  // namespace kelto::runtime::controller
