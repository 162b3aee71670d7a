#include "launch/packaged_runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "kelto_core/files.hpp"
#include "launch/runtime_files.hpp"
#include "launch/source_runtime.hpp"
#include "launch/token_lifecycle.hpp"
#include "runtime_fixture.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

class AcceptingVault final : public launch::VaultBootstrap {
 public:
  Status prepare_for_launch(bool) override { return ok(); }
};

struct LaunchFixture {
  testing::TempDir dir;
  std::uint16_t port = testing::free_loopback_port();
  std::shared_ptr<SharedEnvironment> env = std::make_shared<SharedEnvironment>(Environment::from_entries({
      "HOME=" + (dir / "home").string(),
      "KELTO_PACKAGED_APP_STATE_DIR=" + (dir / "state").string(),
      "KELTO_HOME=" + (dir / "data").string(),
      "KELTO_TEST_RUNTIME_PROGRAM=" + testing::test_runtime_program().string(),
      "KELTO_TEST_RUNTIME_REPORT=" + (dir / "report.txt").string(),
  }));
  std::shared_ptr<testing::StandInServices> services = std::make_shared<testing::StandInServices>();
  PackagedLaunchHost host{
      .env = env,
      .controller = runtime::controller::RuntimeController::with_viewer_sessions(nullptr, env,
                                                                                 testing::session_services_of(services)),
      .resource_dir = [] { return Result<std::filesystem::path>(KELTO_PACKAGED_RUNTIME_FIXTURE); },
      .vault = std::make_shared<AcceptingVault>(),
      .diagnostics = launch::uninstalled_startup_diagnostics()};
  LaunchFixture() {
    env->set("KELTO_PACKAGED_BACKEND_URL", "http://localhost:" + std::to_string(port));
    // The agent tools and Node runtime live under the installed runtime.
    services->config.chrome_socket = dir / "chrome.sock";
  }
  std::filesystem::path status_path() const { return dir / "state" / "packaged_desktop" / "runtime-status.json"; }
};

TEST(PackagedLaunch, LaunchesTheFixtureLayoutAndWaitsForItsBackend) {
  LaunchFixture f;
  auto launched = kelto_desktop::launch_packaged_macos_runtime(f.host);
  ASSERT_TRUE(launched) << launched.error().text;
  auto session = f.env->get("KELTO_PACKAGED_RUNTIME_SESSION_ID");
  ASSERT_TRUE(session);
  EXPECT_EQ(f.env->get("KELTO_BACKEND_URL"), "http://localhost:" + std::to_string(f.port));
  EXPECT_EQ(f.env->get("KELTO_RUNTIME_BUILD_ID"), "fixture-1.0.5");
  EXPECT_EQ(f.env->get("KELTO_LOCAL_API_TOKEN")->size(), 64u);
  auto status = files::read_bounded(f.status_path(), 4096);
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("\"stage\": \"preparing_runtime\""), std::string::npos) << *status;
  EXPECT_NE(status->find("\"session_id\": \"" + *session + "\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(f.status_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(f.status_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto report = testing::wait_runtime_report(f.dir / "report.txt", 5s);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->env["KELTO_PACKAGED_RUNTIME_ROOT"],
            (f.dir / "data" / "runtime" / "desktop-release" / "1.0.5" / "arm64").string());
  EXPECT_EQ(f.services->log->count("agent_tools.prepare " + report->env["KELTO_PACKAGED_RUNTIME_ROOT"]), 1u);

  kelto_desktop::stop_packaged_macos_runtime(f.host);
  EXPECT_EQ(f.host.controller.start(*f.host.controller.last_launch_spec()).error(), "runtime_start_cancelled");
}

TEST(PackagedLaunch, FailureIsRecordedAndARetryStartsAFreshSession) {
  LaunchFixture f;
  f.env->set("KELTO_TEST_RUNTIME_BEHAVIOUR", "exit=9");
  bool shown = false;
  f.host.show_main_window = [&] { return shown = true; };
  std::optional<LaunchResult<void>> outcome;
  {
    auto worker = kelto_desktop::start_packaged_launch_for_setup(
        f.host, [&](LaunchResult<void> result) { outcome = std::move(result); });
  }
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().text, "runtime_child_exited_before_backend_ready");
  EXPECT_TRUE(shown);
  auto first = *f.env->get("KELTO_PACKAGED_RUNTIME_SESSION_ID");
  auto record = runtime_files::read_packaged_runtime_status(*f.env, f.status_path());
  ASSERT_TRUE(record);
  EXPECT_NE(record->find("packaged_runtime_launch_command_failed"), std::string::npos);

  kelto_desktop::PackagedStartupRetryGate gate;
  EXPECT_EQ(kelto_desktop::retry_packaged_runtime(f.host, gate, "chat-1", first).error(),
            "packaged_startup_retry_unavailable");
  EXPECT_EQ(kelto_desktop::retry_packaged_runtime(f.host, gate, "main", "").error(),
            "packaged_startup_retry_owner_changed");
  // The in-memory copy stands in for a deleted record.
  std::filesystem::remove(f.status_path());
  f.env->set("KELTO_TEST_RUNTIME_BEHAVIOUR", "");
  ASSERT_TRUE(kelto_desktop::retry_packaged_runtime(f.host, gate, "main", first));
  auto second = *f.env->get("KELTO_PACKAGED_RUNTIME_SESSION_ID");
  EXPECT_NE(first, second);
  EXPECT_EQ(f.host.controller.session_id().value(), second);
  EXPECT_EQ(kelto_desktop::retry_packaged_runtime(f.host, gate, "main", first).error(),
            "packaged_startup_retry_owner_changed");
  EXPECT_TRUE(f.host.controller.stop(runtime::controller::kCallerGrace));
}

