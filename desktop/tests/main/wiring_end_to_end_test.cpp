// A whole desktop as a process: process entry, the shell's set-up launching
// the fixture runtime layout through the runtime controller and the real
// control bridge, the status record, and a termination signal that stops the
// runtime's process group before the desktop exits with status 0.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "kelto_test_support/child.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "runtime_fixture.hpp"

namespace kelto::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class DesktopHost : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "run");
    // A runtime folder others may enter is not used for the sockets.
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
  }

  std::unique_ptr<testing::Child> launch(std::string behaviour) {
    std::vector<std::string> env = {
        "HOME=" + (dir_ / "home").string(),
        "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
        "PATH=/usr/bin:/bin",
        "KELTO_HOME=" + data().string(),
        "KELTO_PACKAGED_APP_STATE_DIR=" + (dir_ / "state").string(),
        "KELTO_PACKAGED_BACKEND_URL=http://127.0.0.1:" + std::to_string(port_),
        "KELTO_TEST_RESOURCE_DIR=" KELTO_PACKAGED_RUNTIME_FIXTURE,
        "KELTO_TEST_RUNTIME_PROGRAM=" + testing::test_runtime_program().string(),
        "KELTO_TEST_RUNTIME_REPORT=" + report().string(),
        "KELTO_TEST_RUNTIME_BEHAVIOUR=" + behaviour,
    };
    return std::make_unique<testing::Child>(KELTO_DESKTOP_TEST_HOST, std::vector<std::string>{}, env,
                                            dir_.path(), dir_.path());
  }

  std::filesystem::path data() const { return dir_ / "data"; }
  std::filesystem::path report() const { return dir_ / "report.txt"; }
  std::filesystem::path status() const { return dir_ / "state" / "packaged_desktop" / "runtime-status.json"; }
  std::string log() const { return testing::read_file(data() / "logs" / "desktop-launcher.log"); }

  testing::TempDir dir_;
  std::uint16_t port_ = testing::free_loopback_port();
};

TEST_F(DesktopHost, LaunchesTheRuntimeAndStopsItsGroupOnSigterm) {
  auto desktop = launch("probe_lanes");
  auto runtime = testing::wait_runtime_report(report(), 60s);
  ASSERT_TRUE(runtime) << desktop->err();
  // The receipt follows the launch: the backend answered.
  ASSERT_TRUE(testing::eventually([&] { return log().find(R"("status":"ready")") != std::string::npos; }, 60s))
      << log() << desktop->err();
  EXPECT_THAT(log(), Not(HasSubstr(R"("status":"failed")")));

  // The runtime leads its own group and got this session's identity.
  EXPECT_EQ(runtime->pgid, runtime->pid);
  auto session = runtime->env["KELTO_PACKAGED_RUNTIME_SESSION_ID"];
  EXPECT_EQ(session.size(), 47u);
  EXPECT_EQ(runtime->env["KELTO_PACKAGED_APP"], "1");
  EXPECT_EQ(runtime->env["KELTO_RUNTIME_BUILD_ID"], "fixture-1.0.5");
  auto record = testing::read_file(status());
  EXPECT_THAT(record, HasSubstr(R"("stage": "preparing_runtime")"));
  EXPECT_THAT(record, HasSubstr(R"("session_id": ")" + session + "\""));
  // Each lane of the real control bridge answered the runtime with its own
  // token, which reached it on standard input only.
  auto lanes = testing::lane_answers(report());
  for (auto lane : {"control", "policy", "terminal", "code", "viewer", "browser", "vault_bootstrap"}) {
    EXPECT_NE(lanes[lane], "none") << lane;
    EXPECT_FALSE(lanes[lane].ends_with(":runtime_control_unauthorized")) << lane << " " << lanes[lane];
  }
  EXPECT_FALSE(runtime->env.contains("KELTO_RUNTIME_CONTROL_TOKEN"));
  EXPECT_EQ(runtime->handoff["KELTO_RUNTIME_CONTROL_TOKEN"].size(), 64u);

  desktop->signal(SIGTERM);
  ASSERT_EQ(desktop->wait(60s), 0) << desktop->err();
  EXPECT_FALSE(testing::group_exists(runtime->pgid));
  EXPECT_THAT(desktop->err(), Not(HasSubstr("shutdown.")));
  EXPECT_THAT(desktop->err(), Not(HasSubstr(runtime->handoff["KELTO_RUNTIME_CONTROL_TOKEN"])));
}

TEST_F(DesktopHost, ASignalDuringTheLaunchEndsItWithoutRecordingAFailure) {
  // The backend never answers: the launch would wait its full 180 seconds.
  auto desktop = launch("no_serve");
  auto runtime = testing::wait_runtime_report(report(), 60s);
  ASSERT_TRUE(runtime) << desktop->err();
  auto signalled = std::chrono::steady_clock::now();
  desktop->signal(SIGTERM);
  ASSERT_EQ(desktop->wait(60s), 0) << desktop->err();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 40s);
  EXPECT_FALSE(testing::group_exists(runtime->pgid));
  // Cancelled by the exit, not failed: nothing recorded, no failure line.
  EXPECT_THAT(log(), Not(HasSubstr(R"("status":"failed")")));
  EXPECT_THAT(desktop->err(), Not(HasSubstr("Desktop startup failed")));
  EXPECT_THAT(testing::read_file(status()), Not(HasSubstr("packaged_runtime_launch_command_failed")));
}

}  // namespace
}  // namespace kelto::test
