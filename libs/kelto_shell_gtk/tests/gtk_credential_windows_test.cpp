// The credential windows on a virtual display, through a host that opens
// them as the shell does and plays the person in front of them: the exact
// texts given, hidden fields that keep the typed text out of the
// accessibility tree, a refusal that keeps the window open, the
// cancellation flag and the time limit closing the window within a tick,
// Return answering the confirmation's cancel button, the account picker's
// panel, the reveal alert, and fields empty after every way out.
// Screenshots of the entry window and the picker are left in the build
// folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "kelto_core/env.hpp"
#include "kelto_core/json.hpp"
#include "kelto_shell_gtk/gtk_shell.hpp"
#include "kelto_test_support/child.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "kelto_test_support/xvfb_display.hpp"

namespace kelto {
namespace {

#ifdef KELTO_CREDENTIAL_HOST
constexpr const char* kHost = KELTO_CREDENTIAL_HOST;
#else
constexpr const char* kHost = nullptr;
#endif

// Every fact the host reported, by name.
std::map<std::string, std::string> facts_of(const std::string& out) {
  std::map<std::string, std::string> facts;
  constexpr std::string_view kPrefix = "kelto-credential: ";
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + start, end - start);
    start = end + 1;
    if (!line.starts_with(kPrefix)) continue;
    line.remove_prefix(kPrefix.size());
    auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    auto value = json::parse(line.substr(space + 1));
    if (value && value->is_string()) facts[std::string(line.substr(0, space))] = value->as_string();
  }
  return facts;
}