TEST(PackagedLaunch, MissingLauncherNamesBothCandidates) {
  testing::TempDir dir;
  auto script = packaged_runtime::packaged_launcher_script_path(dir.path());
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error().kind, LaunchFailure::Kind::not_found);
  EXPECT_EQ(script.error().text, "KELTO packaged launcher bootstrap script is missing. Checked: " +
                                     (dir / "bootstrap/launch_kelto.sh").string() + ", " +
                                     (dir / "resources/macos/bootstrap/launch_kelto.sh").string());
}

TEST(RuntimeFiles, StatusRecordAndSessionRules) {
  testing::TempDir dir;
  SharedEnvironment env;
  auto path = dir / "state" / "runtime-status.json";
  ASSERT_TRUE(runtime_files::write_packaged_runtime_status(env, path, "failed", "x_reason", ""));
  auto text = files::read_bounded(path, 4096).value();
  EXPECT_TRUE(text.starts_with("{\n  \"stage\": \"failed\",\n  \"reason_code\": \"x_reason\",\n"
                               "  \"message\": null,\n  \"session_id\": null,\n  \"updated_at\": \""))
      << text;
  EXPECT_EQ(runtime_files::read_packaged_runtime_status(env, path), text);
  // Another session's record is not the current one's.
  env.set("KELTO_PACKAGED_RUNTIME_SESSION_ID", "kelto-packaged-" + std::string(32, 'a'));
  EXPECT_FALSE(runtime_files::read_packaged_runtime_status(env, path));
  // A generic failure is overwritten, a specific one stays.
  ASSERT_TRUE(runtime_files::write_packaged_runtime_status(env, path, "failed", "packaged_runtime_launch_command_failed", "m"));
  EXPECT_FALSE(runtime_files::preserve_current_launch_failure_status(env, path));
  ASSERT_TRUE(runtime_files::write_packaged_runtime_status(env, path, "failed", "specific_reason", "m"));
  EXPECT_TRUE(runtime_files::preserve_current_launch_failure_status(env, path));

  env.set("KELTO_PACKAGED_RUNTIME_SESSION_ID", "kelto-packaged-" + std::string(31, 'a'));
  auto fresh = runtime_files::ensure_packaged_runtime_session_id(env);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(env.get("KELTO_PACKAGED_RUNTIME_SESSION_ID"), *fresh);
  EXPECT_EQ(fresh->size(), 47u);

  env.set("VITE_KELTO_LOCAL_API_TOKEN", " tok ");
  EXPECT_EQ(runtime_files::resolve_local_api_token(env)->reveal(), "tok");
  EXPECT_EQ(env.get("KELTO_LOCAL_API_TOKEN"), "tok");
}

TEST(RuntimeFiles, TokenFilesAreCreatedKeptAndRepaired) {
  testing::TempDir dir;
  auto path = dir / "tokens" / "local-api-token";
  auto first = token_lifecycle::ensure_private_token(path, runtime_files::generate_hex_token);
  ASSERT_TRUE(first);
  EXPECT_EQ(token_lifecycle::ensure_private_token(path, runtime_files::generate_hex_token)->reveal(),
            first->reveal());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ofstream(path, std::ios::trunc) << first->reveal() << "\n";
  EXPECT_EQ(token_lifecycle::ensure_private_token(path, runtime_files::generate_hex_token)->reveal(),
            first->reveal());
  for (std::string bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(300, 'a')}) {
    std::ofstream(path, std::ios::trunc) << bad;
    auto repaired = token_lifecycle::ensure_private_token(path, runtime_files::generate_hex_token);
    ASSERT_TRUE(repaired);
    EXPECT_TRUE(token_lifecycle::is_token_text(repaired->reveal()));
    EXPECT_EQ(files::read_bounded(path, 4096).value(), repaired->reveal());
  }
}

TEST(SourceRuntime, BackendAddressesAndDataRoot) {
  EXPECT_EQ(source_runtime::backend_address("http://127.0.0.1:8765")->port, 8765);
  EXPECT_EQ(source_runtime::backend_address("http://127.0.0.1")->port, 80);
  EXPECT_EQ(source_runtime::backend_address("https://[::1]/x")->host, "::1");
  EXPECT_EQ(source_runtime::backend_address("file:///tmp/x").error(), "runtime_backend_endpoint_invalid");
  EXPECT_EQ(source_runtime::backend_address("foo://host").error(), "runtime_backend_endpoint_invalid");
  EXPECT_EQ(source_runtime::source_runtime_data_root_from_values(std::nullopt, "/data", "/home/u").value(),
            "/data");
  EXPECT_EQ(source_runtime::source_runtime_data_root_from_values(std::nullopt, std::nullopt, "/Users/example")
                .value(),
            "/Users/example/.kelto-dev");
  EXPECT_EQ(source_runtime::source_runtime_data_root_from_values(std::nullopt, std::nullopt, std::nullopt)
                .error(),
            "source_runtime_data_root_unavailable");
}

TEST(SourceRuntime, BackendWaitEndsWithTheRuntime) {
  testing::RuntimeFixture f;
  SharedEnvironment env;
  env.set("KELTO_BACKEND_URL", f.backend_url());
  ASSERT_TRUE(f.controller.start(f.spec("no_serve,delay_ms=200,exit=4")));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(source_runtime::wait_for_runtime_backend(f.controller, 30s, env).error(),
            "runtime_child_exited_before_backend_ready");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  SharedEnvironment none;
  EXPECT_EQ(source_runtime::wait_for_runtime_backend(f.controller, 1s, none).error(),
            "runtime_backend_endpoint_missing");
}

}  // namespace
}  // namespace kelto
