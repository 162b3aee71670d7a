// The commands of the application chrome: diagnostics, settings panes, the
// screen reader, the packaged runtime's status, app removal, and the
// application bundle lookup.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "harness.hpp"
#include "kelto_test_support/child.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "main/integration/child_process.hpp"
#include "main/context/app_context.hpp"
#include "main/integration/native_app_removal.hpp"
#include "main/integration/platform_integration.hpp"
#include "main/commands/startup_diagnostics_commands.hpp"

namespace kelto::test {
namespace {

using ::testing::HasSubstr;

void write_script(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0700);
}

TEST(SettingsPanes, OpenTheNamedPrivacySectionWithTheOpener) {
  testing::TempDir dir;
  auto opener = dir / "open";
  write_script(opener, "echo \"$@\" > " + (dir / "args").string() + "\nexit $(cat " + (dir / "status").string() +
                           " 2>/dev/null || echo 0)\n");
  platform_integration::Opener run{opener, Environment{}, std::chrono::milliseconds(3000)};
  // The desktop here has no privacy sections: every known pane fails
  // without the opener being run.
  const auto& linux_panes = platform_integration::settings_panes();
  for (const char* pane : {"microphone", "accessibility", "screenRecording"}) {
    EXPECT_EQ(platform_integration::open_os_settings_pane(pane, linux_panes, run),
              std::unexpected(Reason("Failed to open OS settings pane")));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "args"));
  // A table with addresses runs the opener with the pane's address.
  const platform_integration::SettingsPane rows[] = {{"microphone", "settings://privacy/microphone"},
                                                     {"accessibility", "settings://privacy/accessibility"}};
  const platform_integration::SettingsPaneTable table{rows};
  ASSERT_TRUE(platform_integration::open_os_settings_pane("microphone", table, run));
  EXPECT_EQ(testing::read_file(dir / "args"), "settings://privacy/microphone\n");
  for (const char* bad : {"Microphone", "screen_recording", ""}) {
    EXPECT_EQ(platform_integration::open_os_settings_pane(bad, table, run),
              std::unexpected(Reason("Invalid settings pane requested")));
    EXPECT_EQ(platform_integration::open_os_settings_pane(bad, linux_panes, run),
              std::unexpected(Reason("Invalid settings pane requested")));
  }
  std::ofstream(dir / "status") << "1";
  EXPECT_EQ(platform_integration::open_os_settings_pane("accessibility", table, run),
            std::unexpected(Reason("Failed to open OS settings pane")));
  write_script(opener, "sleep 30\n");
  run.deadline = std::chrono::milliseconds(300);
  EXPECT_EQ(platform_integration::open_os_settings_pane("accessibility", table, run),
            std::unexpected(Reason("Failed to open OS settings pane")));
  // An opener that cannot start: the system's words stay out of the answer.
  run.program = dir / "missing";
  EXPECT_EQ(platform_integration::open_os_settings_pane("accessibility", table, run),
            std::unexpected(Reason("Failed to open OS settings pane")));
}

TEST(ChromeCommands, ScreenReaderAndSettingsPaneAnswerThePage) {
  Harness h({.edit_options = [](DesktopOptions& o) {
    o.screen_reader = std::make_shared<platform_integration::FixedScreenReaderStatus>(true);
  }});
  EXPECT_EQ(h.call("main", "screen_reader_status_command").body, R"({"active":true})");
  EXPECT_EQ(h.call("main", "open_os_settings_pane_command", object({{"pane", "microphone"}})).body,
            "\"Failed to open OS settings pane\"");
  EXPECT_EQ(h.call("main", "open_os_settings_pane_command", object({{"pane", "camera"}})).body,
            "\"Invalid settings pane requested\"");
}

