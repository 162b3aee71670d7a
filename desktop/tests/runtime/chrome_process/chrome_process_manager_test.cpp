#include "runtime/chrome_process/chrome_process_manager.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelto_platform/process.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "runtime/chrome_process/let_go_reaper.hpp"

namespace kelto::chrome_process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A browser stand-in: what it does is chosen by the page address. It writes
// what it was given into its folder before anything else.
constexpr std::string_view kFakeBrowser = R"sh(#!/bin/sh
dir=$(dirname "$0")
fds="$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)"
{
  printf 'args=%s|\n' "$*"
  printf 'count=%s\n' "$#"
  printf 'mark=%s\n' "$KELTO_TEST_MARK"
  printf 'fds=%s\n' "$fds"
} > "$dir/seen.$$"
case "$1" in
  *exit3*) exit 3 ;;
  *killed*) kill -KILL $$ ;;
  *brief*) sleep 1.5; exit 0 ;;
  *) exec sleep 60 ;;
esac
)sh";

void write_program(const fs::path& path, std::string_view text, mode_t mode) {
  std::ofstream(path) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls `done` for up to five seconds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

bool gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }
bool zombie(pid_t pid) {
  auto stat = platform::read_process_stat(pid);
  return stat && stat->zombie();
}

class ChromeProcessManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_program(dir_ / "fake-chrome", kFakeBrowser, 0755);
    browser_ = fs::canonical(dir_ / "fake-chrome");
  }

  void TearDown() override {
    // The test ends every browser it left running; the reaper collects them.
    for (pid_t pid : started_) ::kill(pid, SIGKILL);
  }

  ChromeProcessManagerOptions options(std::chrono::milliseconds settle = kSettleTime) {
    return ChromeProcessManagerOptions{
        .table = {.programs = {browser_}, .owner = ::geteuid()},
        .environment = [] {
          Environment env;
          env.set("PATH", "/usr/bin:/bin");
          env.set("KELTO_TEST_MARK", "desktop-value");
          return env;
        },
        .settle_time = settle,
    };
  }

  ChromeLaunchRequest request(std::string url) {
    return {.executable = browser_.string(), .argv_prefix = {browser_.string()}, .url = std::move(url), .launch_mode = "tab"};
  }

  Result<ChromeLaunchResult> launch(ChromeProcessManager& manager, std::string url) {
    auto result = manager.launch(request(std::move(url)));
    if (result && result->running) started_.push_back(static_cast<pid_t>(result->pid));
    return result;
  }

  std::string seen(std::uint32_t pid) { return read_file(dir_ / ("seen." + std::to_string(pid))); }

  testing::TempDir dir_;
  fs::path browser_;
  std::vector<pid_t> started_;
};

TEST_F(ChromeProcessManagerTest, RunningBrowserIsTrackedInItsOwnGroupWithNullStreamsAndTheDesktopEnvironment) {
  ChromeProcessManager manager(options());
  const auto before = std::chrono::steady_clock::now();
  auto result = launch(manager, "HTTPS://Example.test/Page");
  ASSERT_TRUE(result) << result.error();
  EXPECT_GE(std::chrono::steady_clock::now() - before, kSettleTime);
  EXPECT_TRUE(result->running);
  EXPECT_FALSE(result->exit_code);
  EXPECT_EQ(result->executable, browser_.string());
  EXPECT_EQ(result->url, "HTTPS://Example.test/Page");
  EXPECT_EQ(result->launch_mode, "tab");
  EXPECT_EQ(manager.tracked().value(), 1u);

  const auto pid = static_cast<pid_t>(result->pid);
  auto stat = platform::read_process_stat(pid);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->process_group, pid);
  EXPECT_EQ(seen(result->pid),
            "args=HTTPS://Example.test/Page|\ncount=1\nmark=desktop-value\nfds=/dev/null /dev/null /dev/null\n");
}

TEST_F(ChromeProcessManagerTest, BrowserThatExitsWithinTheSettleTimeIsReportedAndNotTracked) {
  struct Case {
    std::string url;
    std::optional<std::int32_t> exit_code;
  };
  for (const Case& c : {Case{"http://a.test/exit3", 3}, Case{"http://a.test/killed", std::nullopt}}) {
    SCOPED_TRACE(c.url);
    ChromeProcessManager manager(options());
    const auto before = std::chrono::steady_clock::now();
    auto result = launch(manager, c.url);
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->running);
    EXPECT_EQ(result->exit_code, c.exit_code);
    EXPECT_EQ(manager.tracked().value(), 0u);
    // The exit ends the wait; the child is reaped at once.
    EXPECT_LT(std::chrono::steady_clock::now() - before, kSettleTime);
    EXPECT_TRUE(gone(static_cast<pid_t>(result->pid)));
  }
}

