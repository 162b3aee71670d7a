// Start-up, set-up and the window, page and application events of a desktop
// brought up in-process on the headless shell.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fakes.hpp"
#include "desktop_composition.hpp"
#include "harness.hpp"
#include "kelto_test_support/child.hpp"
#include "main/context/app_context.hpp"
#include "main/entry/process_entry.hpp"
#include "main/startup/process_logs.hpp"
#include "main/integration/native_desktop_background.hpp"
#include "main/window/native_quit_guard.hpp"
#include "main/window/native_window_placement.hpp"
#include "main/window/shell_events.hpp"

namespace kelto::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Fakes {
  std::shared_ptr<ScriptedRuntime> runtime;
  std::shared_ptr<RecordingWidgets> widgets = std::make_shared<RecordingWidgets>();
  std::shared_ptr<ScriptedViewer> viewer = std::make_shared<ScriptedViewer>();
  std::shared_ptr<RecordingNotifications> notifications = std::make_shared<RecordingNotifications>();

  std::function<void(Subsystems&)> install(std::function<void(ScriptedRuntime&)> script = {}) {
    return [this, script](Subsystems& s) {
      runtime = std::make_shared<ScriptedRuntime>(s.runtime);
      if (script) script(*runtime);
      s.runtime = runtime;
      s.connector_widgets = widgets;
      s.viewer = viewer;
      s.notifications = notifications;
    };
  }
};

Status launched(shell::Shell&) { return ok(); }

TEST(Startup, APackagedStartRecordsEachStageAndIsReady) {
  Fakes fakes;
  Harness h({.edit_subsystems = fakes.install([](ScriptedRuntime& r) { r.launch = &launched; })});
  EXPECT_THAT(h.log_records(),
              ElementsAre("native_configuration starting none", "native_setup starting none",
                          "native_source_admission starting none", "native_window starting none",
                          "native_packaged_runtime starting none", "native_startup_receipt starting none",
                          "native_startup_receipt ready none"));
  // The packaged build never asks the development front end.
  EXPECT_EQ(fakes.runtime->seen_ready, true);
  EXPECT_EQ(fakes.notifications->setups.load(), 1);
  // All managed states are in place, the connector widgets' after set-up.
  auto& states = h.shell().states();
  EXPECT_TRUE(states.get<RuntimeControllerState>());
  EXPECT_TRUE(states.get<NativeQuitGuardState>());
  EXPECT_TRUE(states.get<PackagedStartupRetryGate>());
  EXPECT_TRUE(states.get<BrowserSurfaceState>());
  EXPECT_TRUE(states.get<SourceDesktopInstanceState>());
  EXPECT_TRUE(states.get<AppRemovalState>());
  EXPECT_TRUE(states.get<ConversationExportSessionState>());
  EXPECT_TRUE(states.get<ViewerFileSessionState>());
  EXPECT_TRUE(states.get<IosRelayPublicationState>());
  EXPECT_TRUE(states.get<LocalStreamCarrierState>());
  EXPECT_TRUE(states.get<NativeNotificationState>());
  EXPECT_TRUE(states.get<WindowPlacementState>());
  EXPECT_TRUE(states.get<DesktopBackgroundState>());
  EXPECT_TRUE(states.get<NativeConnectorWidgets>());
  EXPECT_FALSE(h.shell().exited());
}

TEST(Startup, AFailedRuntimeLaunchLeavesTheDesktopRunningWithoutAReceipt) {
  Harness h;
  auto records = h.log_records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), "native_packaged_runtime failed runtime_control_unavailable");
  for (const auto& r : records) EXPECT_THAT(r, ::testing::Not(HasSubstr("native_startup_receipt")));
  EXPECT_FALSE(h.shell().exited());
  EXPECT_TRUE(h.shell().headless_window("main")->state().visible);
  ASSERT_FALSE(h.stderr_lines().empty());
  EXPECT_EQ(h.stderr_lines().back(),
            "Desktop startup failed: stage=native_packaged_runtime reason_code=runtime_control_unavailable. "
            "Review desktop-launcher.log in this app's local logs, then repair this stage and reopen KELTO.\n");
}

TEST(Startup, ASetUpFailureHidesTheMainWindowStopsTheRuntimeAndExitsWithOne) {
  Fakes fakes;
  fakes.widgets->install_error = "widget lifecycle broke";
  Harness h({.edit_subsystems = fakes.install()});
  EXPECT_THAT(h.log_records(), ElementsAre("native_configuration starting none", "native_setup starting none",
                                           "native_setup failed native_setup_failed"));
  EXPECT_TRUE(h.shell().exited());
  EXPECT_EQ(h.shell().exit_code(), 1);
  EXPECT_EQ(fakes.runtime->controller->stops.load(), 1);
  auto ops = h.shell().window_operations("main");
  EXPECT_NE(std::find(ops.begin(), ops.end(), "hide"), ops.end());
}