TEST(DiagnosticsCommands, FactsAreReducedToWhatASupportRequestNeeds) {
  EXPECT_EQ(startup_diagnostics_commands::app_version("1.0.5"), "1.0.5");
  EXPECT_EQ(startup_diagnostics_commands::app_version("1.0.5-beta.2"), "1.0.5-beta.2");
  EXPECT_EQ(startup_diagnostics_commands::app_version("1.0.5+7"), std::nullopt);
  EXPECT_EQ(startup_diagnostics_commands::app_version("v1.0"), std::nullopt);
  EXPECT_EQ(startup_diagnostics_commands::app_version(std::string(65, '1')), std::nullopt);
  struct Case {
    std::optional<std::string> raw;
    std::optional<std::string> reduced;
  };
  const Case cases[] = {
      {"15.1", "15.1"},
      {"14.6.1", "14.6.1"},
      {"15.0 (beta)", "15.0"},
      {"15.x", "15"},
      {"1.2.3.4.5", "1.2.3.4"},
      {"26.0.1", "26.0.1"},
      {std::string("12\0\0", 4), "12"},
      {"1234567.1", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {std::string(65, '1'), std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(startup_diagnostics_commands::reduce_os_version(c.raw), c.reduced);
}

TEST(DiagnosticsCommands, TheCommandsServeTheMainWindow) {
  Harness h;
  auto facts = h.call("main", "copy_diagnostics_facts_command");
  ASSERT_TRUE(facts.ok);
  auto record = parse(facts.body);
  std::vector<std::string> keys;
  for (const auto& m : record.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "channel", "osFamily", "osVersion", "architecture",
                                            "launchMode", "installation", "attempt"}));
  EXPECT_EQ(record.find("appVersion")->as_string(), "1.0.5");
  EXPECT_EQ(record.find("channel")->as_string(), "beta");
  EXPECT_EQ(record.find("launchMode")->as_string(), "packaged");
  EXPECT_EQ(record.find("installation")->as_string(), "direct");
  EXPECT_EQ(record.find("attempt")->as_string(), kAttempt);
  EXPECT_EQ(h.call("main", "open_logs_folder_command").body, R"({"opened":true,"location":null})");

  startup_diagnostics::StartupDiagnostics missing{"unavailable", h.root() / "gone" / "desktop-launcher.log", {}, {}};
  auto answer = startup_diagnostics_commands::open_logs_folder("main", &missing, [](const auto&) { return true; });
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::write(*answer), R"({"opened":false,"location":")" + (h.root() / "gone").string() + "\"}");
  EXPECT_EQ(json::write(*startup_diagnostics_commands::open_logs_folder("main", nullptr, {})),
            R"({"opened":false,"location":null})");
  EXPECT_EQ(startup_diagnostics_commands::open_logs_folder("chat-1", &missing, {}),
            std::unexpected(Reason("diagnostics_unauthorized_window")));
  startup_diagnostics_commands::FactsInput input{"1.0.5", true, nullptr, &missing, std::nullopt};
  auto dev = startup_diagnostics_commands::copy_diagnostics_facts("main", input);
  EXPECT_EQ(dev->installation, "source_checkout");
  EXPECT_EQ(dev->launch_mode, "source");
  EXPECT_EQ(dev->attempt, std::nullopt);
  EXPECT_EQ(dev->channel, "unavailable");
}

