// Which shell kelto-desktop runs: the GTK window where a display is named
// and can be opened, the headless shell otherwise.

#include <gtest/gtest.h>
#include <signal.h>

#include "kelto_shell_gtk/gtk_shell.hpp"
#include "kelto_test_support/child.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "kelto_test_support/xvfb_display.hpp"

namespace kelto::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ShellSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "run");
    // A runtime folder others may enter is not used for the sockets.
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
  }
  std::unique_ptr<testing::Child> launch(const std::string& display) {
    // In a sanitizer build the leak checker cannot walk the web engine's
    // thread-local storage; without that scan it errs towards reporting.
    std::vector<std::string> env = {"HOME=" + (dir_ / "home").string(), "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                                    "PATH=/usr/bin:/bin", "DISPLAY=" + display, "NO_AT_BRIDGE=1",
                                    "GSETTINGS_BACKEND=memory", "LSAN_OPTIONS=use_tls=0"};
    return std::make_unique<testing::Child>(KELTO_DESKTOP_BINARY, std::vector<std::string>{}, env, dir_.path(),
                                            dir_.path());
  }
  // The set-up step has run (without a runtime its launch fails and is
  // recorded).
  bool set_up() const {
    return testing::read_file(dir_ / "home" / ".local" / "state" / "kelto" / "logs" / "desktop-launcher.log")
               .find(R"("stage":"native_packaged_runtime","status":"failed")") != std::string::npos;
  }
  static bool maps_gtk_module(pid_t pid) {
    return testing::read_file("/proc/" + std::to_string(pid) + "/maps").find("libkelto-shell-gtk.so") !=
           std::string::npos;
  }

  testing::TempDir dir_;
};

TEST_F(ShellSelection, ADisplayThatCannotBeOpenedLeavesTheDesktopHeadless) {
  if (!shell::gtk::compiled_in()) GTEST_SKIP() << "built without GTK 3 and WebKitGTK 4.1";
  // No server listens on this display number.
  auto child = launch(":65123");
  ASSERT_TRUE(testing::eventually([&] { return set_up(); })) << child->err();
  EXPECT_THAT(child->err(), HasSubstr("kelto-desktop: the display cannot be opened; running without a window"));
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), 0) << child->err();
}

TEST_F(ShellSelection, ADisplayGetsTheWindowAndATerminationSignalStillEndsWithZero) {
  if (!shell::gtk::compiled_in()) GTEST_SKIP() << "built without GTK 3 and WebKitGTK 4.1";
  auto server = testing::XvfbDisplay::server();
  if (!server) GTEST_SKIP() << "Xvfb is not installed";
  testing::XvfbDisplay display(*server);
  ASSERT_TRUE(display.started()) << display.error();
  auto child = launch(display.name());
  ASSERT_TRUE(testing::eventually([&] { return set_up(); }, std::chrono::seconds(60))) << child->err();
  EXPECT_TRUE(maps_gtk_module(child->pid()));
  EXPECT_THAT(child->err(), Not(HasSubstr("running without a window")));
  // The toolkit's own threads must not take the termination signals away
  // from the desktop's handler.
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(std::chrono::seconds(60)), 0) << child->err();
  EXPECT_THAT(testing::read_file(dir_ / "home" / ".local" / "state" / "kelto" / "desktop" / "window-placement.json"),
              HasSubstr("\"main\""));
}

}  // namespace
}  // namespace kelto::test
