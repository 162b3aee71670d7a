// Background mode and the login item, on real files.

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "harness.hpp"
#include "kelto_test_support/child.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "main/context/app_context.hpp"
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

// Runs `body` on a thread of its own that has given up the capabilities
// which let root write into any folder, so a read-only folder is read-only
// for it even when the tests run as root. Capabilities belong to a thread,
// and the raw system call changes only the calling one.
template <typename Body>
auto without_file_override(Body body) {
  std::optional<decltype(body())> out;
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) == 0) {
      data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
      (void)::syscall(SYS_capset, &header, data);
    }
    out = body();
  }).join();
  return *out;
}

class LoginItem : public ::testing::Test {
 protected:
  void SetUp() override {
    // Characters an Exec line must quote or escape, in the folder names.
    exe_ = dir_ / "opt" / "KELTO & \"Co\" $HOME `id` 100% \\ x" / "kelto-desktop";
    system_.config_home = dir_ / "config";
    system_.executable = exe_;
  }
  [[nodiscard]] LoginEntry entry() const { return *login_entry(system_); }
  [[nodiscard]] std::filesystem::path file() const { return entry().autostart; }
  [[nodiscard]] std::string text() const { return testing::read_file(file()); }
  void edit(std::string_view from, std::string_view to) const {
    auto t = text();
    auto at = t.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    t.replace(at, from.size(), to);
    write(file(), t);
  }

  testing::TempDir dir_;
  std::filesystem::path exe_;
  LoginSystem system_;
};

TEST_F(LoginItem, AnAutostartEntryIsWrittenReadBackAndRemoved) {
  EXPECT_EQ(file(), dir_ / "config" / "autostart" / (std::string(app_context::bundle_identifier()) + ".desktop"));
  EXPECT_EQ(reconcile_login_item(entry()), false);
  ASSERT_TRUE(set_login_item(entry(), true));
  auto written = text();
  for (const char* line : {"[Desktop Entry]\n", "Type=Application\n", "X-GNOME-Autostart-enabled=true\n",
                           "Hidden=false\n"}) {
    EXPECT_THAT(written, HasSubstr(line));
  }
  EXPECT_TRUE(written.starts_with("[Desktop Entry]\n"));
  EXPECT_THAT(written, HasSubstr("\" --kelto-login-launch\n"));
  auto owned = owned_entry(written);
  ASSERT_TRUE(owned) << owned.error();
  EXPECT_EQ(owned->executable, exe_.string());
  EXPECT_FALSE(owned->disabled);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(reconcile_login_item(entry()), true);
  // Only the entry is left in the folder: the temporary file was renamed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file().parent_path()),
                          std::filesystem::directory_iterator()),
            1);
  ASSERT_TRUE(set_login_item(entry(), false));
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_TRUE(set_login_item(entry(), false));
  EXPECT_EQ(reconcile_login_item(entry()), false);
}

TEST(LoginItemEntry, TheExecLineQuotesEveryPathAndRefusesWhatCannotStandInIt) {
  for (std::string path : {"/usr/bin/kelto-desktop", "/a b/c", "/x/$HOME/`id`/\"q\"/back\\slash/100%/%f",
                           "/t\tab/\xc3\xa9"}) {
    auto text = autostart_entry(path);
    ASSERT_TRUE(text) << path;
    auto owned = owned_entry(*text);
    ASSERT_TRUE(owned) << *text;
    EXPECT_EQ(owned->executable, path);
  }
  for (std::string path : {std::string(), std::string("relative/kelto"), std::string("/a\nb"),
                           std::string("/a\rb"), std::string("/\xff")}) {
    EXPECT_EQ(autostart_entry(path), std::unexpected(Reason("desktop_background_unavailable"))) << path;
  }
}

