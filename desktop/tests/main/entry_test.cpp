// kelto-desktop as a process: the worker switches and their exit statuses,
// the headless desktop ending on a termination signal, and a second launch
// handed over through the single-instance socket.

#include <gtest/gtest.h>
#include <signal.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "fakes.hpp"
#include "harness.hpp"
#include "kelto_platform/process.hpp"
#include "kelto_test_support/child.hpp"
#include "kelto_test_support/temp_dir.hpp"

namespace kelto::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class Entry : public ::testing::Test {
 protected:
  std::vector<std::string> env() const {
    return {"HOME=" + (dir_ / "home").string(), "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
            "PATH=/usr/bin:/bin"};
  }
  std::unique_ptr<testing::Child> launch(const std::vector<std::string>& args,
                                         std::vector<std::string> extra_env = {}) {
    auto e = env();
    e.insert(e.end(), extra_env.begin(), extra_env.end());
    return std::make_unique<testing::Child>(KELTO_DESKTOP_BINARY, args, e, dir_.path(), dir_.path());
  }
  // The default state folder: the start-up log and the window placement.
  std::filesystem::path state() const { return dir_ / "home" / ".local" / "state" / "kelto"; }
  std::filesystem::path log() const { return state() / "logs" / "desktop-launcher.log"; }
  // The desktop has finished its set-up (without a runtime, its launch
  // fails and is recorded).
  bool set_up() const { return set_up(log()); }
  static bool set_up(const std::filesystem::path& log) {
    return testing::read_file(log).find(R"("stage":"native_packaged_runtime","status":"failed")") !=
           std::string::npos;
  }
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "run");
    // A runtime folder others may enter is not used for the sockets.
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
  }

  testing::TempDir dir_;
};

TEST_F(Entry, WorkerSwitchesClaimTheProcessWithTheirOwnStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* stderr_text;
  };
  const Case cases[] = {
      {{"--private-command-network-dns", "extra"}, 2, ""},
      {{"--private-command-network-dns"}, 2, ""},
      {{"--private-system-proxy-standalone"}, 2, ""},
      {{"--private-system-proxy-resolve"}, 2, ""},
      {{"--private-managed-runtime-supervisor", "1", "3", "--", "/bin/true"},
       125,
       "[KELTO] managed_runtime_lifetime_unavailable. Reopen the verified installation.\n"},
      // Without a packaged runtime next to it the command line fails as it
      // does on a broken installation.
      {{"--headless"}, 1, ". Open KELTO for setup/unlock"},
      {{"--headless", "extra"}, 2, "[KELTO] headless_arguments_invalid."},
      {{"--client", "status"}, 2, ". Open KELTO for setup/unlock"},
      {{"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
       0,
       "KELTO Chrome native host rejected an unauthorized extension origin.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto child = launch(c.args);
    EXPECT_EQ(child->wait(), c.status);
    EXPECT_THAT(child->err(), HasSubstr(c.stderr_text));
  }
  // Nothing of the desktop exists while the worker checks run.
  EXPECT_FALSE(std::filesystem::exists(state()));
}

TEST_F(Entry, TheDnsSwitchRunsTheRealWorker) {
  platform::SpawnOptions options;
  options.program = KELTO_DESKTOP_BINARY;
  options.args = {"--private-command-network-dns"};
  options.new_session = true;
  options.stdin_mode = platform::Stdio::pipe;
  options.stdout_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::null;
  auto child = platform::spawn(options).value();
  const std::string request = R"({"protocol":1,"host":"localhost","budget_ms":5000})" "\n";
  ASSERT_EQ(::write(child.stdin_pipe.get(), request.data(), request.size()),
            static_cast<ssize_t>(request.size()));
  std::string reply;
  char buffer[1024];
  ssize_t got = 0;
  while ((got = ::read(child.stdout_pipe.get(), buffer, sizeof buffer)) > 0) reply.append(buffer, got);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_THAT(reply, HasSubstr(R"("addresses":[)"));
  EXPECT_THAT(reply, HasSubstr(R"("127.0.0.1")"));
}

TEST_F(Entry, ASwitchThatIsNotTheFirstArgumentStartsTheDesktop) {
  auto child = launch({"--verbose", "--private-command-network-dns"});
  ASSERT_TRUE(testing::eventually([&] { return set_up(); })) << child->err();
  EXPECT_TRUE(child->running());
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), 0);
}

TEST_F(Entry, SigtermEndsAHeadlessDesktopWithZeroAfterOneCleanUp) {
  auto child = launch({});
  ASSERT_TRUE(testing::eventually([&] { return set_up(); })) << child->err();
  child->signal(SIGTERM);
  ASSERT_EQ(child->wait(), 0);
  auto err = child->err();
  EXPECT_THAT(err, Not(HasSubstr("shutdown.")));
  EXPECT_THAT(err, Not(HasSubstr("panicked")));
  // The exit clean-up saved the window placement.
  auto placement = testing::read_file(state() / "desktop" / "window-placement.json");
  EXPECT_THAT(placement, HasSubstr("\"main\""));
  // One start: one attempt, each stage once.
  auto text = testing::read_file(log());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << text;
  // The socket of the single instance is gone with the desktop.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "run" / "kelto" / "com.kelto.desktop.sock"));
}

