// The secret store end to end: the test runtime, started by the real
// controller through the real control bridge over the desktop's sessions,
// starts the stand-in secret store as its managed "vault" service, keeps
// both bootstrap values in the keychain store over the bootstrap lane (the
// owner-only files of a private state folder here, never a real keychain),
// and hands the desktop a wrapped grant that the session's credential broker
// admits and discards. No secret of the round reaches standard error or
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

TEST(SecretStoreEndToEnd, RuntimeKeepsItsValuesAndHandsOverASession) {
  testing::StandInConfig config;
  config.computer_use_start_failure = "computer_broker_unavailable";
  testing::RuntimeFixture fixture(config);
  const auto dir = fixture.dir.path();
  std::filesystem::create_directories(dir / "logs");
  fixture.env->set("HOME", dir.string());
  auto power = std::make_shared<power::InMemoryPowerPlatform>();
  auto owner = std::make_unique<power::KeepAwakeOwner>(power);
  auto session_services = testing::session_services_of(fixture.services);
  session_services.control_bridge = rcb::control_bridges(rcb::BridgeDependencies{
      .sessions = std::make_shared<TestFolderSessions>(dir), .entropy = system_entropy(), .keep_awake = owner.get()});
  auto controller = RuntimeController::with_viewer_sessions(nullptr, fixture.env, std::move(session_services));

  StderrCapture capture(dir / "stderr.txt");
  auto spec = fixture.spec("secret_store");
  spec.env.emplace_back("KELTO_TEST_SECRET_STORE_STANDIN", KELTO_SECRET_STORE_STANDIN);
  spec.env.emplace_back("KELTO_TEST_SECRET_STORE_DIR", dir.string());
  auto info = controller.start(spec);
  ASSERT_TRUE(info) << info.error();
  ASSERT_TRUE(testing::wait_runtime_report(fixture.report_path(), 60s));
  auto steps = store_steps(fixture.report_path());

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
  // Activation waits for the credential broker's exposure state.
  EXPECT_EQ(steps["activate"], "vault_bootstrap:credential_exposure_storage_unavailable") << steps["activate"];
  EXPECT_EQ(steps["discard"], "vault_bootstrap:credential_vault_session_discarded") << steps["discard"];
  EXPECT_EQ(steps["tokens_discarded"], "0");
  EXPECT_EQ(steps["unwrap_again"], "400");

  ASSERT_TRUE(controller.stop(kCallerGrace));
  const std::string log = capture.finish() + read_text(dir / "logs" / "secret-store.log");
  for (const auto* secret : {"secret_root", "secret_unseal", "secret_wrapping"}) {
    ASSERT_FALSE(steps[secret].empty()) << secret;
    EXPECT_EQ(log.find(steps[secret]), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace kelto::runtime::controller