TEST_F(LoginItem, ThePersonsChoiceReadsAsDisabledAndAForeignEntryIsNeverTouched) {
  struct Case {
    const char* name;
    std::string_view from;
    std::string_view to;
    std::optional<bool> enabled;  // nothing: not this application's entry
  };
  const Case cases[] = {
      {"hidden by the person", "Hidden=false", "Hidden=true", false},
      {"turned off in the session", "X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false", false},
      {"without the two keys", "X-GNOME-Autostart-enabled=true\nHidden=false\n", "", true},
      {"comments and blank lines", "[Desktop Entry]\n",
       "# mine\n[Desktop Entry]\n\n", true},
      {"keys of an action group are its own", "Hidden=false\n",
       "Hidden=false\n[Desktop Action x]\nExec=/bin/sh\nHidden=maybe\n", true},
      {"an unreadable Hidden", "Hidden=false", "Hidden=yes", std::nullopt},
      {"a repeated key", "Hidden=false", "Hidden=false\nHidden=false", std::nullopt},
      {"another program", "\" --kelto-login-launch", "\"", std::nullopt},
      {"a field code", "--kelto-login-launch", "--kelto-login-launch %U", std::nullopt},
      {"quotes run together", "Exec=\"", "Exec=\"\"\"", std::nullopt},
      {"not an application", "Type=Application", "Type=Link", std::nullopt},
      {"a second main group", "Hidden=false\n", "Hidden=false\n[Desktop Entry]\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(set_login_item(entry(), true));
    edit(c.from, c.to);
    auto before = text();
    if (c.enabled) {
      EXPECT_EQ(reconcile_login_item(entry()), *c.enabled);
      EXPECT_EQ(text(), before);
      continue;
    }
    EXPECT_EQ(reconcile_login_item(entry()), std::unexpected(Reason("desktop_login_entry_not_owned")));
    for (bool enable : {true, false}) {
      EXPECT_EQ(set_login_item(entry(), enable), std::unexpected(Reason("desktop_login_entry_not_owned")));
    }
    EXPECT_EQ(text(), before);
    std::filesystem::remove(file());
  }
  // Turning it on from the desktop replaces the person's hidden entry.
  ASSERT_TRUE(set_login_item(entry(), true));
  edit("Hidden=false", "Hidden=true");
  ASSERT_TRUE(set_login_item(entry(), true));
  EXPECT_EQ(reconcile_login_item(entry()), true);

  std::filesystem::remove(file());
  write(dir_ / "theirs.desktop", "[Desktop Entry]\n");
  std::filesystem::create_symlink(dir_ / "theirs.desktop", file());
  EXPECT_EQ(set_login_item(entry(), false), std::unexpected(Reason("desktop_login_entry_not_owned")));
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
}

TEST_F(LoginItem, AMovedExecutableIsWrittenAnew) {
  ASSERT_TRUE(set_login_item(entry(), true));
  auto before = text();
  auto moved = system_;
  moved.executable = dir_ / "elsewhere" / "kelto-desktop";
  EXPECT_EQ(reconcile_login_item(*login_entry(moved)), true);
  EXPECT_EQ(owned_entry(text())->executable, (dir_ / "elsewhere" / "kelto-desktop").string());
  // The same path written differently is the same executable.
  moved.executable = dir_ / "elsewhere" / "." / "kelto-desktop";
  auto same = text();
  EXPECT_EQ(reconcile_login_item(*login_entry(moved)), true);
  EXPECT_EQ(text(), same);
  EXPECT_NE(same, before);
}

TEST_F(LoginItem, AReadOnlyAutostartFolderFailsAndLeavesTheEntryAsItWas) {
  ASSERT_TRUE(set_login_item(entry(), true));
  auto before = text();
  ::chmod(file().parent_path().c_str(), 0500);
  auto moved = system_;
  moved.executable = dir_ / "elsewhere" / "kelto-desktop";
  EXPECT_EQ(without_file_override([&] { return set_login_item(entry(), false); }),
            std::unexpected(Reason("desktop_background_unavailable")));
  EXPECT_EQ(without_file_override([&] { return reconcile_login_item(*login_entry(moved)); }),
            std::unexpected(Reason("desktop_background_unavailable")));
  ::chmod(file().parent_path().c_str(), 0700);
  EXPECT_EQ(text(), before);
  std::filesystem::remove(file());
  ::chmod(file().parent_path().c_str(), 0500);
  EXPECT_EQ(without_file_override([&] { return set_login_item(entry(), true); }),
            std::unexpected(Reason("desktop_background_unavailable")));
  ::chmod(file().parent_path().c_str(), 0700);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(LoginItem, SnapshotsSayWhyTheLoginItemCannotBeManaged) {
  auto s = snapshot(system_, false);
  EXPECT_EQ(json::write(s), R"({"launchAtLoginSupported":false,"launchAtLogin":false,"keepRunningOnClose":)" +
                                std::string(keep_running_on_close() ? "true" : "false") +
                                R"(,"reasonCode":"desktop_login_entry_source_mode"})");
  for (auto broken : {&LoginSystem::config_home, &LoginSystem::executable}) {
    auto without = system_;
    without.*broken = std::nullopt;
    EXPECT_EQ(snapshot(without, true).reason_code, "desktop_login_entry_unsupported");
  }
  auto fresh = snapshot(system_, true);
  EXPECT_TRUE(fresh.launch_at_login_supported);
  EXPECT_FALSE(fresh.launch_at_login);
  EXPECT_EQ(fresh.reason_code, std::nullopt);
  write(file(), "[Desktop Entry]\nType=Application\nExec=/usr/bin/other\n");
  auto foreign = snapshot(system_, true);
  EXPECT_TRUE(foreign.launch_at_login_supported);
  EXPECT_FALSE(foreign.launch_at_login);
  EXPECT_EQ(foreign.reason_code, "desktop_login_entry_not_owned");
}

TEST(BackgroundCommands, AreTheMainWindowsAndKeepAWrittenPreferenceWhenTheLoginItemFails) {
  Harness h;
  auto snapshot_answer = h.call("main", "desktop_background_preferences_command");
  EXPECT_THAT(snapshot_answer.body, HasSubstr(R"("launchAtLoginSupported":true,"launchAtLogin":false)"));
  // The login item lives in the configuration folder of the start's HOME;
  // an autostart "folder" that is a file cannot hold an entry that could be
  // this application's, and the failure comes after the preference was
  // written.
  auto autostart = h.home() / ".config" / "autostart";
  write(autostart, "not a folder");
  auto set = h.call("main", "desktop_set_background_preferences_command",
                    parse(R"({"patch":{"keepRunningOnClose":true,"launchAtLogin":true}})"));
  EXPECT_EQ(set.body, "\"desktop_login_entry_not_owned\"");
  EXPECT_TRUE(keep_running_on_close());
  std::filesystem::remove(autostart);
  auto on = h.call("main", "desktop_set_background_preferences_command",
                   parse(R"({"patch":{"launchAtLogin":true}})"));
  EXPECT_THAT(on.body, HasSubstr(R"("launchAtLoginSupported":true,"launchAtLogin":true)"));
  EXPECT_TRUE(std::filesystem::exists(autostart / (std::string(app_context::bundle_identifier()) + ".desktop")));
  EXPECT_THAT(h.call("main", "desktop_set_background_preferences_command",
                     parse(R"({"patch":{"launchAtLogin":false}})")).body,
              HasSubstr(R"("launchAtLogin":false)"));
  EXPECT_TRUE(std::filesystem::is_empty(autostart));
  auto unsupported = DesktopBackgroundState::load(std::nullopt, true, LoginSystem{}, {});
  EXPECT_EQ(native_desktop_background::set_preferences_command("main", *unsupported, {true, std::nullopt}),
            std::unexpected(Reason("desktop_login_entry_unsupported")));
  EXPECT_EQ(testing::read_file(h.config_dir() / "desktop" / "background.json"),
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
  ASSERT_TRUE(write_keep_running(h.config_dir() / "desktop" / "background.json", false));
}

}  // namespace
}  // namespace kelto::test
