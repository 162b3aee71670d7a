#pragma once

// The process entry of kelto-desktop: one executable, several roles. The
// first argument is offered to the private worker modes in a fixed order and
// the first that claims the process ends it with its own status; only when
// none does, entry prepares the desktop: the generated context on a thread
// with an 8 MiB stack, the build flavour, the port plan, the data root, the
// start-up log, the attempt identifier, start-up diagnostics and crash
// incidents, and then the shell start-up.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_platform/shell_context.hpp"
#include "main/entry/desktop.hpp"
#include "main/startup/startup.hpp"

namespace kelto::process_entry {

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// The worker modes, in order. The answer is the exit status when one
// claimed the process (0 for the native-messaging hosts).
[[nodiscard]] std::optional<int> run_worker_modes(const WorkerModes& workers, std::span<const std::string> args);

// Runs `build` on a thread with an 8 MiB stack and waits for it. Failures:
// "unable to create thread with 8MiB stack: <error>" when the thread cannot
// start; "the generated context panicked during creation" when building
// fails or throws.
[[nodiscard]] std::expected<std::shared_ptr<const shell::AppContext>, std::string> build_context(
    const std::function<Result<std::shared_ptr<const shell::AppContext>>()>& build);

// 32 lower-case hexadecimal digits from 16 bytes of the entropy source, or
// the empty text when it fails.
[[nodiscard]] std::string attempt_identifier(const EntropySource& entropy);

// The start-up log's path for this build: the logs folder setting, else
// the "logs" folder of the data root set for this build (development or
// packaged), else of the state folder.
[[nodiscard]] std::optional<std::filesystem::path> resolve_log_path(const SharedEnvironment& env,
                                                                    bool development);

struct EntryConfig {
  Subsystems subsystems;
  DesktopOptions options;
  startup::ShellFactory factory;
  std::function<Result<std::shared_ptr<const shell::AppContext>>()> context;
  EntropySource entropy;
};

// The process's own entry: its arguments, environment and folder read once,
// the default configuration (which `adjust`, when given, may change), then
// main_entry. Answers the exit status.
using AdjustConfig = std::function<void(EntryConfig& config, const Environment& env,
                                        const std::vector<std::string>& args, const std::string& cwd)>;
[[nodiscard]] int run_process(int argc, char** argv, const AdjustConfig& adjust = {});

// The whole entry; answers the process's exit status.
[[nodiscard]] int main_entry(std::vector<std::string> args, Environment env, std::string cwd,
                             EntryConfig config);

// The headless shell, handed this launch's arguments and folder (for a
// second launch) and the folder its resources are resolved from (none: the
// resolver fails).
[[nodiscard]] startup::ShellFactory headless_shell_factory(std::vector<std::string> args, std::string cwd,
                                                           std::filesystem::path resource_dir = {});

// The configuration of the real process: the subsystems and worker modes
// the composition root makes from the product's picks, the GTK shell when a
// display is named and the build carries it (else the headless shell), the
// compiled-in context.
[[nodiscard]] EntryConfig default_config(const Environment& env, std::vector<std::string> args,
                                         std::string cwd);

}  // namespace kelto::process_entry