TEST(RuntimeStatus, TheSessionAndItsStatusAreAnsweredAsText) {
  testing::TempDir dir;
  auto status_file = dir / "status.json";
  std::ofstream(status_file) << R"({"stage":"failed","session_id":"s1","reason_code":"x"})";
  {
    Harness h({.env = {{"KELTO_PACKAGED_RUNTIME_STATUS_PATH", status_file.string()},
                       {"KELTO_PACKAGED_RUNTIME_SESSION_ID", "  s1 "}}});
    EXPECT_EQ(h.call("main", "current_packaged_runtime_session_id_command").body, "\"s1\"");
    EXPECT_EQ(h.call("main", "read_packaged_runtime_status_command").body,
              R"("{\"stage\":\"failed\",\"session_id\":\"s1\",\"reason_code\":\"x\"}")");
    EXPECT_THAT(h.shell().page_scripts("main")[0], HasSubstr("\\\"session_id\\\":\\\"s1\\\""));
  }
  {
    Harness h({.env = {{"KELTO_PACKAGED_RUNTIME_STATUS_PATH", status_file.string()},
                       {"KELTO_PACKAGED_RUNTIME_SESSION_ID", "s2"}}});
    EXPECT_EQ(h.call("main", "read_packaged_runtime_status_command").body, "null");
  }
  {
    Harness h({.env = {{"KELTO_PACKAGED_RUNTIME_SESSION_ID", "   "}}});
    EXPECT_EQ(h.call("main", "current_packaged_runtime_session_id_command").body, "null");
  }
}

TEST(AppRemoval, ChoicesAreExactlyThreeBooleans) {
  struct Case {
    const char* choices;
    const char* refusal;
  };
  const Case cases[] = {
      {R"({"remove_models":true,"remove_secrets":false,"secrets_confirmed":false})", nullptr},
      {R"({"remove_models":false,"remove_secrets":true,"secrets_confirmed":true})", nullptr},
      {R"({"remove_models":false,"remove_secrets":true,"secrets_confirmed":false})", "removal_secret_confirmation_required"},
      {R"({"remove_models":false,"remove_secrets":false})", "app_removal_request_invalid"},
      {R"({"remove_models":false,"remove_secrets":false,"secrets_confirmed":false,"x":1})", "app_removal_request_invalid"},
      {R"({"remove_models":"no","remove_secrets":false,"secrets_confirmed":false})", "app_removal_request_invalid"},
      {R"({"remove_models":false,"remove_models":false,"secrets_confirmed":false})", "app_removal_request_invalid"},
      {R"([true,false,false])", "app_removal_request_invalid"},
      {R"(null)", "app_removal_request_invalid"},
  };
  for (const auto& c : cases) {
    json::Object wrapped;
    wrapped.push_back(json::Member{"choices", parse(c.choices)});
    auto parsed = native_app_removal::parse_choices(json::Value(std::move(wrapped)));
    if (c.refusal) {
      EXPECT_EQ(parsed, std::unexpected(Reason(c.refusal))) << c.choices;
    } else {
      EXPECT_TRUE(parsed) << c.choices;
    }
  }
}

class ReleasingRemoval final : public AppRemovalTask {
 public:
  Result<json::Value> start(const RemovalChoices& choices, std::weak_ptr<shell::Shell>,
                            const std::function<void()>& release) override {
    seen = choices;
    release();
    return parse(R"({"status":"running","phase":"preview"})");
  }
  json::Value status() override { return parse(R"({"status":"idle"})"); }
  std::optional<RemovalChoices> seen;
};

TEST(AppRemoval, TheStartHandsTheChoicesOverAndReleasesTheInstanceLock) {
  Harness h;
  EXPECT_EQ(h.call("main", "kelto_removal_status_command").body, R"({"status":"idle"})");
  EXPECT_EQ(h.call("main", "start_kelto_removal_command",
                   parse(R"({"choices":{"remove_models":true,"remove_secrets":false,"secrets_confirmed":false}})"))
                .body,
            "\"app_removal_runtime_unavailable\"");
  EXPECT_EQ(h.call("main", "start_kelto_removal_command", parse(R"({"choices":{"remove_models":true}})")).body,
            "\"app_removal_request_invalid\"");
  EXPECT_EQ(native_app_removal::status_command(h.shell(), "chat-1"),
            std::unexpected(Reason("app_removal_window_invalid")));

  auto task = std::make_shared<ReleasingRemoval>();
  h.shell().states().get<AppRemovalState>()->task = task;
  auto lock_path = h.root() / "instance" / "instance.lock";
  auto held = runtime::controller::RuntimeOwnershipLock::acquire_at(lock_path, "busy");
  ASSERT_TRUE(held);
  **h.shell().states().get<SourceDesktopInstanceState>()->lock.lock("x") = std::move(*held);
  auto started = h.call("main", "start_kelto_removal_command",
                        parse(R"({"choices":{"remove_models":false,"remove_secrets":true,"secrets_confirmed":true}})"));
  EXPECT_EQ(started.body, R"({"status":"running","phase":"preview"})");
  ASSERT_TRUE(task->seen);
  EXPECT_TRUE(task->seen->remove_secrets);
  int other = ::open(lock_path.c_str(), O_RDWR);
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  EXPECT_FALSE(**h.shell().states().get<SourceDesktopInstanceState>()->lock.lock("x"));
}

TEST(BundleLookup, FindsTheBundleAboveTheResourceFolderOnTheMainThreadOnly) {
  testing::TempDir dir;
  auto resources = dir / "KELTO.app" / "Contents" / "Resources";
  std::filesystem::create_directories(resources);
  auto context = app_context::build();
  ASSERT_TRUE(context);
  std::vector<std::string> lines;
  auto sink = [&](std::string_view l) { lines.emplace_back(l); };
  auto make = [&](std::filesystem::path resource_dir) {
    shell::HeadlessShell::Options options;
    options.resource_dir = std::move(resource_dir);
    auto built = shell::HeadlessShell::build(*context, {}, options);
    built->shell->start(nullptr);
    return built->shell;
  };
  auto shell = make(resources);
  EXPECT_EQ(platform_integration::prepare_packaged_macos_icon(*shell, sink), dir / "KELTO.app");
  std::optional<std::filesystem::path> off_main;
  std::thread([&] { off_main = platform_integration::prepare_packaged_macos_icon(*shell, sink); }).join();
  EXPECT_EQ(off_main, std::nullopt);
  EXPECT_EQ(lines.back(), "KELTO macOS icon could not be set outside the main thread\n");
  EXPECT_EQ(platform_integration::prepare_packaged_macos_icon(*make(dir / "Gone.app" / "Contents" / "Resources"), sink),
            std::nullopt);
  EXPECT_EQ(lines.back(), "KELTO macOS app bundle is missing: " + (dir / "Gone.app").string() + "\n");
  EXPECT_EQ(platform_integration::prepare_packaged_macos_icon(*make(""), sink), std::nullopt);
  EXPECT_THAT(lines.back(), HasSubstr("KELTO macOS app bundle lookup failed: "));
  EXPECT_EQ(platform_integration::prepare_packaged_macos_icon(*make("/"), sink), std::nullopt);
  EXPECT_EQ(lines.back(),
            "KELTO macOS app bundle lookup failed: macOS app bundle could not be resolved from its resource directory\n");
}

}  // namespace
}  // namespace kelto::test

