// The GTK shell on a real (virtual) display: a window opens, its page loads
// from the asset scheme and talks to the application through the real
// bridge, a screenshot shows the page, a second launch is handed to the
// first, the file choosers answer blocking callers, and closing the window
// goes through the termination question.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "kelto_core/env.hpp"
#include "kelto_core/json.hpp"
#include "kelto_shell_gtk/gtk_shell.hpp"
#include "kelto_test_support/child.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "kelto_test_support/xvfb_display.hpp"

namespace kelto {
namespace {

#ifdef KELTO_SMOKE_HOST
constexpr const char* kHost = KELTO_SMOKE_HOST;
#else
constexpr const char* kHost = nullptr;
#endif

std::vector<std::string> lines_with(const std::string& out, std::string_view prefix) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + start, end - start);
    if (line.starts_with(prefix)) found.emplace_back(line.substr(prefix.size()));
    start = end + 1;
  }
  return found;
}

bool has_line(const std::string& out, std::string_view line) {
  return !lines_with(out, std::string("kelto-smoke: ") + std::string(line)).empty();
}

// WebKit runs web content in a bubblewrap sandbox. Some containers cannot
// create the namespaces it needs; there, and only in this test, the host
// runs the web content without it.
bool web_sandbox_available(const testing::TempDir& dir) {
  const std::filesystem::path bwrap = "/usr/bin/bwrap";
  if (!std::filesystem::exists(bwrap)) return false;
  testing::Child probe(bwrap, {"--unshare-pid", "--unshare-ipc", "--unshare-uts", "--ro-bind", "/", "/", "/bin/true"},
                       {"PATH=/usr/bin:/bin"}, dir.path());
  return probe.wait(std::chrono::seconds(30)) == 0;
}

// The host's whole environment: the display, private folders, and the
// sanitizer settings of this run.
std::vector<std::string> host_environment(const std::string& display, const testing::TempDir& dir) {
  auto here = Environment::from_process();
  std::vector<std::string> env = {
      "DISPLAY=" + display,
      "GDK_BACKEND=x11",
      "HOME=" + (dir / "home").string(),
      "XDG_RUNTIME_DIR=" + (dir / "run").string(),
      "XDG_DATA_HOME=" + (dir / "data").string(),
      "XDG_CACHE_HOME=" + (dir / "cache").string(),
      "XDG_CONFIG_HOME=" + (dir / "config").string(),
      "NO_AT_BRIDGE=1",
      "GSETTINGS_BACKEND=memory",
      "LANG=C.UTF-8",
  };
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (auto value = here.get(name)) env.push_back(std::string(name) + "=" + std::string(*value));
  }
  if (!web_sandbox_available(dir)) env.emplace_back("KELTO_SMOKE_WEB_SANDBOX=0");
  // In a sanitizer build the leak checker cannot walk the web engine's
  // thread-local storage (its tracer crashes there); without that scan it
  // errs towards reporting, never towards hiding.
  std::string lsan = "use_tls=0";
  if (auto value = here.get("LSAN_OPTIONS")) lsan = std::string(*value) + ":" + lsan;
  env.push_back("LSAN_OPTIONS=" + lsan);
  return env;
}

