// Background mode and the login item, with launchctl played by a script.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "harness.hpp"
#include "kelto_test_support/child.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "main/integration/desktop_background.hpp"
#include "main/integration/native_desktop_background.hpp"

namespace kelto::test {
namespace {

using namespace desktop_background;
using ::testing::HasSubstr;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

void write(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class LoginItem : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = dir_ / "Applications" / "KELTO & Co.app";
    std::filesystem::create_directories(app_ / "Contents" / "MacOS");
    system_.home = (dir_ / "home").string();
    system_.executable = app_ / "Contents" / "MacOS" / "kelto-desktop";
    system_.launchctl = dir_ / "launchctl";
    system_.uid = ::getuid();
    system_.env.set("PATH", "/usr/bin:/bin");
    script("echo \"$@\" >> " + (dir_ / "calls").string() + "\ncat " + (dir_ / "answer").string() +
           " 2>/dev/null\nexit $(cat " + (dir_ / "status").string() + " 2>/dev/null || echo 0)\n");
  }
  void script(const std::string& body) {
    write(system_.launchctl, "#!/bin/sh\n" + body);
    ::chmod(system_.launchctl.c_str(), 0700);
  }
  void answer(const std::string& text, int status = 0) {
    write(dir_ / "answer", text);
    write(dir_ / "status", std::to_string(status));
  }
  std::string calls() const { return testing::read_file(dir_ / "calls"); }
  std::filesystem::path agent() const { return launch_agent_path(*system_.home); }
  std::string disabled_answer(std::string_view status) const {
    return "disabled services = {\n\t\"com.other\" => disabled\n\t\"" + label() + "\" => " +
           std::string(status) + ";\n}\n";
  }

  testing::TempDir dir_;
  std::filesystem::path app_;
  LoginSystem system_;
};

TEST(BackgroundPreference, ReadsOnlyAVersionOneRecordWithExactlyItsKeys) {
  testing::TempDir dir;
  auto path = preferences_path(dir.path());
  struct Case {
    std::string text;
    bool value;
  };
  const Case cases[] = {
      {R"({"version":1,"keepRunningOnClose":true})", true},
      {R"({"version":2,"keepRunningOnClose":true})", false},
      {R"({"version":1,"keepRunningOnClose":true,"x":1})", false},
      {R"({"version":1,"keepRunningOnClose":true,"keepRunningOnClose":true})", false},
      {R"({"version":1,"keepRunningOnClose":"yes"})", false},
      {R"({"version":1,"keepRunningOnClose":true})" + std::string(16385, ' '), false},
  };
  for (const auto& c : cases) {
    write(path, c.text);
    EXPECT_EQ(read_keep_running(path), c.value) << c.text.substr(0, 60);
    EXPECT_EQ(keep_running_on_close(), c.value);
  }
  std::filesystem::remove(path);
  EXPECT_FALSE(read_keep_running(path));
}

TEST(BackgroundPreference, IsWrittenPrivatelyAndTheFlagFollowsOnlySuccess) {
  testing::TempDir dir;
  auto path = preferences_path(dir / "root");
  ASSERT_TRUE(write_keep_running(path, true));
  EXPECT_EQ(testing::read_file(path), "{\n  \"version\": 1,\n  \"keepRunningOnClose\": true\n}\n");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir / "root" / "desktop"), 0700u);
  EXPECT_TRUE(keep_running_on_close());
  write(dir / "file", "x");
  EXPECT_EQ(write_keep_running(dir / "file" / "desktop" / "background.json", false),
            std::unexpected(Reason("desktop_background_unavailable")));
  EXPECT_TRUE(keep_running_on_close());
  ASSERT_TRUE(write_keep_running(path, false));
  EXPECT_FALSE(keep_running_on_close());
}

TEST_F(LoginItem, ThePropertyListIsThisApplicationsAndReadsBack) {
  auto plist = launch_agent_plist(app_);
  ASSERT_TRUE(plist);
  EXPECT_THAT(*plist, HasSubstr("<key>Label</key>\n  <string>" + label() + "</string>\n"));
  EXPECT_THAT(*plist, HasSubstr("    <string>" + (dir_ / "Applications").string() + "/KELTO &amp; Co.app</string>\n"
                                "    <string>--args</string>\n    <string>--kelto-login-launch</string>\n"));
  EXPECT_TRUE(plist->starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC "
                                 "\"-//Apple//DTD PLIST 1.0//EN\""));
  EXPECT_TRUE(plist->ends_with("</dict>\n</plist>\n"));
  EXPECT_EQ(launch_agent_bundle(*plist), app_.string());
  EXPECT_EQ(launch_agent_disabled(*plist), false);
  for (const char* bad : {"", "/Applications/KELTO", "/Applications/KE\nLTO.app"}) {
    EXPECT_FALSE(launch_agent_plist(bad)) << bad;
  }
  auto foreign = *plist;
  foreign.replace(foreign.find(label()), label().size(), "com.other.login");
  EXPECT_EQ(launch_agent_bundle(foreign), std::nullopt);
}

