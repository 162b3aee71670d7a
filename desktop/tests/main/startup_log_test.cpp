// The start-up log on real files, and the diagnostics that write it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "kelto_test_support/child.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "launch/desktop_folders.hpp"
#include "launch/shutdown_diagnostics.hpp"
#include "launch/startup_recovery.hpp"
#include "main/entry/process_entry.hpp"
#include "main/startup/process_logs.hpp"
#include "main/startup/startup_diagnostics.hpp"

namespace kelto {
namespace {

using ::testing::HasSubstr;
using startup_diagnostics::Recorder;

constexpr std::size_t kTwoMiB = 2 * 1024 * 1024;
constexpr std::string_view kAttempt = "0123456789abcdef0123456789ABCDEF";

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

void write_bytes(const std::filesystem::path& p, std::size_t size, char fill) {
  std::ofstream(p, std::ios::binary) << std::string(size, fill);
  ::chmod(p.c_str(), 0644);
}

TEST(StartupLogPath, ComesFromTheLogsSettingTheDataRootOrNothing) {
  struct Case {
    std::optional<std::string> logs;
    std::optional<std::filesystem::path> root;
    std::optional<std::string> home;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"~/Library/Logs/Desk", std::nullopt, "/Users/a", "/Users/a/Library/Logs/Desk/desktop-launcher.log"},
      {"~/Library/Logs/Desk", "/data", std::nullopt, std::nullopt},
      {"~", std::nullopt, "/Users/a", "/Users/a/desktop-launcher.log"},
      {"~me/logs", std::nullopt, "/Users/a", "~me/logs/desktop-launcher.log"},
      {"/var/k", "/data", "/h", "/var/k/desktop-launcher.log"},
      {std::nullopt, "/data", "/h", "/data/logs/desktop-launcher.log"},
      {std::nullopt, std::nullopt, "/h", std::nullopt},
  };
  for (const auto& c : cases) {
    auto path = startup_diagnostics::log_path(c.logs, c.root, c.home);
    EXPECT_EQ(path ? std::optional<std::string>(path->string()) : std::nullopt, c.expected)
        << c.logs.value_or("-");
  }
}

TEST(DesktopFolders, EachFileGoesWhereItsSettingSaysElseToItsXdgFolder) {
  using Entries = std::vector<std::string>;
  struct Case {
    const char* name;
    Entries env;
    bool packaged;
    std::optional<std::string> log;
    std::optional<std::string> state;   // window placement
    std::optional<std::string> config;  // background preference
    std::optional<std::string> crash;   // none: the application state folder set wins
  };
  const Case cases[] = {
      {"defaults", {"HOME=/h"}, true, "/h/.local/state/kelto/logs/desktop-launcher.log", "/h/.local/state/kelto",
       "/h/.config/kelto", "/h/.local/state/kelto"},
      {"development defaults", {"HOME=/h"}, false, "/h/.local/state/kelto-dev/logs/desktop-launcher.log",
       "/h/.local/state/kelto-dev", "/h/.config/kelto-dev", "/h/.local/state/kelto-dev"},
      {"xdg set", {"HOME=/h", "XDG_STATE_HOME=/s", "XDG_CONFIG_HOME=/c"}, true, "/s/kelto/logs/desktop-launcher.log",
       "/s/kelto", "/c/kelto", "/s/kelto"},
      {"relative xdg ignored", {"HOME=/h", "XDG_STATE_HOME=s", "XDG_CONFIG_HOME="}, true,
       "/h/.local/state/kelto/logs/desktop-launcher.log", "/h/.local/state/kelto", "/h/.config/kelto",
       "/h/.local/state/kelto"},
      {"logs setting wins", {"HOME=/h", "XDG_STATE_HOME=/s", "KELTO_LOGS_DIR=~/logs"}, true,
       "/h/logs/desktop-launcher.log", "/s/kelto", "/h/.config/kelto", "/s/kelto"},
      {"data root wins over xdg", {"HOME=/h", "XDG_STATE_HOME=/s", "KELTO_DATA_ROOT=/d"}, true,
       "/d/logs/desktop-launcher.log", "/d", "/d", "/s/kelto"},
      {"home setting before data root", {"HOME=/h", "KELTO_HOME= /k ", "KELTO_DATA_ROOT=/d"}, false,
       "/k/logs/desktop-launcher.log", "/k", "/k", "/h/.local/state/kelto-dev"},
      {"packaged data root only when packaged", {"HOME=/h", "KELTO_PACKAGED_DATA_ROOT=/p"}, false,
       "/h/.local/state/kelto-dev/logs/desktop-launcher.log", "/h/.local/state/kelto-dev", "/h/.config/kelto-dev",
       "/h/.local/state/kelto-dev"},
      {"packaged data root", {"HOME=/h", "KELTO_PACKAGED_DATA_ROOT=/p", "KELTO_HOME=/k"}, true,
       "/p/logs/desktop-launcher.log", "/p", "/p", "/h/.local/state/kelto"},
      {"application state set", {"HOME=/h", "KELTO_APP_STATE_DIR=/a"}, false,
       "/h/.local/state/kelto-dev/logs/desktop-launcher.log", "/h/.local/state/kelto-dev", "/h/.config/kelto-dev",
       std::nullopt},
      {"packaged application state set", {"HOME=/h", "KELTO_PACKAGED_APP_STATE_DIR=/a"}, true,
       "/h/.local/state/kelto/logs/desktop-launcher.log", "/h/.local/state/kelto", "/h/.config/kelto", std::nullopt},
      {"no home", {}, true, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  auto text = [](const std::optional<std::filesystem::path>& p) {
    return p ? std::optional<std::string>(p->string()) : std::nullopt;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = Environment::from_entries(c.env);
    EXPECT_EQ(text(process_entry::resolve_log_path(SharedEnvironment(env), !c.packaged)), c.log);
    EXPECT_EQ(text(desktop_folders::root(env, c.packaged, desktop_folders::Kind::state)), c.state);
    EXPECT_EQ(text(desktop_folders::root(env, c.packaged, desktop_folders::Kind::config)), c.config);
    if (desktop_folders::app_state_set(env, c.packaged)) {
      EXPECT_EQ(c.crash, std::nullopt);
    } else {
      EXPECT_EQ(text(desktop_folders::state_folder(env, c.packaged)), c.crash);
    }
  }
}

TEST(StartupDiagnostics, RecordsAreFixedFormLinesWithWhitelistedReasons) {
  EXPECT_EQ(startup_diagnostics::format_record(12, "unavailable", StartupStage::native_window, "failed",
                                               "native_window_failed", std::nullopt),
            R"({"version":1,"time":12,"attempt":"unavailable","stage":"native_window","status":"failed","reason_code":"native_window_failed"})"
            "\n");
  EXPECT_EQ(startup_diagnostics::format_record(1, "a", StartupStage::native_startup_receipt, "child_exited",
                                               "runtime_child_exited_before_backend_ready", -3),
            R"({"version":1,"time":1,"attempt":"a","stage":"native_startup_receipt","status":"child_exited","reason_code":"runtime_child_exited_before_backend_ready","exit_code":-3})"
            "\n");
  struct Case {
    StartupStage stage;
    const char* reason;
    const char* recorded;
  };
  const Case cases[] = {
      {StartupStage::native_setup, "native_window_failed", "native_window_failed"},
      {StartupStage::native_setup, "NATIVE_WINDOW_FAILED", "native_setup_failed"},
      {StartupStage::native_setup, "native_window_failed ", "native_setup_failed"},
      {StartupStage::native_source_admission, "/Users/a/secret path", "native_setup_failed"},
      {StartupStage::native_startup_receipt, "", "source_launch_status_unavailable"},
      {StartupStage::native_launch_owner, "x", "source_launch_owner_unavailable"},
      {StartupStage::native_packaged_runtime, "vault_bootstrap_store_locked", "vault_bootstrap_store_locked"},
  };
  for (const auto& c : cases) EXPECT_EQ(startup_diagnostics::safe_reason(c.stage, c.reason), c.recorded);
  for (const auto& [attempt, kept] :
       {std::pair<std::string, std::string>{"0123456789abcdefABCDEF0123456789", "0123456789abcdefABCDEF0123456789"},
        {std::string(31, 'a'), "unavailable"},
        {std::string(33, 'a'), "unavailable"},
        {"", "unavailable"},
        {std::string(31, 'a') + "g", "unavailable"}}) {
    EXPECT_EQ(startup_diagnostics::normalize_attempt(attempt), kept);
  }
}

class Diagnostics : public ::testing::Test {
 protected:
  Recorder recorder_{Recorder::Hooks{[this] { return now_; },
                                     [this](std::string_view line) { stderr_.emplace_back(line); }}};
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  std::vector<std::string> stderr_;
  testing::TempDir dir_;
  std::filesystem::path log_ = dir_ / "logs" / "desktop-launcher.log";
  std::string log() const { return testing::read_file(log_); }
};

TEST_F(Diagnostics, AFailureStopsLaterStartingAndReadyRecordsButNotOtherFailures) {
  recorder_.install(log_, kAttempt, &process_logs::append_desktop_startup_log);
  recorder_.install(dir_ / "other.log", "", &process_logs::append_desktop_startup_log);  // the first wins
  recorder_.starting(StartupStage::native_setup);
  EXPECT_EQ(recorder_.failure(StartupStage::native_setup, "boom"), "native_setup_failed");
  recorder_.starting(StartupStage::native_window);
  recorder_.ready();
  recorder_.failure(StartupStage::native_window, "native_window_failed");
  recorder_.child_exited(std::nullopt);
  std::string prefix = R"({"version":1,"time":1700000000,"attempt":")" + std::string(kAttempt) + R"(","stage":")";
  EXPECT_EQ(log(), prefix + R"(native_configuration","status":"starting","reason_code":"none"})" "\n" +
                       prefix + R"(native_configuration","status":"starting","reason_code":"none"})" "\n" +
                       prefix + R"(native_setup","status":"starting","reason_code":"none"})" "\n" +
                       prefix + R"(native_setup","status":"failed","reason_code":"native_setup_failed"})" "\n" +
                       prefix + R"(native_window","status":"failed","reason_code":"native_window_failed"})" "\n" +
                       prefix + R"(native_startup_receipt","status":"child_exited","reason_code":"runtime_child_exited_before_backend_ready"})" "\n");
  ASSERT_EQ(stderr_.size(), 2u);
  EXPECT_EQ(stderr_[0],
            "Desktop startup failed: stage=native_setup reason_code=native_setup_failed. Review "
            "desktop-launcher.log in this app's local logs, then repair this stage and reopen KELTO.\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "other.log"));
}

