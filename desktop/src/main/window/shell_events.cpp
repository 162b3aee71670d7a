#include "main/window/shell_events.hpp"

#include "launch/shutdown_diagnostics.hpp"
#include "main/window/app_menu.hpp"
#include "main/integration/native_desktop_background.hpp"
#include "main/window/native_quit_guard.hpp"
#include "main/window/native_window_placement.hpp"

namespace kelto::shell_events {

namespace {

void bring_forward(shell::Shell& app) {
  auto main = app.window("main");
  if (!main) return;
  (void)main->show();
  (void)main->unminimize();
  (void)main->set_focus();
}

std::shared_ptr<SpeechManager> speech(shell::Shell& app) {
  auto state = app.states().get<RuntimeControllerState>();
  if (!state || !state->controller) return nullptr;
  auto manager = state->controller->speech_manager();
  return manager ? *manager : nullptr;
}

void revoke_viewer_files(Desktop& desktop, ViewerFileSessionStore* store) {
  if (store == nullptr || !store->revoke_all()) {
    desktop.print("shutdown.native_viewer_cleanup_unconfirmed reason_code=viewer_revoke_all_unavailable\n");
  }
}

}  // namespace

void window_ready(Desktop& desktop, shell::Shell& app, shell::Window& window) {
  native_window_placement::window_ready(app, window);
  native_desktop_background::window_ready(app, window);
  const auto& label = window.label();
  if (label == "main" || (label.size() >= 6 && label.starts_with("chat-"))) {
    auto native = window.native_handle();
    if (!native || native->view == 0 || native->window == 0) {
      desktop.print("KELTO widget window cleanup refused: connector_widget_cleanup_unconfirmed\n");
      return;
    }
    std::shared_ptr<ConnectorWidgetLifecycle> widgets = desktop.subsystems.connector_widgets;
    widgets->register_window(app, label, *native);
    std::weak_ptr<shell::Shell> handle = app.weak_from_this();
    window.on_destroyed([handle, widgets, label, native = *native] {
      if (auto live = handle.lock()) widgets->retire_owned_window(*live, label, native);
    });
  }
}

void window_event(Desktop& desktop, shell::Shell& app, shell::Window& window,
                  const shell::WindowEvent& event) {
  const auto& label = window.label();
  if (event.kind == shell::WindowEventKind::drag_drop) desktop.drops.register_paths(event.paths, label);
  if (event.kind == shell::WindowEventKind::destroyed) {
    if (auto streams = app.states().get<LocalStreamCarrierState>()) streams->close_window(label);
    if (auto manager = speech(app)) manager->window_destroyed(label);
  }
  if (auto surfaces = app.states().get<BrowserSurfaceState>()) {
    surfaces->refresh_display_cadence_for_window_event(window, event);
  }
  native_window_placement::window_event(app, window, event);
}

void page_load(Desktop& desktop, shell::Shell& app, shell::Webview& webview, shell::PageLoad load) {
  const auto& label = webview.label();
  bool main = label == "main";
  if (main) {
    if (auto guard = app.states().get<NativeQuitGuardState>()) {
      if (load == shell::PageLoad::finished) {
        guard->page_finished();
      } else {
        guard->page_started();
        (void)desktop.termination.decline(app);
      }
    }
  }
  if (load != shell::PageLoad::started) return;
  desktop.subsystems.connector_widgets->retire_window(app, label);
  if (auto streams = app.states().get<LocalStreamCarrierState>()) streams->close_window(label);
  if (!main) return;
  auto surfaces = app.states().get<BrowserSurfaceState>();
  if (!surfaces) return;
  (void)surfaces->hide_for_renderer_reload();
  auto controller_state = app.states().get<RuntimeControllerState>();
  if (controller_state) {
    if (auto manager = speech(app)) manager->force_disable_controls(webview);
  }
  if (controller_state && controller_state->controller) {
    // Nobody waits for the clean-up: the main thread must not.
    auto controller = controller_state->controller;
    (void)app.tasks().spawn_blocking([surfaces, controller] {
      (void)surfaces->revoke_for_renderer_reload(*controller);
      (void)surfaces->retry_pending_cleanup(*controller);
      return 0;
    });
  }
}

void run_event(Desktop& desktop, shell::Shell& app, shell::RunEvent& event) {
  bool deferred = desktop.termination.defer_requested_exit(event);
  auto kind = event.kind();
  if (kind == shell::RunEventKind::exit_requested || kind == shell::RunEventKind::exit) {
    if (auto tray = app.states().get<SharingTray>()) tray->exiting.store(true, std::memory_order_release);
    native_window_placement::persist_on_exit(app);
    desktop.subsystems.notifications->prepare_for_exit(app);
    auto viewer = app.states().get<ViewerFileSessionState>();
    revoke_viewer_files(desktop, viewer ? viewer->store.get() : nullptr);
    desktop.subsystems.runtime->stop_packaged_macos_runtime(app);
  }
  if (deferred) {
    if (auto approved = desktop.termination.approve_after_cleanup(app); !approved) {
      desktop.print(approved.error().code() + "\n");
    }
  }
  if (kind == shell::RunEventKind::reopen && !event.has_visible_windows()) bring_forward(app);
}

void second_launch(Desktop& desktop, shell::Shell& app, const std::vector<std::string>& args) {
  if (auto state = app.states().get<NativeNotificationState>()) {
    desktop.subsystems.notifications->handle_activation_args(app, *state, args);
  }
  for (const auto& arg : args) {
    if (arg == kLoginLaunchArgument) return;
  }
  bring_forward(app);
}

void global_shortcut(Desktop&, shell::Shell& app, const shell::Shortcut& shortcut,
                     shell::ShortcutState state) {
  if (auto manager = speech(app)) manager->handle_shortcut(app, shortcut, state);
}

void termination_signal(Desktop& desktop, shell::Shell& app) {
  desktop.subsystems.notifications->prepare_for_exit(app);
  revoke_viewer_files(desktop, desktop.viewer_store.get());
  if (desktop.controller) {
    if (auto stopped = desktop.controller->shutdown(desktop.options.runtime_grace); !stopped) {
      desktop.print(shutdown_diagnostics::runtime_cleanup_line(stopped.error().code()));
    }
  }
  shell::Shell* target = &app;
  if (!app.run_on_main_thread([target] { target->exit(0); })) {
    if (desktop.options.exit_now) desktop.options.exit_now(0);
  }
}

void request_guarded_quit(Desktop&, shell::Shell& app) {
  auto main = app.window("main");
  if (!main) {
    app.exit(0);
    return;
  }
  auto guard = app.states().get<NativeQuitGuardState>();
  if (guard && guard->listener_known_absent()) {
    app.exit(0);
    return;
  }
  bring_forward(app);
  (void)app.emit_to("main", app_menu::kQuitRequestedEvent, json::Value());
}

}  // namespace kelto::shell_events
