// The shell's runtime seam served by the runtime controller, in-process on
// the headless shell: a packaged launch that fails (the launcher is missing)
// is handled while the desktop keeps running, the page's retry starts the
// test runtime once the layout is repaired, the exit stops it, and the
// renderer bootstrap carries the runtime files' tokens and session.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "harness.hpp"
#include "kelto_test_support/child.hpp"
#include "kelto_core/files.hpp"
#include "desktop_composition.hpp"
#include "runtime_fixture.hpp"

namespace kelto::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A copy of the fixture runtime layout whose launcher can be taken away and
// put back.
struct Layout {
  explicit Layout(const std::filesystem::path& root) : resources(root / "resources") {
    std::filesystem::copy(KELTO_PACKAGED_RUNTIME_FIXTURE, resources, std::filesystem::copy_options::recursive);
  }
  void remove_launcher() const { std::filesystem::remove(launcher()); }
  void restore_launcher() const {
    std::filesystem::copy_file(std::filesystem::path(KELTO_PACKAGED_RUNTIME_FIXTURE) / "bootstrap" / "launch_kelto.sh",
                               launcher());
  }
  std::filesystem::path launcher() const { return resources / "bootstrap" / "launch_kelto.sh"; }
  std::filesystem::path resources;
};

struct WiredDesktop {
  explicit WiredDesktop(bool launcher_present = true, std::vector<std::pair<std::string, std::string>> extra = {})
      : layout(dir.path()) {
    if (!launcher_present) layout.remove_launcher();
    std::vector<std::pair<std::string, std::string>> env = {
        {"KELTO_HOME", (dir / "data").string()},
        {"KELTO_PACKAGED_APP_STATE_DIR", (dir / "state").string()},
        {"KELTO_PACKAGED_BACKEND_URL", "http://127.0.0.1:" + std::to_string(port)},
        {"KELTO_TEST_RUNTIME_PROGRAM", testing::test_runtime_program().string()},
        {"KELTO_TEST_RUNTIME_REPORT", report().string()}};
    env.insert(env.end(), extra.begin(), extra.end());
    harness.emplace(HarnessOptions{
        .env = std::move(env),
        .runtime =
            [this](startup_diagnostics::Recorder& recorder, std::function<void(std::string_view)> stderr_line) {
              composition_root::Reporting reporting{.recorder = &recorder, .stderr_line = std::move(stderr_line)};
              return composition_root::compose(testing::stand_in_desktop(services), Environment(), reporting)
                  .runtime.shared();
            },
        .resource_dir = layout.resources});
  }

  Harness& h() { return *harness; }
  std::filesystem::path report() const { return dir / "report.txt"; }
  // Pumps the main thread until the set-up's launch has been answered.
  bool launch_settled() {
    return h().shell().pump_until(
        [&] {
          for (const auto& r : h().log_records()) {
            if (r.starts_with("native_packaged_runtime failed") || r == "native_startup_receipt ready none") {
              return true;
            }
          }
          return false;
        },
        60s);
  }
  std::string session() {
    auto answer = h().call("main", "current_packaged_runtime_session_id_command");
    auto value = parse(answer.body);
    return value.is_string() ? value.as_string() : std::string();
  }
  std::string status() {
    auto value = parse(h().call("main", "read_packaged_runtime_status_command").body);
    return value.is_string() ? value.as_string() : std::string();
  }

  testing::TempDir dir;
  std::uint16_t port = testing::free_loopback_port();
  Layout layout;
  std::shared_ptr<testing::StandInServices> services = std::make_shared<testing::StandInServices>();
  std::optional<Harness> harness;
};

// A page global of the bootstrap script: the literal after "value: ".
std::string page_global(const std::string& script, std::string_view name) {
  auto at = script.find("\"" + std::string(name) + "\"");
  if (at == std::string::npos) return "?";
  auto value = script.find("value: ", at) + 7;
  return script.substr(value, script.find(",\n", value) - value);
}