TEST_F(Diagnostics, WithoutALogTheFailureLineSaysSoAndAClockBeforeTheEpochWritesZero) {
  recorder_.failure(StartupStage::native_configuration, "x");  // not installed yet
  EXPECT_THAT(stderr_.back(), HasSubstr("Local startup log unavailable; keep this message"));
  now_ = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
  Recorder other{Recorder::Hooks{[this] { return now_; }, [](std::string_view) {}}};
  other.install(log_, "", &process_logs::append_desktop_startup_log);
  EXPECT_EQ(log(), R"({"version":1,"time":0,"attempt":"unavailable","stage":"native_configuration","status":"starting","reason_code":"none"})" "\n");
  Recorder no_path{Recorder::Hooks{{}, [&](std::string_view line) { stderr_.emplace_back(line); }}};
  no_path.install(std::nullopt, kAttempt, &process_logs::append_desktop_startup_log);
  EXPECT_EQ(no_path.installed()->write_with_exit(StartupStage::native_setup, "starting", "none", std::nullopt),
            std::unexpected(Reason("startup_log_not_found")));
  no_path.failure(StartupStage::native_setup, "x");
  EXPECT_THAT(stderr_.back(), HasSubstr("Local startup log unavailable"));
}

TEST_F(Diagnostics, AChildThatExitedIsRecordedEvenAfterAFailure) {
  recorder_.install(log_, kAttempt, &process_logs::append_desktop_startup_log);
  recorder_.failure(StartupStage::native_source_runtime, "runtime_backend_ready_timeout");
  recorder_.child_exited(3);
  auto text = log();
  EXPECT_THAT(text, HasSubstr(R"("status":"child_exited","reason_code":"runtime_child_exited_before_backend_ready","exit_code":3})"));
}

