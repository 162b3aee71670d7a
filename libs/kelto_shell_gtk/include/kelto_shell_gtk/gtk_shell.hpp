#pragma once

// The windowing backend of the shell port on GTK 3 with WebKitGTK: real
// top-level windows, one web view each, showing the embedded assets through
// the application's asset scheme, with the invoke bridge, events to pages,
// the menu bar, file and message dialogs, single instance and the run
// events of a GTK main loop. The build carries it only where GTK and
// WebKitGTK are installed, as a module that open_display() loads on first
// use (a process without a window never maps the toolkit); `compiled_in()`
// says whether this build has it, and the desktop falls back to the
// headless backend otherwise.
//
// Page side: every web view gets, before any page script, a small runtime
// that keeps the port's page contract (a POST to "ipc://localhost/<command>"
// or "http://ipc.localhost/<command>" through `fetch`) and adds
// `window.__KELTO_IPC__` with `invoke(command, args)`, `listen(event,
// handler)` (answers a listener id; the call goes through the permission
// table as "plugin:event|listen"), `unlisten(id)` and `channel(handler)`
// (answers the {"kelto_channel": id} argument that streams to `handler`).
//
// No toolkit type appears here: GTK and WebKit headers stay inside this
// library.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"
#include "kelto_platform/shell.hpp"

namespace kelto::shell::gtk {

// Whether this build carries the GTK backend.
[[nodiscard]] bool compiled_in();

// Whether the environment names a display: DISPLAY or WAYLAND_DISPLAY,
// trimmed, not empty.
[[nodiscard]] bool display_named(const Environment& env);

// Loads the module and connects to the display named by the process
// environment (once per process; later calls answer the first result).
// Fails with "shell_display_unavailable" when there is none or it cannot be
// opened, and with "shell_gtk_unavailable" when the build has no backend or
// its module (or the toolkit's libraries) cannot be loaded. Call it on the
// thread that will run the shell, after the process has set its signal
// mask.
[[nodiscard]] Status open_display();

struct Options {
  // This launch, as handed to the primary when another instance runs.
  std::vector<std::string> launch_args;
  std::string launch_cwd;
  // The web content processes run in WebKit's sandbox; only a test host
  // that cannot create namespaces turns it off.
  bool web_process_sandbox = true;
  // Answered by resource_dir(); empty: the resolver fails.
  std::filesystem::path resource_dir;
};

struct Built {
  std::shared_ptr<Shell> shell;  // null when forwarded
  bool forwarded = false;        // the launch went to the running instance
  // Creates the configured windows, runs the set-up hook, delivers the
  // ready event and runs the main loop until the application exits; answers
  // the exit code. Call it on the thread that opened the display.
  std::function<int(RunEventHandler)> run;
  std::function<bool()> restart_requested;
};

// Applies the configuration in the builder's order (single instance, the
// task runtime, managed states, the menu). Needs open_display() first;
// fails with "shell_display_unavailable" otherwise, with
// "shell_context_missing" or the permission table's own reason.
[[nodiscard]] Result<Built> build(std::shared_ptr<const AppContext> context, ShellConfig config,
                                  Options options);

}  // namespace kelto::shell::gtk