TEST_F(Entry, AHeadlessStartWritesOnlyBelowItsHomeAndItsXdgFolders) {
  auto xdg = dir_ / "xdg";
  auto child = launch({}, {"XDG_DATA_HOME=" + (xdg / "data").string(), "XDG_CONFIG_HOME=" + (xdg / "config").string(),
                           "XDG_STATE_HOME=" + (xdg / "state").string(), "XDG_CACHE_HOME=" + (xdg / "cache").string()});
  auto log = xdg / "state" / "kelto" / "logs" / "desktop-launcher.log";
  ASSERT_TRUE(testing::eventually([&] { return set_up(log); })) << child->err();
  child->signal(SIGTERM);
  ASSERT_EQ(child->wait(), 0) << child->err();
  std::vector<std::string> written;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    auto relative = std::filesystem::relative(entry.path(), dir_.path()).string();
    EXPECT_EQ(relative.find("Library"), std::string::npos) << relative;
    if (entry.is_regular_file()) written.push_back(relative);
  }
  // Application state in the data folder; log and placement in the state
  // folder; nothing in HOME itself.
  for (const auto& file : {xdg / "data" / "kelto" / "packaged_desktop" / "runtime-status.json", log,
                           xdg / "state" / "kelto" / "desktop" / "window-placement.json"}) {
    EXPECT_TRUE(std::filesystem::exists(file)) << file << ::testing::PrintToString(written);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "home")) << ::testing::PrintToString(written);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "run" / "kelto"));
}

TEST_F(Entry, FilesAtTheEarlierDefaultPlacesAreFoundAfterTheUpgrade) {
  auto home = dir_ / "home";
  auto put = [](const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  };
  const std::string old_log = R"({"version":1,"time":1,"attempt":"unavailable","stage":"native_setup","status":"starting","reason_code":"none"})" "\n";
  put(home / ".kelto" / "logs" / "desktop-launcher.log", old_log);
  put(home / ".kelto" / "desktop" / "background.json", "{\n  \"version\": 1,\n  \"keepRunningOnClose\": true\n}\n");
  // A placement the new version wrote already wins over the old one.
  put(home / ".kelto" / "desktop" / "window-placement.json", "old");
  put(state() / "desktop" / "window-placement.json", "newer");
  // The application state of the earliest versions, with a link in it that
  // must not be followed out of the folder.
  auto library = home / "Library" / "Application Support" / "KELTO";
  put(library / "secret-items" / "item", "kept secret");
  put(dir_ / "outside", "not ours");
  std::filesystem::create_symlink(dir_ / "outside", library / "linked");

  auto child = launch({});
  ASSERT_TRUE(testing::eventually([&] { return set_up(); })) << child->err();
  child->signal(SIGTERM);
  ASSERT_EQ(child->wait(), 0) << child->err();

  // The old log's record comes first, the new start's after it.
  EXPECT_EQ(testing::read_file(log()).rfind(old_log, 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(home / ".kelto" / "logs" / "desktop-launcher.log"));
  EXPECT_THAT(testing::read_file(home / ".config" / "kelto" / "desktop" / "background.json"),
              HasSubstr("\"keepRunningOnClose\": true"));
  EXPECT_THAT(testing::read_file(state() / "desktop" / "window-placement.json"), HasSubstr("\"main\""));
  EXPECT_EQ(testing::read_file(home / ".kelto" / "desktop" / "window-placement.json"), "old");
  auto data = home / ".local" / "share" / "kelto";
  EXPECT_EQ(testing::read_file(data / "secret-items" / "item"), "kept secret");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(data / "linked")));
  EXPECT_TRUE(std::filesystem::is_symlink(library / "linked"));
}

TEST_F(Entry, ASecondLaunchIsHandedToTheRunningDesktopAndEnds) {
  auto primary = launch({});
  ASSERT_TRUE(testing::eventually([&] { return set_up(); })) << primary->err();
  auto second = launch({"kelto://open/chat"});
  EXPECT_EQ(second->wait(), 0) << second->err();
  EXPECT_THAT(second->err(), Not(HasSubstr("aborted")));
  EXPECT_TRUE(primary->running());
  primary->signal(SIGINT);
  EXPECT_EQ(primary->wait(), 0);
}

TEST_F(Entry, AnInProcessDesktopReceivesTheArgumentsOfALaunchedSecondInstance) {
  auto notifications = std::make_shared<RecordingNotifications>();
  Harness h({.edit_subsystems = [&](Subsystems& s) { s.notifications = notifications; },
             .edit_options = [&](DesktopOptions& o) { o.single_instance_dir = dir_ / "run" / "kelto"; }});
  auto main = h.shell().headless_window("main");
  auto state = main->state();
  state.minimized = true;
  main->set_state(state);

  auto second = launch({"kelto://notification/42", "--flag"});
  EXPECT_EQ(second->wait(), 0) << second->err();
  ASSERT_TRUE(h.shell().pump_until([&] { return !notifications->activations.empty(); }));
  EXPECT_EQ(notifications->activations[0], (std::vector<std::string>{"kelto://notification/42", "--flag"}));
  EXPECT_FALSE(main->state().minimized);
}

}  // namespace
}  // namespace kelto::test