TEST(LoginItemParsing, TheDisabledKeyIsReadLooselyButOnlyOnce) {
  struct Case {
    const char* text;
    std::optional<bool> value;  // nothing: not owned
  };
  const Case cases[] = {
      {"<dict></dict>", false},
      {"<key>Disabled</key>\n    <true />", true},
      {"<key>Disabled</key><false/>", false},
      {"<key>Disabled</key> <true\n/>", true},
      {"<key>Disabled</key><true/><key>Disabled</key><true/>", std::nullopt},
      {"<key>Disabled</key><string>no</string>", std::nullopt},
      {"<key>Disabled</key>   ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = launch_agent_disabled(c.text);
    if (c.value) {
      EXPECT_EQ(value, *c.value) << c.text;
    } else {
      EXPECT_EQ(value, std::unexpected(Reason("desktop_login_entry_not_owned"))) << c.text;
    }
  }
}

TEST(LoginItemParsing, PrintDisabledAnswersAreCheckedLineByLine) {
  const std::string me = "com.kelto.desktop.login";
  struct Case {
    std::string text;
    std::optional<std::optional<bool>> status;  // outer nothing: unusable
  };
  const Case cases[] = {
      {"disabled services = {\n}\n", std::optional<bool>()},
      {"  disabled services = {\n\t\"" + me + "\" => enabled;\n}  \n", std::optional<bool>(false)},
      {"disabled services = {\r\n\t\"" + me + "\" => true,\r\n\t\"x\" => false\r\n}", std::optional<bool>(true)},
      {"disabled services = {\n\t\"" + me + "\" => disabled\n}", std::optional<bool>(true)},
      {"disabled services = {\n\t\"" + me + "\" enabled\n}", std::nullopt},
      {"disabled services = {\n\tcom.x => enabled\n}", std::nullopt},
      {"disabled services = {\n\t\"x\" => maybe\n}", std::nullopt},
      {"disabled services = {\n\t\"" + me + "\" => true\n\t\"" + me + "\" => true\n}", std::nullopt},
      {"enabled services = {\n}", std::nullopt},
      {"disabled services = {\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_print_disabled(c.text, me);
    if (c.status) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, *c.status) << c.text;
    } else {
      EXPECT_FALSE(parsed) << c.text;
    }
  }
}

TEST_F(LoginItem, LaunchctlRunsBoundedInTimeAndOutput) {
  answer("hello\n");
  EXPECT_EQ(run_launchctl(system_, {"print-disabled", "gui/1"}), "hello\n");
  EXPECT_EQ(calls(), "print-disabled gui/1\n");
  answer("x", 3);
  EXPECT_FALSE(run_launchctl(system_, {}));
  answer(std::string(65537, 'o'));
  EXPECT_FALSE(run_launchctl(system_, {}));
  answer(std::string(65536, 'o'));
  EXPECT_TRUE(run_launchctl(system_, {}));
  script("sleep 30\n");
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_launchctl(system_, {}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  system_.launchctl = dir_ / "missing";
  EXPECT_FALSE(run_launchctl(system_, {}));
}

TEST_F(LoginItem, TurningItOnWritesAndEnablesTheAgentAndReconcilingReadsItsState) {
  auto entry = login_entry(system_);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->app_bundle, app_);
  ASSERT_TRUE(set_launch_agent(system_, entry->launch_agent, entry->app_bundle, true));
  EXPECT_EQ(calls(), "enable gui/" + std::to_string(::getuid()) + "/" + label() + "\n");
  EXPECT_EQ(mode_of(agent()), 0600u);
  answer(disabled_answer("enabled"));
  EXPECT_EQ(reconcile_launch_agent(system_, agent(), app_), true);
  answer(disabled_answer("disabled"));
  EXPECT_EQ(reconcile_launch_agent(system_, agent(), app_), false);
  // Without a line for the label the file's own Disabled value decides.
  auto text = testing::read_file(agent());
  text.insert(text.find("</dict>"), "  <key>Disabled</key>\n  <true/>\n");
  write(agent(), text);
  answer("disabled services = {\n}\n");
  EXPECT_EQ(reconcile_launch_agent(system_, agent(), app_), false);
  answer(disabled_answer("enabled"));
  EXPECT_EQ(reconcile_launch_agent(system_, agent(), app_), true);
  ASSERT_TRUE(set_launch_agent(system_, agent(), app_, false));
  EXPECT_FALSE(std::filesystem::exists(agent()));
  EXPECT_TRUE(set_launch_agent(system_, agent(), app_, false));
  EXPECT_EQ(reconcile_launch_agent(system_, agent(), app_), false);
}

