#pragma once

// Bringing the desktop up once process entry has decided that this process
// is the desktop: the release settings published in the environment, the
// runtime controller over the shared viewer store, the configured shell
// (plug-ins, scheme, menu, hooks, bootstrap script, dispatcher and the 13
// managed states), the termination handler, the event loop, and the set-up
// step that runs when the loop is ready.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kelto_core/result.hpp"
#include "kelto_platform/shell.hpp"
#include "main/entry/desktop.hpp"
#include "main/commands/dispatcher.hpp"

namespace kelto::startup {

// A start aborted with a message: written to standard error, exit 101.
struct Abort {
  std::string message;
};

template <class T>
using Started = std::expected<T, Abort>;

// The application state root: KELTO_APP_STATE_DIR, else (packaged) the
// packaged application state folder, else (development) the development
// desktop's state root.
[[nodiscard]] std::optional<std::filesystem::path> notification_app_state_root(
    std::string_view identifier, const SharedEnvironment& env, RuntimeSubsystem& runtime);

// Steps 1 to 5: notification state, release settings, published variables,
// viewer store and controller.
[[nodiscard]] Started<std::shared_ptr<Desktop>> resolve(std::shared_ptr<const shell::AppContext> context,
                                                         bool development, DesktopProcess process,
                                                         DesktopOptions options, Subsystems subsystems);

// The command bodies served by the shell and the catalogue registered so far.
[[nodiscard]] std::shared_ptr<dispatch::Registry> command_registry(const std::shared_ptr<Desktop>& desktop);

// Steps 6 to 8: the shell's configuration, with the set-up step.
[[nodiscard]] shell::ShellConfig configure(const std::shared_ptr<Desktop>& desktop,
                                           std::shared_ptr<const dispatch::Registry> registry);

// The run-event handler of the event loop.
[[nodiscard]] shell::RunEventHandler run_event_handler(const std::shared_ptr<Desktop>& desktop);

// The set-up step, run by the shell once its loop is ready. Its failures
// are handled inside it; the packaged launch goes on off the main thread
// and its receipt is recorded once it is done.
void setup(Desktop& desktop, shell::Shell& app);

// A refused development start: recorded, then the process ends at once
// with the refusal's code.
void exit_rejected_source_desktop_startup(Desktop& desktop, std::int32_t exit_code,
                                          std::string_view reason);

// A built shell the desktop can run.
struct BuiltShell {
  std::shared_ptr<shell::Shell> shell;
  std::function<int(shell::RunEventHandler)> run;
  std::function<bool()> restart_requested;
  bool forwarded = false;  // the launch went to the running instance
};
using ShellFactory =
    std::function<Result<BuiltShell>(std::shared_ptr<const shell::AppContext>, shell::ShellConfig)>;

struct Outcome {
  int exit_status = 0;
  bool restart = false;
};

// Steps 9 to 12: build, tray, termination handler, event loop. Answers the
// exit status of the loop (0 after a quit or a signal, 1 after a failed
// set-up, 0 when the launch was handed to the running instance).
[[nodiscard]] Started<Outcome> run(const std::shared_ptr<Desktop>& desktop, const ShellFactory& factory);

}  // namespace kelto::startup