TEST_F(ChromeProcessManagerTest, EightRunningBrowsersReachTheLimitUntilOneExits) {
  ChromeProcessManager manager(options(50ms));
  std::vector<pid_t> pids;
  for (std::size_t i = 0; i < kMaxTracked; ++i) {
    auto result = launch(manager, "about:blank");
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(result->running);
    pids.push_back(static_cast<pid_t>(result->pid));
  }
  auto refused = launch(manager, "about:blank");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), kLaunchLimitReached);

  ASSERT_EQ(::kill(pids[3], SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return zombie(pids[3]); }));
  auto next = launch(manager, "about:blank");
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(next->running);
  EXPECT_TRUE(gone(pids[3]));  // pruned and reaped
  EXPECT_EQ(manager.tracked().value(), kMaxTracked);
}

TEST_F(ChromeProcessManagerTest, ShutdownLetsRunningBrowsersGoAndTheyAreReapedWhenTheyExit) {
  ChromeProcessManager manager(options());
  auto result = launch(manager, "http://a.test/brief");
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(result->running);
  const auto pid = static_cast<pid_t>(result->pid);

  ASSERT_TRUE(manager.shutdown());
  EXPECT_EQ(manager.tracked().value(), 0u);
  // Not signalled: it runs on.
  auto stat = platform::read_process_stat(pid);
  ASSERT_TRUE(stat);
  EXPECT_FALSE(stat->zombie());
  // Its exit is collected by the reaper, so no zombie remains.
  EXPECT_TRUE(eventually([&] { return gone(pid); }));

  // The manager is usable again after shutdown.
  auto again = launch(manager, "about:blank");
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->running);
}

TEST_F(ChromeProcessManagerTest, DroppingTheManagerLetsGoWithoutASignal) {
  pid_t pid = 0;
  {
    ChromeProcessManager manager(options());
    auto result = launch(manager, "about:blank");
    ASSERT_TRUE(result) << result.error();
    pid = static_cast<pid_t>(result->pid);
  }
  std::this_thread::sleep_for(100ms);
  auto stat = platform::read_process_stat(pid);
  ASSERT_TRUE(stat);
  EXPECT_FALSE(stat->zombie());
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return gone(pid); }));
}

TEST_F(ChromeProcessManagerTest, RefusedRequestsStartNothing) {
  // Programs that pass the name test but are not installed browsers, and
  // forms the checks refuse before the table is looked at.
  write_program(dir_ / "chrome", kFakeBrowser, 0755);
  write_program(dir_ / "chromedriver", kFakeBrowser, 0755);
  write_program(dir_ / "other-browser", kFakeBrowser, 0755);
  fs::create_symlink(dir_ / "other-browser", dir_ / "link-chrome");
  fs::create_directory(dir_ / "chrome-folder");
  const std::string b = browser_.string();
  const std::string d = dir_.path().string();

  struct Case {
    std::string name;
    ChromeLaunchRequest request;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {"file named chrome outside the table", {d + "/chrome", {d + "/chrome"}, "about:blank", "tab"}, kExecutableInvalid},
      {"chromedriver", {d + "/chromedriver", {d + "/chromedriver"}, "about:blank", "tab"}, kExecutableInvalid},
      {"link named chrome to another program", {d + "/link-chrome", {d + "/link-chrome"}, "about:blank", "tab"}, kExecutableInvalid},
      {"relative path", {"fake-chrome", {"fake-chrome"}, "about:blank", "tab"}, kExecutableInvalid},
      {"folder", {d + "/chrome-folder", {d + "/chrome-folder"}, "about:blank", "tab"}, kExecutableInvalid},
      {"missing file", {d + "/chrome-missing", {d + "/chrome-missing"}, "about:blank", "tab"}, kExecutableInvalid},
      {"a switch before the url", {b, {b, "--incognito"}, "about:blank", "tab"}, kExecutableInvalid},
      {"first argument differs", {b, {b + "/"}, "about:blank", "tab"}, kRequestInvalid},
      {"no argument", {b, {}, "about:blank", "tab"}, kRequestInvalid},
      {"four arguments", {b, {b, "a", "b", "c"}, "about:blank", "tab"}, kRequestInvalid},
      {"control byte in the executable", {b + "\n", {b + "\n"}, "about:blank", "tab"}, kRequestInvalid},
      {"file address", {b, {b}, "file:///etc/passwd", "tab"}, kRequestInvalid},
      {"empty launch mode", {b, {b}, "about:blank", ""}, kRequestInvalid},
      {"launch mode too long", {b, {b}, "about:blank", std::string(129, 'm')}, kRequestInvalid},
  };
  ChromeProcessManager manager(options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = manager.launch(c.request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), c.code);
  }
  EXPECT_EQ(manager.tracked().value(), 0u);
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("seen.")) << entry.path();
  }
}

