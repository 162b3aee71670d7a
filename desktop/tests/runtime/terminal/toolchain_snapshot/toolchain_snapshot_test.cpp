#include "runtime/terminal/toolchain_snapshot/toolchain_snapshot.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "kelto_core/record.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "runtime/channel/bridge/session_services.hpp"

namespace kelto::toolchain_snapshot {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// ---------------------------------------------------------------- the filters

TEST(ToolchainFilters, SecretNamesAndCredentialValues) {
  struct Case {
    std::string_view text;
    bool secret_name;
    bool credential;
  };
  const Case cases[] = {
      {"JAVA_HOME", false, false},
      {"my_token", true, false},
      {"github_auth", true, false},
      {"AUTHOR", false, false},
      {"X_AUTHORIZATION_HEADER", true, false},
      {"/opt/sdk/bin", false, false},
      {"ghp_abcdef", false, true},
      {"xoxb-1-2", false, true},
      {"value\nsecond line", false, true},
      {"a\xc2\x85" "b", false, true},  // U+0085, a C1 control
      {"-----BEGIN PRIVATE KEY-----", false, true},
      {"url?Token=abc", true, true},
      {"https://me:pw@example.test/", false, true},
      {"https://example.test/", false, false},
      {"\xff\xfe", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secret_name(c.text), c.secret_name) << c.text;
    EXPECT_EQ(credential_value(c.text), c.credential) << c.text;
  }
}

TEST(ToolchainFilters, IncludeNamesAreRefusedWhole) {
  std::vector<std::string> too_many;
  for (int i = 0; i < 33; ++i) too_many.push_back("NAME_" + std::to_string(i));
  std::vector<std::string> enough(too_many.begin(), too_many.end() - 1);
  EXPECT_TRUE(validate_include_names(enough));
  EXPECT_TRUE(validate_include_names({"GIT_AUTHOR_NAME", "_X", "KELTO"}));
  const std::vector<std::vector<std::string>> refused = {
      too_many, {"1JAVA"}, {"MY_TOKEN"}, {"java_home", "JAVA_HOME"}, {"path"}, {"LD_PRELOAD"},
      {"GIT_DIR"}, {"KELTO_X"}, {""}, {"A-B"}, {std::string(129, 'A')}};
  for (const auto& names : refused) {
    EXPECT_EQ(validate_include_names(names).error(), kRequestInvalid) << names.front();
  }
}

TEST(ToolchainFilters, FoldersFollowTheUserEnvironmentRules) {
  for (std::string_view good : {"/", "/usr/bin/", "/opt/a b"}) EXPECT_TRUE(wire_folder(good)) << good;
  for (std::string_view bad : {"", "bin", " /usr", "/usr ", "//srv", "/a:b", "/a;b", "/a/../b", "/a/./b",
                               "/a\x01", "/a\xe2\x80\xae"}) {
    EXPECT_FALSE(wire_folder(bad)) << bad;
  }
}

// ---------------------------------------------------------------- parsing what the shell printed

TEST(ToolchainParsing, EnvironmentRecords) {
  auto parsed = parse_environment("A=1\0\0B=x=y\0=empty name\0"s);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at("A").reveal(), "1");
  EXPECT_EQ(parsed->at("B").reveal(), "x=y");
  EXPECT_EQ(parsed->at("").reveal(), "empty name");

  const std::string refused[] = {"NOEQUALS\0"s, "A=1\0A=2\0"s, "A=\xff\0"s, std::string(129, 'N') + "=v"};
  for (const auto& bytes : refused) EXPECT_EQ(parse_environment(bytes).error(), kCaptureInvalid);
  EXPECT_EQ(parse_environment(std::string(kMaxOutputBytes + 1, 'a')).error(), kCaptureTooLarge);
}