TEST(GtkShellSmoke, WindowPageBridgeDialogsAndCloseOnAVirtualDisplay) {
  if (!shell::gtk::compiled_in() || kHost == nullptr) {
    GTEST_SKIP() << "built without GTK 3 and WebKitGTK 4.1";
  }
  auto server = testing::XvfbDisplay::server();
  if (!server) GTEST_SKIP() << "Xvfb is not installed";
  testing::XvfbDisplay display(*server);
  ASSERT_TRUE(display.started()) << display.error();

  testing::TempDir dir;
  for (const char* sub : {"home", "run", "data", "cache", "config", "out", "capture1", "capture2"}) {
    std::filesystem::create_directories(dir / sub);
  }
  // The runtime folder is private, and the single-instance folder is left
  // for the shell to create as such.
  ::chmod((dir / "run").c_str(), 0700);
  auto env = host_environment(display.name(), dir);
  std::vector<std::string> args = {"--out", (dir / "out").string(), "--instance", (dir / "instance").string()};

  testing::Child first(kHost, args, env, dir / "capture1");
  ASSERT_TRUE(testing::eventually(
      [&] { return has_line(first.out(), "ready") || !first.running(); }, std::chrono::seconds(60)))
      << first.out() << first.err();
  ASSERT_TRUE(has_line(first.out(), "ready")) << first.out() << first.err();

  // A second launch hands its arguments to the first and ends.
  auto second_args = args;
  second_args.push_back("second-launch-marker");
  testing::Child second(kHost, second_args, env, dir / "capture2");
  auto second_status = second.wait(std::chrono::seconds(60));
  ASSERT_EQ(second_status, 0) << second.out() << second.err();
  EXPECT_TRUE(has_line(second.out(), "forwarded")) << second.out();

  auto status = first.wait(std::chrono::seconds(120));
  std::string out = first.out();
  ASSERT_EQ(status, 0) << out << first.err();

  EXPECT_TRUE(has_line(out, "window-ready main")) << out;
  // The class a launcher entry names is the program's name as configured,
  // and the windows fall back to the installed theme icon.
  EXPECT_TRUE(has_line(out, "window-class kelto-shell-gtk-smoke-host icon kelto")) << out;
  EXPECT_TRUE(has_line(out, "page-finished kelto-app://localhost/index.html")) << out;
  auto launches = lines_with(out, "kelto-smoke: second-launch ");
  ASSERT_EQ(launches.size(), 1u) << out;
  EXPECT_TRUE(launches[0].ends_with("second-launch-marker")) << launches[0];
  EXPECT_TRUE(has_line(out, "navigation-refused main https://example.invalid/elsewhere")) << out;

  // What the page saw of the bridge.
  auto reports = lines_with(out, "kelto-smoke: report ");
  ASSERT_EQ(reports.size(), 1u) << out;
  auto report = json::parse(reports[0]);
  ASSERT_TRUE(report) << reports[0];
  auto text = [&](std::string_view a, std::string_view b = {}) -> std::string {
    const auto* v = report->find(a);
    if (v != nullptr && !b.empty()) v = v->find(b);
    return v != nullptr && v->is_string() ? v->as_string() : "<missing>";
  };
  auto number = [&](std::string_view a, std::string_view b = {}) -> std::uint64_t {
    const auto* v = report->find(a);
    if (v != nullptr && !b.empty()) v = v->find(b);
    return v != nullptr ? v->to_u64().value_or(0) : 0;
  };
  EXPECT_EQ(report->find("error"), nullptr) << reports[0];
  EXPECT_EQ(text("boot"), "boot-ok");  // the document-start script ran first
  EXPECT_EQ(text("runtime"), "object");
  EXPECT_EQ(number("echo", "status"), 200u);
  EXPECT_EQ(text("echo", "text"), R"({"echo":"boot-ok"})");
  EXPECT_EQ(number("refused", "status"), 400u);
  EXPECT_EQ(text("refused", "text"), R"("Command smoke_forbidden_command not allowed by ACL")");
  EXPECT_EQ(number("unknown", "status"), 400u);
  EXPECT_EQ(text("unknown", "text"), R"("command smoke_unknown_command not found")");
  EXPECT_EQ(number("raw", "status"), 200u);
  const auto* raw = report->find("raw");
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(json::write(*raw->find("bytes")), "[250,3,2,1]");
  EXPECT_EQ(number("async"), 42u);
  EXPECT_EQ(number("ping", "n"), 7u);
  ASSERT_NE(report->find("channel"), nullptr);
  EXPECT_EQ(json::write(*report->find("channel")), R"(["first","second"])");
  EXPECT_EQ(text("stayed"), "kelto-app://localhost/index.html");

  // The page rendered: the screenshot shows its colour inside the window.
  auto pixels = lines_with(out, "kelto-smoke: pixel ");
  ASSERT_EQ(pixels.size(), 1u) << out;
  int r = -1, g = -1, b = -1;
  ASSERT_EQ(std::sscanf(pixels[0].c_str(), "%d %d %d", &r, &g, &b), 3);
  EXPECT_NEAR(r, 32, 4);
  EXPECT_NEAR(g, 96, 4);
  EXPECT_NEAR(b, 160, 4);
  auto png = dir / "out" / "screenshot.png";
  std::ifstream file(png, std::ios::binary);
  std::string signature(8, '\0');
  file.read(signature.data(), 8);
  EXPECT_EQ(signature, std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_GT(std::filesystem::file_size(png), 1000u);
  std::error_code ignored;
  std::filesystem::copy_file(png, std::filesystem::path(KELTO_SMOKE_ARTIFACTS) / "gtk-shell-smoke.png",
                             std::filesystem::copy_options::overwrite_existing, ignored);

  // The blocking dialogs of the port, answered by the host's stand-in user.
  EXPECT_TRUE(has_line(out, "picked " + png.string())) << out;
  EXPECT_TRUE(has_line(out, "save-cancelled")) << out;
  EXPECT_TRUE(has_line(out, "confirmed")) << out;
  EXPECT_TRUE(has_line(out, "credential-off-main credential_entry_main_thread_required")) << out;

  // Closing the main window asked the termination question; the exit
  // request was held for the clean-up and the "yes" ended the loop.
  auto order = [&](std::initializer_list<std::string_view> steps) {
    std::size_t at = 0;
    for (auto step : steps) {
      auto found = out.find("kelto-smoke: " + std::string(step) + "\n", at);
      if (found == std::string::npos) return false;
      at = found;
    }
    return true;
  };
  EXPECT_TRUE(order({"closing-main", "close-requested main", "termination-asked", "exit-requested 0", "clean-up",
                     "loop-ended 0"}))
      << out;
  EXPECT_FALSE(has_line(out, "destroyed main")) << "the window closed before the answer: " << out;
}

}  // namespace
}  // namespace kelto