TEST(Startup, AnUnconfirmedStopAfterASetUpFailureIsReported) {
  Fakes fakes;
  fakes.widgets->install_error = "broken";
  Harness h({.edit_subsystems = fakes.install([](ScriptedRuntime& r) {
    r.controller->stop_error = "runtime_process_group_signal_failed";
  })});
  auto lines = h.stderr_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "shutdown.native_runtime_cleanup_unconfirmed reason_code=runtime_process_group_signal_failed\n"),
            lines.end());
}

TEST(Startup, ARefusedDevelopmentStartEndsTheProcessWithTheRefusalsCode) {
  Fakes fakes;
  Harness h({.development = true, .edit_subsystems = fakes.install([](ScriptedRuntime& r) {
               r.frontend_ready = true;
               r.refusal = StartupRefusal{75, "source_desktop_instance_already_running"};
             })});
  EXPECT_EQ(h.exited_with(), 75);
  EXPECT_EQ(fakes.runtime->seen_ready, true);
  auto records = h.log_records();
  EXPECT_EQ(records.back(), "native_source_admission failed source_desktop_instance_already_running");
}

TEST(Startup, ReleaseSettingsArePublishedAndTheUpdaterKeptOnlyForDirectReleases) {
  struct Case {
    const char* name;
    std::optional<std::string> release;  // the "kelto-release" entry; nothing removes it
    std::optional<std::string> ready;
    std::optional<std::string> target;
    bool updater;
  };
  const Case cases[] = {
      {"direct with target", R"({"channel":"beta","distribution":"direct","updaterTarget":"macos-aarch64"})",
       "1", "macos-aarch64", true},
      {"store", R"({"channel":"stable","distribution":"store"})", "0", std::nullopt, false},
      {"direct without target", R"({"channel":"beta","distribution":"direct"})", "0", std::nullopt, false},
      {"placeholder target", R"({"channel":"beta","distribution":"direct","updaterTarget":"%TARGET%"})", "0",
       std::nullopt, false},
      {"no metadata", std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h({.edit_context = [&](shell::AppContext& context) {
      if (c.release) {
        context.config.plugins.insert_or_assign("kelto-release", *c.release);
      } else {
        context.config.plugins.erase("kelto-release");
      }
    }});
    auto get = [&](const char* name) { return h.desktop().env().get(name); };
    EXPECT_EQ(get("KELTO_DESKTOP_UPDATER_READY"), c.ready);
    EXPECT_EQ(get("KELTO_DESKTOP_UPDATE_TARGET"), c.target);
    EXPECT_EQ(get("KELTO_DESKTOP_DISTRIBUTION").has_value(), c.release.has_value());
    EXPECT_EQ(h.shell().updaters().size(), c.updater ? 1u : 0u);
  }
}

TEST(Startup, UnusableReleaseMetadataAbortsTheStart) {
  startup_diagnostics::Recorder recorder(startup_diagnostics::Recorder::Hooks{{}, [](std::string_view) {}});
  testing::TempDir dir;
  recorder.install(dir / "desktop-launcher.log", kAttempt, &process_logs::append_desktop_startup_log);
  auto context = std::make_shared<shell::AppContext>(**app_context::build());
  context->config.plugins.insert_or_assign("kelto-release", R"({"channel":"nightly","distribution":"direct"})");
  DesktopOptions options;
  options.diagnostics = &recorder;
  auto resolved = startup::resolve(context, false, DesktopProcess{}, options, testing::unavailable_subsystems(&recorder));
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().message, "native_configuration_failed");
  EXPECT_THAT(testing::read_file(dir / "desktop-launcher.log"),
              HasSubstr(R"("stage":"native_configuration","status":"failed","reason_code":"native_configuration_failed")"));
}

TEST(Startup, TheLocalStreamCarrierGetsTheBackendAddress) {
  for (auto [value, expected] : {std::pair<const char*, const char*>{nullptr, "http://127.0.0.1:8765"},
                                 {"   ", "http://127.0.0.1:8765"},
                                 {" http://127.0.0.1:9999 ", "http://127.0.0.1:9999"}}) {
    HarnessOptions options;
    if (value) options.env.emplace_back("KELTO_PACKAGED_BACKEND_URL", value);
    Harness h(options);
    EXPECT_EQ(h.shell().states().get<LocalStreamCarrierState>()->backend_url(), expected);
  }
}