TEST(GtkCredentialWindows, EntryConfirmationAndAccountPickerOnAVirtualDisplay) {
  if (!shell::gtk::compiled_in() || kHost == nullptr) GTEST_SKIP() << "built without GTK 3";
  auto server = testing::XvfbDisplay::server();
  if (!server) GTEST_SKIP() << "Xvfb is not installed";
  testing::XvfbDisplay display(*server);
  ASSERT_TRUE(display.started()) << display.error();

  testing::TempDir dir;
  for (const char* sub : {"home", "run", "out", "capture"}) std::filesystem::create_directories(dir / sub);
  std::vector<std::string> env = {"DISPLAY=" + display.name(), "GDK_BACKEND=x11", "HOME=" + (dir / "home").string(),
                                  "XDG_RUNTIME_DIR=" + (dir / "run").string(), "NO_AT_BRIDGE=1",
                                  "GSETTINGS_BACKEND=memory", "LANG=C.UTF-8"};
  auto here = Environment::from_process();
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (auto value = here.get(name)) env.push_back(std::string(name) + "=" + std::string(*value));
  }
  testing::Child host(kHost, {(dir / "out").string()}, env, dir / "capture");
  auto status = host.wait(std::chrono::seconds(30));
  std::string out = host.out();
  ASSERT_EQ(status, 0) << out << host.err();
  auto facts = facts_of(out);
  ASSERT_EQ(facts.count("done"), 1u) << out;

  // Exactly the texts it was given; hidden fields named by their labels.
  EXPECT_EQ(facts["entry-title"], "Save a test login");
  EXPECT_EQ(facts["entry-explanation"], "https://example.com/login\nWork mail\n\nA sentence for the test.");
  EXPECT_EQ(facts["entry-action"], "Save test login");
  EXPECT_EQ(facts["entry-cancel"], "Cancel");
  EXPECT_EQ(facts["credential-first-label"], "Username or email");
  EXPECT_EQ(facts["credential-first-placeholder"], "Username or email");
  EXPECT_EQ(facts["credential-first-accessible-name"], "Username or email");
  EXPECT_EQ(facts["credential-second-label"], "Password");
  EXPECT_EQ(facts["credential-second-placeholder"], "Password");
  EXPECT_EQ(facts["credential-second-accessible-name"], "Password");
  EXPECT_EQ(facts["credential-first-visible-text"], "no");
  EXPECT_EQ(facts["credential-second-visible-text"], "no");
  EXPECT_EQ(facts["entry-accessible-second"].find("beta-secret"), std::string::npos)
      << facts["entry-accessible-second"];

  // A refusal is shown once under the first explanation; the window keeps
  // what was typed and accepts the corrected details.
  EXPECT_EQ(facts["entry-refused-explanation"],
            "https://example.com/login\nWork mail\n\nA sentence for the test.\n\nType the same thing twice.");
  EXPECT_EQ(facts["entry-kept-first"], "alpha-secret");
  EXPECT_EQ(facts["entry-result"], "details gamma-secret gamma-secret");
  EXPECT_EQ(facts["entry-after-first"], "");
  EXPECT_EQ(facts["entry-after-second"], "");

  // The flag closes the window within a tick (50 ms, with room for a
  // loaded machine) without an answer; the pre-fill was locked.
  EXPECT_EQ(facts["prefill-second-editable"], "no");
  EXPECT_EQ(facts["prefill-first-editable"], "yes");
  EXPECT_EQ(facts["prefill-second-holds"], "generated-secret");
  EXPECT_EQ(facts["cancelled-result"], "nothing");
  EXPECT_LT(std::stoi(facts["cancelled-closed-ms"]), 150) << out;
  EXPECT_EQ(facts["cancelled-after-first"], "");
  EXPECT_EQ(facts["cancelled-after-second"], "");

  // Its time limit closes it too.
  EXPECT_EQ(facts["timeout-result"], "nothing");
  EXPECT_GE(std::stoi(facts["timeout-closed-ms"]), 400);
  EXPECT_LT(std::stoi(facts["timeout-closed-ms"]), 600);
  EXPECT_EQ(facts["timeout-after-first"], "");
  EXPECT_EQ(facts["timeout-after-second"], "");

  // The confirmation: Return is its cancel button.
  EXPECT_EQ(facts["confirm-title"], "Reset the test browser?");
  EXPECT_EQ(facts["confirm-explanation"], "Everything goes.\n\nReally.");
  EXPECT_EQ(facts["confirm-action"], "Reset test browser");
  EXPECT_EQ(facts["confirm-cancel"], "Cancel");
  EXPECT_EQ(facts["confirm-focus"], "credential-cancel");
  EXPECT_EQ(facts["confirm-return"], "false");
  EXPECT_EQ(facts["confirm-pressed"], "true");
  EXPECT_EQ(facts["confirm-flagged"], "false");
  EXPECT_LT(std::stoi(facts["confirm-flagged-closed-ms"]), 150) << out;

  // The account picker's panel: its texts, the list opening below the
  // button by n x 28 + 36 points (capped at five rows, then scrolling),
  // account labels and the typed address drawn but absent from the
  // accessibility tree, Return on the fill button, Escape, closing, the
  // flag and the time limit answering nothing, and an emptied field and
  // wiped labels afterwards.
  EXPECT_EQ(facts["picker-window-title"], "Google sign-in");
  EXPECT_EQ(facts["picker-title"], "Google sign-in");
  EXPECT_EQ(facts["picker-subtitle"], "Choose the account shown on Google.");
  EXPECT_EQ(facts["picker-hint"], "Password     \u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
  EXPECT_EQ(facts["picker-fill"], "Fill password");
  EXPECT_EQ(facts["picker-cancel"], "Cancel");
  EXPECT_EQ(facts["picker-button-name"], "Choose Google account");
  EXPECT_EQ(facts["picker-email-placeholder"], "Google email");
  EXPECT_EQ(facts["picker-email-name"], "Google email");
  EXPECT_EQ(facts["picker-email-shown"], "no");
  EXPECT_EQ(facts["picker-focus"], "picker-account-button");
  EXPECT_EQ(facts["picker-closed-height"].substr(facts["picker-closed-height"].find(' ') + 1), "190");
  EXPECT_EQ(facts["picker-label-drawn"], "alice@example.com");
  EXPECT_EQ(facts["picker-open-height"], "112 310");
  EXPECT_EQ(facts["picker-label-selected"], "carol@example.com");
  EXPECT_EQ(facts["picker-accessible"].find("example.com"), std::string::npos) << facts["picker-accessible"];
  EXPECT_EQ(facts["picker-result"], "row 2 ");
  EXPECT_EQ(facts["picker-after-email"], "");
  EXPECT_EQ(facts["picker-after-label"], "");

  EXPECT_EQ(facts["many-open-height"], "168 366");
  EXPECT_EQ(facts["many-scrolls"], "yes");
  EXPECT_EQ(facts["many-result"], "nothing");

  EXPECT_EQ(facts["typed-focus"], "picker-email");
  EXPECT_EQ(facts["typed-fill"], "Continue");
  EXPECT_EQ(facts["typed-fill-enabled"], "no");
  EXPECT_EQ(facts["typed-email-shown"], "yes");
  EXPECT_EQ(facts["typed-hint-shown"], "no");
  EXPECT_EQ(facts["typed-fill-enabled-after"], "yes");
  EXPECT_EQ(facts["typed-preview"], "new@example.com");
  EXPECT_EQ(facts["typed-accessible"].find("example.com"), std::string::npos) << facts["typed-accessible"];
  EXPECT_EQ(facts["typed-result"], "row 0 new@example.com");
  EXPECT_EQ(facts["typed-after-email"], "");
  EXPECT_EQ(facts["typed-after-label"], "");

  EXPECT_EQ(facts["closed-result"], "nothing");
  EXPECT_EQ(facts["flagged-result"], "nothing");
  EXPECT_LT(std::stoi(facts["flagged-closed-ms"]), 150) << out;
  EXPECT_EQ(facts["expired-result"], "nothing");
  EXPECT_GE(std::stoi(facts["expired-closed-ms"]), 300);
  EXPECT_LT(std::stoi(facts["expired-closed-ms"]), 500);

  // The reveal alert: the secret drawn in its 360 x 40 view, never in the
  // accessibility tree; emptied and hidden after each way out.
  EXPECT_EQ(facts["reveal-title"], "Saved password");
  EXPECT_EQ(facts["reveal-explanation"], "Visible briefly on this device. Close this window when done.");
  EXPECT_EQ(facts["reveal-done"], "Done");
  EXPECT_EQ(facts["reveal-size"], "360 40");
  EXPECT_EQ(facts["reveal-drawn"], "reveal-secret");
  EXPECT_EQ(facts["reveal-accessible"].find("reveal-secret"), std::string::npos) << facts["reveal-accessible"];
  EXPECT_EQ(facts["reveal-pressed"], "ok");
  EXPECT_EQ(facts["reveal-after-drawn"], "");
  EXPECT_EQ(facts["reveal-after-visible"], "no");
  EXPECT_EQ(facts["reveal-flagged"], "ok");
  EXPECT_LT(std::stoi(facts["reveal-flagged-closed-ms"]), 150) << out;
  EXPECT_EQ(facts["reveal-expired"], "ok");
  EXPECT_GE(std::stoi(facts["reveal-expired-closed-ms"]), 300);
  EXPECT_LT(std::stoi(facts["reveal-expired-closed-ms"]), 500);

  auto png = dir / "out" / "credential-entry.png";
  ASSERT_EQ(facts["entry-screenshot"], png.string());
  std::ifstream file(png, std::ios::binary);
  std::string signature(8, '\0');
  file.read(signature.data(), 8);
  EXPECT_EQ(signature, std::string("\x89PNG\r\n\x1a\n", 8));
  std::error_code ignored;
  std::filesystem::copy_file(png, std::filesystem::path(KELTO_SMOKE_ARTIFACTS) / "gtk-credential-entry.png",
                             std::filesystem::copy_options::overwrite_existing, ignored);
  std::filesystem::copy_file(dir / "out" / "account-picker.png",
                             std::filesystem::path(KELTO_SMOKE_ARTIFACTS) / "gtk-account-picker.png",
                             std::filesystem::copy_options::overwrite_existing, ignored);
}

}  // namespace
}  // namespace kelto