TEST(AttemptIdentifier, IsThirtyTwoHexDigitsOrEmptyWhenTheEntropySourceFails) {
  auto fixed = [](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 17);
    return true;
  };
  EXPECT_EQ(process_entry::attempt_identifier(fixed), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(process_entry::attempt_identifier([](std::span<std::uint8_t>) { return false; }), "");
}

TEST(StartupLogFile, CreatesPrivateFoldersAndOwnerOnlyFiles) {
  testing::TempDir dir;
  auto log = dir / "a" / "b" / "desktop-launcher.log";
  ASSERT_TRUE(process_logs::append_desktop_startup_log(log, "one\n"));
  ASSERT_TRUE(process_logs::append_desktop_startup_log(log, "two\n"));
  EXPECT_EQ(testing::read_file(log), "one\ntwo\n");
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
  for (const char* name : {"desktop-launcher.log", "desktop-launcher.log.lock", "desktop-launcher.log.previous"}) {
    EXPECT_EQ(mode_of(dir / "a" / "b" / name), 0600u) << name;
  }
  EXPECT_EQ(process_logs::append_desktop_startup_log("/", "x"),
            std::unexpected(Reason("startup_log_invalid_input")));
  EXPECT_EQ(process_logs::append_desktop_startup_log(dir / "bad\xff" / "log", "x"),
            std::unexpected(Reason("startup_log_invalid_input")));
}