TEST(Events, AnOrdinaryQuitCleansUpTwiceSafelyAndSavesPlacement) {
  Fakes fakes;
  Harness h({.edit_subsystems = fakes.install()});
  h.shell().exit(0);
  h.shell().pump();
  ASSERT_TRUE(h.shell().exited());
  EXPECT_EQ(h.shell().exit_code(), 0);
  // Both the exit request and the exit run the clean-up.
  EXPECT_EQ(fakes.notifications->prepared.load(), 2);
  EXPECT_EQ(fakes.viewer->store->revokes.load(), 2);
  EXPECT_EQ(fakes.runtime->packaged_stops.load(), 2);
  EXPECT_TRUE(std::filesystem::exists(h.state_dir() / "desktop" / "window-placement.json"));
  for (const auto& line : h.stderr_lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("shutdown.")));
}

TEST(Events, AFailedViewerRevocationIsReportedAndShutDownGoesOn) {
  Fakes fakes;
  fakes.viewer->store->fails = true;
  Harness h({.edit_subsystems = fakes.install()});
  h.shell().exit(0);
  h.shell().pump();
  EXPECT_TRUE(h.shell().exited());
  auto lines = h.stderr_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "shutdown.native_viewer_cleanup_unconfirmed reason_code=viewer_revoke_all_unavailable\n"),
            2);
}

TEST(Events, ATerminationSignalCleansUpThenExitsWithZero) {
  Fakes fakes;
  Harness h({.edit_subsystems = fakes.install([](ScriptedRuntime& r) {
    r.controller->shutdown_error = "something odd";
  })});
  std::thread signal_thread([&] { shell_events::termination_signal(h.desktop(), h.shell()); });
  signal_thread.join();
  EXPECT_EQ(fakes.runtime->controller->shutdowns.load(), 1);
  EXPECT_EQ(fakes.notifications->prepared.load(), 1);
  auto lines = h.stderr_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "shutdown.native_runtime_cleanup_unconfirmed reason_code=native_runtime_cleanup_unconfirmed\n"),
            lines.end());
  h.shell().pump();
  EXPECT_TRUE(h.shell().exited());
  EXPECT_EQ(h.shell().exit_code(), 0);
  // A signal after the loop ended still ends the process, with status 0.
  shell_events::termination_signal(h.desktop(), h.shell());
  EXPECT_EQ(h.exited_with(), 0);
}

TEST(Events, ReopeningShowsTheMainWindowOnlyWhenNoneIsVisible) {
  Harness h;
  auto main = h.shell().headless_window("main");
  auto before = main->operations().size();
  h.shell().reopen();
  EXPECT_EQ(main->operations().size(), before);
  auto state = main->state();
  state.visible = false;
  state.minimized = true;
  main->set_state(state);
  h.shell().reopen();
  auto ops = main->operations();
  ASSERT_GE(ops.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(ops.end() - 3, ops.end()), ElementsAre("show", "unminimize", "set_focus"));
}

TEST(Events, ASecondLaunchBringsTheMainWindowForwardUnlessItIsTheLoginItem) {
  Fakes fakes;
  Harness h({.edit_subsystems = fakes.install()});
  auto main = h.shell().headless_window("main");
  auto before = main->operations().size();
  shell_events::second_launch(h.desktop(), h.shell(), {"--kelto-login-launch"});
  EXPECT_EQ(main->operations().size(), before);
  shell_events::second_launch(h.desktop(), h.shell(), {"kelto://open"});
  EXPECT_EQ(main->operations().size(), before + 3);
  EXPECT_EQ(fakes.notifications->activations.size(), 2u);
}

TEST(Events, WindowReadyRegistersMainAndChatWindowsWithTheWidgetLifecycle) {
  Fakes fakes;
  Harness h({.edit_subsystems = fakes.install()});
  shell::WindowConfig chat;
  chat.label = "chat-7";
  ASSERT_TRUE(h.shell().create_window(chat));
  chat.label = "chat-";  // five bytes: not a chat window for the widgets
  ASSERT_TRUE(h.shell().create_window(chat));
  chat.label = "chat-x";
  ASSERT_TRUE(h.shell().create_window(chat, /*with_native_handle=*/false));
  EXPECT_THAT(fakes.widgets->registered, ElementsAre("main", "chat-7"));
  auto lines = h.stderr_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "KELTO widget window cleanup refused: connector_widget_cleanup_unconfirmed\n"),
            lines.end());
  h.shell().close_window("chat-7");
  EXPECT_THAT(fakes.widgets->retired_owned, ElementsAre("chat-7"));
}

TEST(Events, AChatPageStartRetiresItsWidgetsButLeavesTheQuitGuardAlone) {
  Fakes fakes;
  Harness h({.edit_subsystems = fakes.install()});
  auto guard = h.shell().states().get<NativeQuitGuardState>();
  auto lease = guard->register_listener("main");
  ASSERT_TRUE(lease);
  shell::WindowConfig chat;
  chat.label = "chat-1";
  chat.url = "index.html";
  ASSERT_TRUE(h.shell().create_window(chat));
  EXPECT_THAT(fakes.widgets->retired, ::testing::Contains("chat-1"));
  EXPECT_TRUE(guard->validate_listener("main", *lease));
  // A reload of the main page makes earlier leases stale.
  h.shell().navigate("main", kPage);
  EXPECT_EQ(guard->validate_listener("main", *lease), std::unexpected(Reason("desktop_quit_guard_listener_invalid")));
}

