#include "launch/native_cli.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "kelto_platform/process.hpp"
#include "launch/unavailable_services.hpp"
#include "runtime/vault_bootstrap/keychain_removal.hpp"
#include "runtime_composition.hpp"
#include "runtime_fixture.hpp"

namespace kelto::native_cli {
namespace {

using namespace std::chrono_literals;

// The command-line modes over the stand-ins of every service.
NativeCliServices unwired_services() {
  return NativeCliServices{.env = std::make_shared<SharedEnvironment>(),
                           .session_services = kelto::testing::unavailable_session_services(),
                           .vault = std::make_shared<Unavailable<launch::VaultBootstrap>>(),
                           .port_plan = {},
                           .viewer_sessions = [] { return runtime::controller::ViewerSessions(); }};
}

// The command-line host in a process of its own, with pipes on its stdin
// and stderr, running the fixture layout's runtime.
struct HeadlessRun {
  testing::TempDir dir;
  std::uint16_t port = testing::free_loopback_port();
  platform::SpawnedChild child;

  void start(std::vector<std::string> args, std::string behaviour = "", std::vector<std::string> extra = {}) {
    platform::SpawnOptions options;
    options.program = KELTO_NATIVE_CLI_TEST_HOST;
    options.args = std::move(args);
    std::vector<std::string> entries = {
        "HOME=" + (dir / "home").string(),
        "PATH=/usr/bin:/bin",
        "KELTO_ELECTRON_RESOURCES_PATH=" KELTO_PACKAGED_RUNTIME_FIXTURE,
        "KELTO_HOME=" + (dir / "data").string(),
        "KELTO_PACKAGED_APP_STATE_DIR=" + (dir / "state").string(),
        "KELTO_PACKAGED_BACKEND_URL=http://127.0.0.1:" + std::to_string(port),
        "KELTO_TEST_RUNTIME_PROGRAM=" + testing::test_runtime_program().string(),
        "KELTO_TEST_RUNTIME_BEHAVIOUR=" + behaviour,
        "KELTO_TEST_RUNTIME_REPORT=" + report().string(),
    };
    entries.insert(entries.end(), extra.begin(), extra.end());
    options.environment = Environment::from_entries(entries);
    options.stdin_mode = platform::Stdio::pipe;
    options.stderr_mode = platform::Stdio::pipe;
    auto spawned = platform::spawn(options);
    ASSERT_TRUE(spawned);
    child = std::move(*spawned);
  }
  [[nodiscard]] std::filesystem::path report() const { return dir / "report.txt"; }