TEST_F(ChromeProcessManagerTest, TableBrowserMustBeOwnedByTheOwnerAndWritableByNoOneElse) {
  {
    ChromeProcessManager manager(options());
    ASSERT_EQ(::chmod(browser_.c_str(), 0775), 0);
    auto result = manager.launch(request("about:blank"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), kExecutableInvalid);
    ASSERT_EQ(::chmod(browser_.c_str(), 0755), 0);
  }
  auto foreign = options();
  foreign.table.owner = ::geteuid() + 1;
  ChromeProcessManager manager(std::move(foreign));
  auto result = manager.launch(request("about:blank"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), kExecutableInvalid);
}

TEST_F(ChromeProcessManagerTest, ProgramThatCannotStartIsLaunchFailed) {
  write_program(browser_, "#!/nonexistent/interpreter\n", 0755);
  ChromeProcessManager manager(options());
  auto result = manager.launch(request("about:blank"));
  // posix_spawn reports an exec failure either as a spawn error or as a
  // child that exits with 127 at once.
  if (result) {
    EXPECT_FALSE(result->running);
    EXPECT_EQ(result->exit_code, 127);
  } else {
    EXPECT_EQ(result.error().code(), kLaunchFailed);
  }
}

TEST(ChromeUrl, AcceptsAboutBlankAndWebAddressesOnly) {
  struct Case {
    std::string url;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"about:blank", true},
      {"ABOUT:BLANK", true},
      {"http://", true},
      {"HTTPS://EXAMPLE.TEST/", true},
      {"http://a.test/" + std::string(16384 - 14, 'x'), true},
      {"http://a.test/" + std::string(16385 - 14, 'x'), false},
      {"about:blank#x", false},
      {"http:/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"http://a.test/\tx", false},
      {"http://a.test/\nx", false},
      {"http://a.test/\x7f", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 40));
    EXPECT_EQ(validate_url(c.url).has_value(), c.accepted);
  }
}

TEST(ChromeName, AcceptsBrowserNamesAndTheSnapForms) {
  struct Case {
    std::string resolved;
    std::vector<std::string> argv_prefix;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"/opt/google/chrome/Google Chrome", {"/x"}, true},
      {"/usr/lib/chromium/chromium", {"/x"}, true},
      {"/usr/lib/chromium/CHROMIUM", {"/x"}, true},
      {"/usr/bin/chromedriver", {"/x"}, true},  // the name test alone is a substring test
      {"/usr/bin/firefox", {"/x"}, false},
      {"/opt/google/chrome/chrome", {"/x", "--incognito"}, false},
      {"/usr/bin/snap", {"/usr/bin/snap", "run", "chromium"}, true},
      {"/usr/bin/snap", {"/usr/bin/snap", "run", "google-chrome"}, true},
      {"/usr/bin/snap", {"/usr/bin/snap", "run", "Chromium"}, false},
      {"/usr/bin/snap", {"/usr/bin/snap", "install", "chromium"}, false},
      {"/usr/bin/snap", {"/snap/bin/chromium"}, true},
      {"/usr/bin/snap", {"/snap/bin/Chromium"}, true},
      {"/usr/bin/snap", {"/snap/bin/firefox"}, false},
      {"/usr/bin/snap", {"/usr/bin/chromium"}, false},
      {"/usr/bin/snap", {"/usr/bin/snap"}, false},
      {"/usr/bin/\xff" "chrome", {"/x"}, false},  // not UTF-8: no name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resolved);
    EXPECT_EQ(is_chrome_executable(c.resolved, c.argv_prefix), c.accepted);
  }
}

TEST(ChromeTable, InstalledTableIsRootOwnedAbsolutePaths) {
  const BrowserTable table = BrowserTable::installed();
  EXPECT_EQ(table.owner, 0u);
  for (const auto& program : table.programs) EXPECT_TRUE(program.is_absolute()) << program;
}

}  // namespace
}  // namespace kelto::chrome_process