TEST(ToolchainParsing, OnlyTheNoncedMarkersCount) {
  const std::string nonce(32, 'a');
  const std::string begin = "\x1eKELTO_TOOLCHAIN_" + nonce + "\x1f";
  const std::string end = "\x1eKELTO_TOOLCHAIN_END_" + nonce + "\x1f";
  const std::string forged = "\x1eKELTO_TOOLCHAIN_" + std::string(32, 'b') + "\x1f" "FAKE=1";
  const std::string output = "motd" + forged + begin + "A=1" + end + "bye" + end;
  auto found = between_markers(output, nonce);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "A=1");
  EXPECT_EQ(between_markers("A=1" + end, nonce).error(), kCaptureInvalid);
  EXPECT_EQ(between_markers(end + begin + "A=1", nonce).error(), kCaptureInvalid);
  EXPECT_EQ(capture_script(nonce), "printf '\\036KELTO_TOOLCHAIN_" + nonce + "\\037'; /usr/bin/env -0; printf '\\036KELTO_TOOLCHAIN_END_" + nonce + "\\037'");
}

// ---------------------------------------------------------------- the snapshot

CapturedEnvironment captured(std::initializer_list<std::pair<std::string, std::string>> entries) {
  CapturedEnvironment out;
  for (const auto& [name, value] : entries) out.emplace(name, SecretString(value));
  return out;
}

TEST(ToolchainSnapshotBuild, PathFoldersAndVariablesAreFiltered) {
  testing::TempDir root;
  for (auto dir : {"a", "b", "private/tools"}) fs::create_directories(root / dir);
  fs::create_directory_symlink(root / "a", root / "link_to_a");
  const std::string path = "bin: " + (root / "a").string() + ":" + (root / "a").string() + ":" + (root / "b").string() + ":" +
                           (root / "missing").string() + ":" + (root / "private/tools").string() + ":" +
                           (root / "link_to_a").string() + "::/usr/bin";
  auto snapshot = snapshot_from(captured({{"PATH", path},
                                          {"JAVA_HOME", "/opt/java"},
                                          {"GOPATH", "x?token=1"},
                                          {"CARGO_HOME", "line\nbreak"},
                                          {"NVM_DIR", std::string(4097, 'n')},
                                          {"EXTRA", "kept"},
                                          {"OTHER", "dropped"}}),
                                {"EXTRA", "ABSENT"}, {root / "private"});
  ASSERT_TRUE(snapshot);
  const std::vector<std::string> expected = {fs::canonical(root / "a").string(), fs::canonical(root / "b").string(),
                                             fs::canonical("/usr/bin").string()};
  EXPECT_EQ(snapshot->path_entries, expected);
  EXPECT_EQ(snapshot->variables, (std::map<std::string, std::string>{{"EXTRA", "kept"}, {"JAVA_HOME", "/opt/java"}}));
}

TEST(ToolchainSnapshotBuild, LimitsAndGenerations) {
  testing::TempDir root;
  std::string path;
  for (int i = 0; i < 70; ++i) {
    fs::create_directory(root / std::to_string(i));
    path += (root / std::to_string(i)).string() + ":";
  }
  auto first = snapshot_from(captured({{"PATH", path}}), {}, {});
  auto second = snapshot_from(captured({}), {}, {});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->path_entries.size(), kMaxPathEntries);
  EXPECT_EQ(first->path_entries.back(), fs::canonical(root / "63").string());
  EXPECT_EQ(second->generation, first->generation + 1);

  std::vector<std::string> names;
  CapturedEnvironment big;
  for (int i = 0; i < 32; ++i) {
    names.push_back("N" + std::to_string(i));
    big.emplace(names.back(), SecretString(std::string(kMaxValueBytes, 'v')));
  }
  EXPECT_EQ(snapshot_from(std::move(big), names, {}).error(), kCaptureTooLarge);
}

// ---------------------------------------------------------------- a real login shell

class LoginShellCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(data_);
    fs::create_directories(home_ / "tools/bin");
    fs::create_directories(data_ / "bin");
    services_.environment.set("HOME", home_.string());
    services_.environment.set("KELTO_DATA_ROOT", data_.string());
    services_.account_lookup = [this](uid_t uid) -> std::optional<AccountEntry> {
      return AccountEntry{.uid = uid, .name = "tester", .home = home_.string(), .shell = shell_};
    };
    services_.helper = []() -> Result<fs::path> { return fs::path(KELTO_TERMINAL_HELPER); };
  }

  void profile(const std::string& text) { std::ofstream(home_ / ".bash_profile") << text; }

  [[nodiscard]] bool temp_root_empty() const {
    const auto sessions = data_ / "tmp/terminal-sessions";
    return !fs::exists(sessions) || fs::is_empty(sessions);
  }

  testing::TempDir root_;
  fs::path home_ = root_ / "home";
  fs::path data_ = root_ / "data";
  std::string shell_ = "/bin/bash";
  CaptureServices services_;
};

TEST_F(LoginShellCapture, KeepsToolchainSettingsAndDropsSecrets) {
  profile("echo 'welcome text' \n"
          "export PATH=\"$HOME/tools/bin:" + data_.string() + "/bin:relative:$PATH\"\n"
          "export JAVA_HOME=/opt/jdk GOPATH=\"$HOME/go\" MY_API_TOKEN=abc123 AWS_SECRET_ACCESS_KEY=zzz\n"
          "export CARGO_HOME='ghp_0123456789' EXTRA_TOOL=/opt/extra\n"
          "printf '\\036KELTO_TOOLCHAIN_forged\\037FORGED=1\\0'\n");
  auto snapshot = capture_toolchain({"EXTRA_TOOL"}, services_);
  ASSERT_TRUE(snapshot) << snapshot.error();
  ASSERT_FALSE(snapshot->path_entries.empty());
  EXPECT_EQ(snapshot->path_entries.front(), fs::canonical(home_ / "tools/bin").string());
  for (const auto& entry : snapshot->path_entries) EXPECT_FALSE(entry.starts_with(data_.string())) << entry;
  EXPECT_EQ(snapshot->variables, (std::map<std::string, std::string>{
                                     {"EXTRA_TOOL", "/opt/extra"},
                                     {"GOPATH", fs::canonical(home_).string() + "/go"},
                                     {"JAVA_HOME", "/opt/jdk"}}));
  EXPECT_GE(snapshot->generation, 1u);
  EXPECT_TRUE(temp_root_empty());
}