  // Waits for the process to end and returns its exit code and stderr.
  std::pair<int, std::string> finish() {
    std::string err;
    char buffer[4096];
    for (;;) {
      pollfd p{child.stderr_pipe.get(), POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) break;
      ssize_t n = ::read(child.stderr_pipe.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      err.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
  }
};

TEST(NativeCli, HeadlessStopsOnStopLine) {
  HeadlessRun run;
  run.start({"--headless"});
  auto report = testing::wait_runtime_report(run.report(), 20s);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->env["KELTO_RUNTIME_MODE"], "packaged");
  EXPECT_EQ(report->env["KELTO_HEADLESS_RUNTIME_SESSION_ID"], report->env["KELTO_RUNTIME_SESSION_ID"]);
  EXPECT_FALSE(report->env.contains("KELTO_DESKTOP_CORE_PROTOCOL_STDOUT"));
  EXPECT_FALSE(report->env.contains("KELTO_LOCAL_API_TOKEN"));  // moved to the stdin hand-off
  EXPECT_EQ(report->handoff["KELTO_LOCAL_API_TOKEN"].size(), 64u);
  ASSERT_TRUE(testing::wait_until([&] { return testing::loopback_accepts(run.port); }, 10s));
  std::string line = "quit  \n";
  ASSERT_EQ(::write(run.child.stdin_pipe.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  auto [code, err] = run.finish();
  EXPECT_EQ(code, 0) << err;
  EXPECT_NE(err.find("Headless runtime owns this session."), std::string::npos);
  EXPECT_FALSE(testing::group_exists(report->pgid));
  // The token files are private.
  struct stat st {};
  ASSERT_EQ(::stat((run.dir / "state" / "packaged_desktop" / "local-api-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// On a machine without a Secret Service the launch preparation chooses the
// owner-only files of the application state folder, records that choice in
// the vault root, and the launch goes on.
TEST(NativeCli, HeadlessPreparesTheSecretStoreWithoutASecretService) {
  HeadlessRun run;
  run.start({"--headless"}, "",
            {"KELTO_TEST_NATIVE_VAULT_BOOTSTRAP=1", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (run.dir / "no-bus").string(),
             "XDG_RUNTIME_DIR=" + run.dir.path().string()});
  auto report = testing::wait_runtime_report(run.report(), 20s);
  ASSERT_TRUE(report);
  run.child.stdin_pipe.reset();
  auto [code, err] = run.finish();
  EXPECT_EQ(code, 0) << err;
  auto env = Environment::from_entries({"HOME=" + (run.dir / "home").string(), "KELTO_HOME=" + (run.dir / "data").string()});
  auto targets = vault_bootstrap::keychain_removal_targets(vault_bootstrap::VaultBootstrapIdentity::release, env);
  ASSERT_TRUE(targets) << targets.error();
  EXPECT_EQ(targets->backend, vault_bootstrap::SecretBackend::files);
}

TEST(NativeCli, HeadlessStopsAtEndOfInput) {
  HeadlessRun run;
  run.start({"--headless"});
  run.child.stdin_pipe.reset();
  auto [code, err] = run.finish();
  EXPECT_EQ(code, 0) << err;
}

TEST(NativeCli, HeadlessRejectsAnotherLine) {
  HeadlessRun run;
  run.start({"--headless"});
  ASSERT_TRUE(testing::wait_runtime_report(run.report(), 20s));
  std::string line = "status\n";
  ASSERT_EQ(::write(run.child.stdin_pipe.get(), line.data(), line.size()), 7);
  auto [code, err] = run.finish();
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("[KELTO] headless_control_invalid."), std::string::npos) << err;
}

TEST(NativeCli, HeadlessStopsOnASignal) {
  HeadlessRun run;
  run.start({"--headless"});
  auto report = testing::wait_runtime_report(run.report(), 20s);
  ASSERT_TRUE(report);
  ::kill(run.child.pid, SIGTERM);
  auto [code, err] = run.finish();
  EXPECT_EQ(code, 0) << err;
  EXPECT_FALSE(testing::group_exists(report->pgid));
}

TEST(NativeCli, HeadlessReportsARuntimeThatExited) {
  HeadlessRun run;
  run.start({"--headless"}, "exit=5");
  auto [code, err] = run.finish();
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("[KELTO] headless_runtime_child_exited."), std::string::npos) << err;
}

TEST(NativeCli, ArgumentSelection) {
  HeadlessRun run;
  run.start({"--headless", "--verbose"});
  auto [code, err] = run.finish();
  EXPECT_EQ(code, 2);
  EXPECT_NE(err.find("[KELTO] headless_arguments_invalid."), std::string::npos);

  auto services = unwired_services();
  EXPECT_FALSE(run_if_requested({}, services).handled);
  EXPECT_FALSE(run_if_requested({"--Headless"}, services).handled);
  EXPECT_FALSE(run_if_requested({"--other", "--headless"}, services).handled);
}

TEST(NativeCli, ResourceRootAndClientInterpreter) {
  testing::TempDir dir;
  auto services = unwired_services();
  services.env->set("KELTO_ELECTRON_RESOURCES_PATH", "");
  EXPECT_EQ(resource_root(services).error(), "packaged_runtime_resource_root_invalid");
  services.env->set("KELTO_ELECTRON_RESOURCES_PATH", dir.path().string());
  EXPECT_EQ(resource_root(services).error(), "packaged_runtime_resource_root_invalid");
  services.env->set("KELTO_ELECTRON_RESOURCES_PATH", KELTO_PACKAGED_RUNTIME_FIXTURE);
  EXPECT_EQ(resource_root(services).value(), std::filesystem::path(KELTO_PACKAGED_RUNTIME_FIXTURE));

  // An installed runtime with its markers and interpreter.
  auto env = SharedEnvironment();
  env.set("KELTO_HOME", (dir / "data").string());
  auto folder = dir / "data" / "runtime" / "desktop-release" / "1.0.5" / "arm64";
  std::filesystem::create_directories(folder / "bin");
  auto verified = packaged_runtime::verify_packaged_runtime_with_manifest_digest(
      std::filesystem::path(KELTO_PACKAGED_RUNTIME_FIXTURE) / "bootstrap", "macos-aarch64",
      packaged_runtime::build_manifest_sha256());
  ASSERT_TRUE(verified);
  std::ofstream(folder / ".kelto-runtime-ready") << "ok";
  std::ofstream(folder / ".kelto-runtime-build-id") << verified->build_id << "\n";
  std::ofstream(folder / ".kelto-runtime-archive-sha256") << verified->runtime_sha256;
  EXPECT_EQ(installed_client_python(env, KELTO_PACKAGED_RUNTIME_FIXTURE).error(),
            "local_client_packaged_setup_required");  // no interpreter yet
  std::ofstream(folder / "bin" / "python3") << "#!/bin/sh\n";
  ::chmod((folder / "bin" / "python3").c_str(), 0755);
  auto python = installed_client_python(env, KELTO_PACKAGED_RUNTIME_FIXTURE);
  ASSERT_TRUE(python) << python.error();
  EXPECT_EQ(*python, std::filesystem::canonical(folder / "bin" / "python3"));
  // An interpreter that links outside the installed runtime is refused.
  std::filesystem::remove(folder / "bin" / "python3");
  std::ofstream(dir / "outside") << "#!/bin/sh\n";
  ::chmod((dir / "outside").c_str(), 0755);
  std::filesystem::create_symlink(dir / "outside", folder / "bin" / "python3");
  EXPECT_EQ(installed_client_python(env, KELTO_PACKAGED_RUNTIME_FIXTURE).error(),
            "local_client_packaged_setup_required");
  // A marker from another build is refused.
  std::ofstream(folder / ".kelto-runtime-build-id") << "OTHER";
  EXPECT_EQ(installed_client_python(env, KELTO_PACKAGED_RUNTIME_FIXTURE).error(),
            "local_client_packaged_setup_required");
}

TEST(NativeCli, ControlInputLines) {
  auto classify = [](const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    (void)::write(fds[1], bytes.data(), bytes.size());
    ::close(fds[1]);
    auto input = session::read_control_input(fds[0]);
    ::close(fds[0]);
    return input;
  };
  EXPECT_EQ(classify(""), session::Input::closed);
  EXPECT_EQ(classify("stop\n"), session::Input::stop);
  EXPECT_EQ(classify("  quit \n"), session::Input::stop);
  EXPECT_EQ(classify("status\n"), session::Input::invalid);
  std::string long_line(1025, 'a');
  long_line.back() = '\n';
  EXPECT_EQ(classify(long_line), session::Input::invalid);
  std::string stop_line(1024, ' ');
  stop_line.replace(0, 4, "stop");
  stop_line.back() = '\n';
  EXPECT_EQ(classify(stop_line), session::Input::stop);  // 1,024 bytes: judged by content
  EXPECT_EQ(printable_failure_code("bad-code"), "headless_runtime_unavailable");
  EXPECT_EQ(printable_failure_code(std::string(129, 'a')), "headless_runtime_unavailable");
  EXPECT_EQ(printable_cleanup_reason("Runtime_X1"), "Runtime_X1");
  EXPECT_EQ(printable_cleanup_reason("a b"), "runtime_cleanup_unconfirmed");
}

}  // namespace
}  // namespace kelto::native_cli