TEST(StartupLogFile, RotatesBeforeAnAppendWouldPassTwoMebibytes) {
  testing::TempDir dir;
  auto log = dir / "desktop-launcher.log";
  write_bytes(log, kTwoMiB - 10, 'a');
  ASSERT_TRUE(process_logs::append_desktop_startup_log(log, "0123456789"));  // exactly 2 MiB: stays
  EXPECT_EQ(std::filesystem::file_size(log), kTwoMiB);
  ASSERT_TRUE(process_logs::append_desktop_startup_log(log, "next\n"));
  EXPECT_EQ(testing::read_file(log), "next\n");
  auto previous = testing::read_file(dir / "desktop-launcher.log.previous");
  EXPECT_EQ(previous.size(), kTwoMiB);
  EXPECT_TRUE(previous.ends_with("0123456789"));
  EXPECT_EQ(mode_of(log), 0600u);
}

TEST(StartupLogFile, CutsAnOversizedLogToItsLastTwoMebibytesAndWritesInChunks) {
  testing::TempDir dir;
  auto log = dir / "desktop-launcher.log";
  std::string big(kTwoMiB + 4096, 'x');
  big.replace(big.size() - 3, 3, "END");
  std::ofstream(log, std::ios::binary) << big;
  ASSERT_TRUE(process_logs::append_desktop_startup_log(log, "r\n"));
  auto previous = testing::read_file(dir / "desktop-launcher.log.previous");
  EXPECT_EQ(previous.size(), kTwoMiB);
  EXPECT_TRUE(previous.ends_with("END"));
  EXPECT_EQ(testing::read_file(log), "r\n");

  // 100 KiB with room for only part of it: the chunks that fit go first.
  std::filesystem::remove(dir / "desktop-launcher.log.previous");
  write_bytes(log, kTwoMiB - 40 * 1024, 'b');
  ASSERT_TRUE(process_logs::append_desktop_startup_log(log, std::string(100 * 1024, 'c')));
  EXPECT_EQ(std::filesystem::file_size(dir / "desktop-launcher.log.previous"), kTwoMiB - 8 * 1024);
  EXPECT_EQ(std::filesystem::file_size(log), 100u * 1024 - 32 * 1024);
}