TEST_F(LoginShellCapture, FailuresOfTheShellAndItsStartUpFiles) {
  struct Case {
    std::string profile;
    std::string_view code;
  };
  const Case cases[] = {
      {"exit 1\n", kCaptureFailed},
      {"printf() { :; }\n", kCaptureInvalid},
      {"exec >/dev/null\n", kCaptureInvalid},
      {"sleep 600\n", kCaptureTimeout},
  };
  services_.time_limit = std::chrono::milliseconds(1'500);
  for (const auto& c : cases) {
    profile(c.profile);
    const auto started = std::chrono::steady_clock::now();
    auto snapshot = capture_toolchain({}, services_);
    ASSERT_FALSE(snapshot) << c.profile;
    EXPECT_EQ(snapshot.error(), c.code) << c.profile;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.profile;
    EXPECT_TRUE(temp_root_empty()) << c.profile;
  }
}

TEST_F(LoginShellCapture, ABackgroundProcessLeftByTheStartUpFileIsKilled) {
  const auto marker = root_ / "survivor";
  profile("(trap '' TERM HUP; sleep 5; touch " + marker.string() + ") &\n");
  auto snapshot = capture_toolchain({}, services_);
  ASSERT_TRUE(snapshot) << snapshot.error();
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(LoginShellCapture, AccountProblems) {
  struct Case {
    std::function<void(std::optional<AccountEntry>&)> change;
    std::string_view code;
  };
  const Case cases[] = {
      {[](auto& e) { e.reset(); }, kAccountUnavailable},
      {[](auto& e) { e->uid += 1; }, kAccountUnavailable},
      {[](auto& e) { e->home = "relative/home"; }, kAccountUnavailable},
      {[this](auto& e) { e->home = (root_ / "nowhere").string(); }, kAccountUnavailable},
      {[](auto& e) { e->name = "bad\nname"; }, kAccountUnavailable},
      {[](auto& e) { e->shell.reset(); }, kAccountUnavailable},
      {[](auto& e) { e->shell = "/usr/bin/python3"; }, kShellUnsupported},
  };
  for (const auto& c : cases) {
    services_.account_lookup = [&, this](uid_t uid) {
      std::optional<AccountEntry> entry = AccountEntry{.uid = uid, .name = "tester", .home = home_.string(),
                                                       .shell = "/bin/bash"};
      c.change(entry);
      return entry;
    };
    EXPECT_EQ(toolchain_capability(services_), c.code);
    EXPECT_EQ(capture_toolchain({}, services_).error(), c.code);
  }
}

TEST_F(LoginShellCapture, CapabilityStartsNothingAndLeavesNothing) {
  const auto marker = root_ / "ran";
  profile("touch " + marker.string() + "\n");
  EXPECT_EQ(toolchain_capability(services_), kAvailable);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(temp_root_empty());
  services_.helper = []() -> Result<fs::path> { return fail("terminal_permission_host_unavailable"); };
  EXPECT_EQ(toolchain_capability(services_), kBoundaryUnavailable);
  services_.runner.bwrap = root_ / "no-bwrap";
  EXPECT_EQ(toolchain_capability(services_), kBoundaryUnavailable);
}

// Private folders are never made inside a folder others can change.
TEST_F(LoginShellCapture, RefusesASharedFolderForItsPrivateFolder) {
  const auto sessions = data_ / "tmp/terminal-sessions";
  fs::create_directories(sessions);
  fs::permissions(sessions, fs::perms::all);
  EXPECT_EQ(toolchain_capability(services_), kBoundaryUnavailable);
  fs::remove(sessions);
  fs::create_directory_symlink(root_.path(), sessions);
  EXPECT_EQ(toolchain_capability(services_), kBoundaryUnavailable);
  fs::remove(sessions);
  EXPECT_EQ(toolchain_capability(services_), kAvailable);
}

// A request with bad names is refused before any shell runs.
TEST_F(LoginShellCapture, BadNamesStartNothing) {
  const auto marker = root_ / "ran";
  profile("touch " + marker.string() + "\n");
  EXPECT_EQ(capture_toolchain({"MY_TOKEN"}, services_).error(), kRequestInvalid);
  EXPECT_FALSE(fs::exists(marker));
}

// The port the channel's dispatcher calls, served by the capture.
class CapturingTerminals final : public runtime_control::TerminalProcessManager {
 public:
  explicit CapturingTerminals(CaptureServices services) : services_(std::move(services)) {}
  runtime_control::CommandPolicyRetirement retire_command_policy() override { return {}; }
  Status cancel_all(std::uint32_t) override { return ok(); }
  std::string toolchain_capability() override { return toolchain_snapshot::toolchain_capability(services_); }
  runtime_control::ToolchainCapture capture_toolchain(const std::vector<std::string>& names) override {
    return toolchain_snapshot::capture_toolchain(names, services_);
  }

 private:
  CaptureServices services_;
};

TEST_F(LoginShellCapture, AnswersThroughTheTerminalPort) {
  profile("export JAVA_HOME=/opt/jdk\n");
  CapturingTerminals terminals(services_);
  runtime_control::TerminalProcessManager& port = terminals;
  EXPECT_EQ(port.toolchain_capability(), kAvailable);
  auto capture = port.capture_toolchain({});
  ASSERT_TRUE(capture) << capture.error();
  EXPECT_EQ(capture->variables.at("JAVA_HOME"), "/opt/jdk");
  const auto written = json::write(*capture);
  EXPECT_TRUE(written.starts_with("{\"generation\":")) << written;
}

}  // namespace
}  // namespace kelto::toolchain_snapshot
