#pragma once

// The desktop's reactions to what the shell and the system deliver: windows
// becoming ready, window events, page loads, global shortcuts, a second
// launch, run events and termination signals. Each forwards to the
// subsystems that own the affected state, in a fixed order, and none fails
// outward; shut-down reports what it could not confirm on standard error.

#include <string>
#include <vector>

#include "kelto_platform/shell.hpp"
#include "main/entry/desktop.hpp"

namespace kelto::shell_events {

inline constexpr std::string_view kLoginLaunchArgument = "--kelto-login-launch";

void window_ready(Desktop& desktop, shell::Shell& app, shell::Window& window);
void window_event(Desktop& desktop, shell::Shell& app, shell::Window& window,
                  const shell::WindowEvent& event);
void page_load(Desktop& desktop, shell::Shell& app, shell::Webview& webview, shell::PageLoad load);
void run_event(Desktop& desktop, shell::Shell& app, shell::RunEvent& event);
void second_launch(Desktop& desktop, shell::Shell& app, const std::vector<std::string>& args);
void global_shortcut(Desktop& desktop, shell::Shell& app, const shell::Shortcut& shortcut,
                     shell::ShortcutState state);
// On the termination thread, for every SIGINT, SIGTERM or SIGHUP.
void termination_signal(Desktop& desktop, shell::Shell& app);

// The one quit request of the menu's Quit item, the tray's Quit item and the
// system's termination question: exit when the main page is known to have
// no quit listener, otherwise bring the main window forward and ask the page.
void request_guarded_quit(Desktop& desktop, shell::Shell& app);

}  // namespace kelto::shell_events