TEST(StartupLogFile, AWriterFindingTheLockHeldByAnotherProcessWritesNothing) {
  testing::TempDir dir;
  auto log = dir / "desktop-launcher.log";
  ASSERT_TRUE(process_logs::append_desktop_startup_log(log, "first\n"));
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  auto lock_path = dir / "desktop-launcher.log.lock";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open(lock_path.c_str(), O_RDWR);
    char c = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(process_logs::append_desktop_startup_log(log, "lost\n"),
            std::unexpected(Reason("startup_log_busy")));
  (void)!::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(process_logs::append_desktop_startup_log(log, "second\n"));
  EXPECT_EQ(testing::read_file(log), "first\nsecond\n");
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST(StartupRecovery, ARetryNeedsThisSessionsRecordedFailure) {
  struct Case {
    std::optional<std::string> recorded;
    std::string expected;
    std::optional<std::string> record;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"s1", "s1", R"({"stage":"failed","session_id":"s1","reason_code":"x"})", std::nullopt},
      {std::nullopt, "s1", R"({"stage":"failed","session_id":"s1"})", "packaged_startup_retry_owner_changed"},
      {"", "", R"({"stage":"failed","session_id":""})", "packaged_startup_retry_owner_changed"},
      {"s1", "s2", R"({"stage":"failed","session_id":"s1"})", "packaged_startup_retry_owner_changed"},
      {"s1", "s1", std::nullopt, "packaged_startup_retry_unavailable"},
      {"s1", "s1", "not json", "packaged_startup_retry_unavailable"},
      {"s1", "s1", R"({"stage":"ready","session_id":"s1"})", "packaged_startup_retry_unavailable"},
      {"s1", "s1", R"({"stage":"failed","session_id":"s0"})", "packaged_startup_retry_unavailable"},
      {"s1", "s1", R"({"stage":"failed","session_id":1})", "packaged_startup_retry_unavailable"},
  };
  for (const auto& c : cases) {
    auto gate = startup_recovery::require_failed_attempt(c.recorded, c.expected, c.record);
    if (c.refusal) {
      EXPECT_EQ(gate, std::unexpected(Reason(*c.refusal))) << c.record.value_or("-");
    } else {
      EXPECT_TRUE(gate);
    }
  }
}

TEST(ShutdownDiagnostics, PassesTheEightCleanUpCodesOnly) {
  EXPECT_EQ(shutdown_diagnostics::runtime_cleanup_reason("runtime_tree_teardown_unconfirmed"),
            "runtime_tree_teardown_unconfirmed");
  EXPECT_EQ(shutdown_diagnostics::runtime_cleanup_reason("runtime_process_group_parent_collision"),
            "runtime_process_group_parent_collision");
  EXPECT_EQ(shutdown_diagnostics::runtime_cleanup_reason("pid 42 still alive"),
            "native_runtime_cleanup_unconfirmed");
  EXPECT_EQ(shutdown_diagnostics::runtime_cleanup_line("runtime_controller_poisoned"),
            "shutdown.native_runtime_cleanup_unconfirmed reason_code=runtime_controller_poisoned\n");
}

}  // namespace
}  // namespace kelto