TEST(WiredRuntime, AFailedLaunchIsHandledAndTheRetryStartsTheRepairedRuntime) {
  WiredDesktop d(false);
  ASSERT_TRUE(d.launch_settled());
  auto& h = d.h();
  // Recorded under its stage with the whitelisted code, on the log and on
  // standard error; no receipt follows; the desktop keeps running and shows
  // its main window so the page can present the failure.
  auto records = h.log_records();
  EXPECT_EQ(records.back(), "native_packaged_runtime failed native_packaged_runtime_failed");
  EXPECT_TRUE(h.shell().pump_until([&] {
    auto ops = h.shell().window_operations("main");
    return std::find(ops.begin(), ops.end(), "show") != ops.end();
  }));
  EXPECT_FALSE(h.shell().exited());
  auto lines = h.stderr_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Desktop startup failed: stage=native_packaged_runtime reason_code=native_packaged_runtime_failed. "
                      "Review desktop-launcher.log in this app's local logs, then repair this stage and reopen KELTO.\n"),
            lines.end());
  // The status record of this session says how the launch ended.
  auto first = d.session();
  ASSERT_EQ(first.size(), 47u);
  EXPECT_THAT(d.status(), HasSubstr(R"("stage": "failed")"));
  EXPECT_THAT(d.status(), HasSubstr(R"("reason_code": "packaged_runtime_launch_command_failed")"));
  EXPECT_THAT(d.status(), HasSubstr(R"("session_id": ")" + first + "\""));

  auto retry = [&](std::string_view label, std::string expected) {
    return h.call(label, "retry_packaged_runtime_command", object({{"expectedSessionId", json::Value(expected)}}))
        .body;
  };
  // Only the main window may ask (the permission table keeps the others
  // away; the body refuses them too).
  EXPECT_EQ(h.desktop().subsystems.runtime->retry_packaged_runtime(h.shell(), "chat-1", first),
            std::unexpected(Reason("packaged_startup_retry_unavailable")));
  EXPECT_EQ(retry("main", "kelto-packaged-" + std::string(32, '0')), "\"packaged_startup_retry_owner_changed\"");
  // Still missing: the retry fails, records the failure of a new session.
  EXPECT_EQ(retry("main", first), "\"packaged_startup_retry_failed\"");
  auto second = d.session();
  EXPECT_NE(second, first);
  EXPECT_EQ(retry("main", first), "\"packaged_startup_retry_owner_changed\"");

  d.layout.restore_launcher();
  EXPECT_EQ(retry("main", second), "null");
  auto third = d.session();
  EXPECT_NE(third, second);
  auto runtime = testing::wait_runtime_report(d.report(), 30s);
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->env["KELTO_PACKAGED_RUNTIME_SESSION_ID"], third);
  EXPECT_EQ(runtime->env["KELTO_RUNTIME_SESSION_ID"], third);
  EXPECT_THAT(d.status(), HasSubstr(R"("stage": "preparing_runtime")"));
  EXPECT_TRUE(testing::group_exists(runtime->pgid));
  // A started runtime is not retried.
  EXPECT_EQ(retry("main", third), "\"packaged_startup_retry_unavailable\"");

  // The exit stops the runtime's group.
  h.shell().exit(0);
  h.shell().pump();
  EXPECT_TRUE(h.shell().exited());
  EXPECT_FALSE(testing::group_exists(runtime->pgid));
}

TEST(WiredRuntime, TheLaunchRecordsItsReceiptAfterTheBackendAnswered) {
  WiredDesktop d;
  ASSERT_TRUE(d.launch_settled());
  auto& h = d.h();
  auto records = h.log_records();
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[records.size() - 3], "native_packaged_runtime starting none");
  EXPECT_EQ(records[records.size() - 2], "native_startup_receipt starting none");
  EXPECT_EQ(records.back(), "native_startup_receipt ready none");
  auto runtime = testing::wait_runtime_report(d.report(), 30s);
  ASSERT_TRUE(runtime);

  // The renderer bootstrap was rendered from the same runtime files the
  // launch used: the tokens of the private token files, this session.
  auto scripts = h.shell().page_scripts("main");
  ASSERT_FALSE(scripts.empty());
  const auto& script = scripts.front();
  auto local = files::read_bounded(d.dir / "state" / "packaged_desktop" / "local-api-token", 256);
  auto gateway = files::read_bounded(d.dir / "state" / "packaged_desktop" / "gateway-access-token", 256);
  ASSERT_TRUE(local && gateway);
  EXPECT_EQ(page_global(script, "__KELTO_LOCAL_API_TOKEN"), "\"" + *local + "\"");
  EXPECT_EQ(page_global(script, "__KELTO_GATEWAY_ACCESS_TOKEN"), "\"" + *gateway + "\"");
  EXPECT_EQ(runtime->handoff["KELTO_LOCAL_API_TOKEN"], *local);
  EXPECT_EQ(page_global(script, "__KELTO_PACKAGED_RUNTIME_SESSION_ID"), "\"" + d.session() + "\"");
  EXPECT_EQ(runtime->env["KELTO_PACKAGED_RUNTIME_SESSION_ID"], d.session());
  struct stat st {};
  ASSERT_EQ(::stat((d.dir / "state" / "packaged_desktop" / "local-api-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  h.shell().exit(0);
  h.shell().pump();
  EXPECT_FALSE(testing::group_exists(runtime->pgid));
  // A forced stop would have been recorded; a graceful one leaves the
  // record of the launch.
  EXPECT_THAT(testing::read_file(d.dir / "state" / "packaged_desktop" / "runtime-status.json"),
              HasSubstr(R"("stage": "preparing_runtime")"));
}

// The removal commands reach the removal task over the desktop's
// controller: its preview runs the last launch's command in the runtime's
// removal mode, and a blocked preview ends the removal there.
TEST(WiredRuntime, TheRemovalCommandsRunTheRuntimesRemovalMode) {
  WiredDesktop d(true, {{"KELTO_TEST_RUNTIME_BEHAVIOUR", "removal_blocked"}});
  ASSERT_TRUE(d.launch_settled());
  auto& h = d.h();
  ASSERT_TRUE(testing::wait_runtime_report(d.report(), 30s));
  EXPECT_EQ(h.call("main", "kelto_removal_status_command").body, R"({"status":"idle"})");
  auto started = parse(h.call("main", "start_kelto_removal_command",
                              parse(R"({"choices":{"remove_models":false,"remove_secrets":false,"secrets_confirmed":false}})"))
                           .body);
  ASSERT_TRUE(started.is_object()) << json::write(started);
  EXPECT_EQ(started.find("status")->as_string(), "finished") << json::write(started);
  EXPECT_EQ(started.find("result")->find("status")->as_string(), "blocked");
  EXPECT_EQ(started.find("result")->find("blocker")->as_string(), "runtime_busy");
  EXPECT_EQ(parse(h.call("main", "kelto_removal_status_command").body), started);
  h.shell().exit(0);
  h.shell().pump();
}

}  // namespace
}  // namespace kelto::test