TEST(Events, ADroppedFileIsReadableOnceAndOnlyByTheWindowItWasDroppedOn) {
  Harness h;
  shell::WindowConfig chat;
  chat.label = "chat-1";
  ASSERT_TRUE(h.shell().create_window(chat));
  auto file = h.root() / "dropped.txt";
  std::ofstream(file) << "AB";
  // Hovering registers nothing; the drop does.
  h.shell().deliver_window_event("main", {shell::WindowEventKind::drag_over, {file}});
  auto hovered = h.call("main", "read_dropped_attachment_file_command", object({{"path", file.string()}}));
  EXPECT_FALSE(hovered.ok);
  h.shell().deliver_window_event("main", {shell::WindowEventKind::drag_drop, {file}});
  auto from_chat = h.call("chat-1", "read_dropped_attachment_file_command", object({{"path", file.string()}}));
  EXPECT_FALSE(from_chat.ok);
  EXPECT_EQ(from_chat.body, "\"Dropped attachment path was not registered by a file drop\"");
  auto from_main =
      h.call("main", "read_dropped_attachment_file_command", object({{"path", "  " + file.string() + " "}}));
  EXPECT_TRUE(from_main.ok);
  EXPECT_EQ(from_main.body, "[65,66]");
  auto again = h.call("main", "read_dropped_attachment_file_command", object({{"path", file.string()}}));
  EXPECT_FALSE(again.ok);
}

TEST(Events, DestroyingAWindowReleasesItsSpeechAndStreams) {
  Fakes fakes;
  Harness h({.edit_subsystems = fakes.install([](ScriptedRuntime& r) {
    r.controller->speech = std::make_shared<RecordingSpeech>();
  })});
  shell::WindowConfig chat;
  chat.label = "chat-2";
  ASSERT_TRUE(h.shell().create_window(chat));
  h.shell().close_window("chat-2");
  EXPECT_THAT(fakes.runtime->controller->speech->destroyed, ElementsAre("chat-2"));
  h.shell().press_shortcut(shell::Shortcut{"Alt+Space"}, shell::ShortcutState::pressed);
  EXPECT_EQ(fakes.runtime->controller->speech->shortcuts, 1);
  // The main page's start turns the speech controls off.
  h.shell().navigate("main", kPage);
  EXPECT_EQ(fakes.runtime->controller->speech->disabled, 2);
}

TEST(Events, ALoginLaunchMinimisesTheMainWindowOnce) {
  Harness h({.args = {"--kelto-login-launch"}});
  auto ops = h.shell().window_operations("main");
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "minimize"), 1);
  shell::WindowConfig chat;
  chat.label = "chat-1";
  ASSERT_TRUE(h.shell().create_window(chat));
  auto chat_ops = h.shell().window_operations("chat-1");
  EXPECT_EQ(std::count(chat_ops.begin(), chat_ops.end(), "minimize"), 0);
}

}  // namespace
}  // namespace kelto::test

namespace kelto::test {
namespace {

TEST(StartupAbort, AContextThatFailsOrThrowsEndsTheStartWithItsMessage) {
  auto failing = process_entry::build_context([]() -> Result<std::shared_ptr<const shell::AppContext>> {
    return fail("app_context_version_invalid");
  });
  EXPECT_EQ(failing.error(), "the generated context panicked during creation");
  auto throwing = process_entry::build_context([]() -> Result<std::shared_ptr<const shell::AppContext>> {
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(throwing.error(), "the generated context panicked during creation");
  std::string name;
  auto built = process_entry::build_context([&]() -> Result<std::shared_ptr<const shell::AppContext>> {
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
    // The context thread has room for deep work.
    std::vector<char> big(6 * 1024 * 1024);
    (void)big;
    return app_context::build();
  });
  ASSERT_TRUE(built);
  EXPECT_EQ(name, "kelto-context");
}

TEST(StartupAbort, AShellThatCannotBeBuiltIsRecordedAndAborts) {
  Harness h({.start = false});
  auto outcome = startup::run(h.desktop_ptr(), [](auto, auto) -> Result<startup::BuiltShell> {
    return fail("shell_backend_missing");
  });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "error while building kelto desktop shell");
  EXPECT_EQ(h.log_records().back(), "native_shell_build failed native_shell_build_failed");
}

}  // namespace
}  // namespace kelto::test