TEST_F(LoginItem, AMovedApplicationIsWrittenAnewAndAnEscapedPathIsNotRewrittenAgain) {
  ASSERT_TRUE(set_launch_agent(system_, agent(), app_, true));
  answer(disabled_answer("enabled"));
  auto before = std::filesystem::last_write_time(agent());
  EXPECT_EQ(reconcile_launch_agent(system_, agent(), app_), true);
  EXPECT_EQ(std::filesystem::last_write_time(agent()), before);
  auto moved = dir_ / "Elsewhere" / "KELTO.app";
  EXPECT_EQ(reconcile_launch_agent(system_, agent(), moved), true);
  EXPECT_EQ(launch_agent_bundle(testing::read_file(agent())), moved.string());
}

TEST_F(LoginItem, AFileThisApplicationDidNotWriteIsNeverTouched) {
  write(dir_ / "other.plist", "<plist/>");
  std::filesystem::create_directories(agent().parent_path());
  std::filesystem::create_symlink(dir_ / "other.plist", agent());
  for (bool enable : {true, false}) {
    EXPECT_EQ(set_launch_agent(system_, agent(), app_, enable),
              std::unexpected(Reason("desktop_login_entry_not_owned")));
  }
  EXPECT_TRUE(std::filesystem::is_symlink(agent()));
  std::filesystem::remove(agent());
  auto plist = *launch_agent_plist(app_);
  plist.replace(plist.find(label()), label().size(), "com.someone.else");
  write(agent(), plist);
  EXPECT_EQ(set_launch_agent(system_, agent(), app_, false), std::unexpected(Reason("desktop_login_entry_not_owned")));
  EXPECT_EQ(reconcile_launch_agent(system_, agent(), app_), std::unexpected(Reason("desktop_login_entry_not_owned")));
  EXPECT_EQ(testing::read_file(agent()), plist);
  EXPECT_TRUE(calls().empty());
}

TEST_F(LoginItem, SnapshotsSayWhyTheLoginItemCannotBeManaged) {
  auto s = snapshot(system_, false);
  EXPECT_EQ(json::write(s), R"({"launchAtLoginSupported":false,"launchAtLogin":false,"keepRunningOnClose":)" +
                                std::string(keep_running_on_close() ? "true" : "false") +
                                R"(,"reasonCode":"desktop_login_entry_source_mode"})");
  auto outside = system_;
  outside.executable = dir_ / "bin" / "kelto-desktop";
  EXPECT_EQ(snapshot(outside, true).reason_code, "desktop_login_entry_unsupported");
  answer("garbage");
  auto broken = snapshot(system_, true);
  EXPECT_TRUE(broken.launch_at_login_supported);
  EXPECT_EQ(broken.reason_code, std::nullopt);  // no agent yet: nothing to ask launchctl
  ASSERT_TRUE(set_launch_agent(system_, agent(), app_, true));
  broken = snapshot(system_, true);
  EXPECT_FALSE(broken.launch_at_login);
  EXPECT_EQ(broken.reason_code, "desktop_background_unavailable");
}

TEST(BackgroundCommands, AreTheMainWindowsAndKeepAWrittenPreferenceWhenTheLoginItemFails) {
  Harness h;
  auto snapshot_answer = h.call("main", "desktop_background_preferences_command");
  EXPECT_THAT(snapshot_answer.body, HasSubstr(R"("reasonCode":"desktop_login_entry_unsupported")"));
  auto set = h.call("main", "desktop_set_background_preferences_command",
                    parse(R"({"patch":{"keepRunningOnClose":true,"launchAtLogin":true}})"));
  EXPECT_EQ(set.body, "\"desktop_login_entry_unsupported\"");
  EXPECT_TRUE(keep_running_on_close());
  EXPECT_EQ(testing::read_file(h.home() / ".kelto" / "desktop" / "background.json"),
            "{\n  \"version\": 1,\n  \"keepRunningOnClose\": true\n}\n");
  auto same = h.call("main", "desktop_set_background_preferences_command", parse(R"({"patch":{}})"));
  EXPECT_THAT(same.body, HasSubstr(R"("keepRunningOnClose":true)"));
  EXPECT_THAT(h.call("main", "desktop_set_background_preferences_command", parse(R"({"patch":{"x":true}})")).body,
              HasSubstr("invalid args `patch`"));
  EXPECT_THAT(h.call("main", "desktop_set_background_preferences_command",
                     parse(R"({"patch":{"launchAtLogin":"yes"}})")).body,
              HasSubstr("invalid args `patch`"));
  auto state = h.shell().states().get<DesktopBackgroundState>();
  EXPECT_EQ(native_desktop_background::preferences_command("chat-1", *state),
            std::unexpected(Reason("desktop_background_unauthorized_window")));
  auto rootless = DesktopBackgroundState::load(std::nullopt, true, LoginSystem{}, {});
  EXPECT_EQ(native_desktop_background::set_preferences_command("main", *rootless, {std::nullopt, false}),
            std::unexpected(Reason("desktop_background_unavailable")));
  EXPECT_TRUE(keep_running_on_close());
  ASSERT_TRUE(write_keep_running(h.home() / ".kelto" / "desktop" / "background.json", false));
}

}  // namespace
}  // namespace kelto::test