namespace kelto::test {
namespace {

TEST(Opener, GetsThePathAndTheSessionButNoToken) {
  testing::TempDir dir;
  auto opener = dir / "xdg-open";
  write_script(opener, "/usr/bin/env > " + (dir / "env.tmp").string() + "\nprintf '%s\\n' \"$@\" > " +
                           (dir / "args").string() + "\nmv " + (dir / "env.tmp").string() + " " +
                           (dir / "env").string() + "\n");
  const std::string secret = "tok-7f3a9c-never-to-leave";
  Harness h({.env = {{"KELTO_GATEWAY_ACCESS_TOKEN", secret},
                     {"KELTO_LOCAL_API_TOKEN", secret},
                     {"SOME_AUTH", secret},
                     {"DISPLAY", ":7"},
                     {"XDG_CONFIG_HOME", "/config/of/the/person"},
                     {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1/bus"}},
             .edit_options = [&](DesktopOptions& o) { o.opener = opener; }});
  EXPECT_EQ(h.call("main", "open_logs_folder_command").body, R"({"opened":true,"location":null})");
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(dir / "env"); }));
  auto args = testing::read_file(dir / "args");
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.find('\n'), args.size() - 1);  // one argument: the folder
  EXPECT_TRUE(std::filesystem::is_directory(args.substr(0, args.size() - 1))) << args;
  auto env = testing::read_file(dir / "env");
  for (const char* kept : {"DISPLAY=:7\n", "XDG_CONFIG_HOME=/config/of/the/person\n",
                           "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1/bus\n"}) {
    EXPECT_THAT(env, HasSubstr(kept));
  }
  EXPECT_THAT(env, HasSubstr("HOME=" + h.home().string() + "\n"));
  EXPECT_EQ(env.find(secret), std::string::npos) << env;
  EXPECT_EQ(env.find("TOKEN"), std::string::npos) << env;
  EXPECT_EQ(env.find("KELTO"), std::string::npos) << env;
}

TEST(HelperEnvironment, CarriesTheSessionButNoTokens) {
  Environment env;
  env.set("PATH", "/usr/bin");
  env.set("HOME", "/home/u");
  env.set("LC_ALL", "C");
  env.set("KELTO_GATEWAY_ACCESS_TOKEN", "secret");
  env.set("VITE_KELTO_LOCAL_API_TOKEN", "secret");
  env.set("KELTO_DESKTOP_DISTRIBUTION", "direct");
  auto helper = child_process::helper_environment(env);
  EXPECT_EQ(helper.entries().size(), 3u);
  EXPECT_EQ(helper.get("HOME"), "/home/u");
  EXPECT_FALSE(helper.contains("KELTO_GATEWAY_ACCESS_TOKEN"));
}

}  // namespace
}  // namespace kelto::test
