#pragma once

// The seam between the executable and the GTK module. The module (GTK,
// WebKitGTK and the backend) is loaded only once a display is wanted, so a
// process without a window never maps those libraries, and their
// load-time threads start with the signal mask the process has set by then.
// Both sides are built from this header in one build.

#include <functional>
#include <memory>
#include <string_view>

#include "kelto_core/result.hpp"
#include "kelto_platform/task_runtime.hpp"
#include "kelto_shell_gtk/gtk_shell.hpp"

namespace kelto::shell::gtk::detail {

// Raised whenever the shell port's interface changes (a module built against
// another one must not be loaded).
inline constexpr int kModuleVersion = 2;

// What the executable lends the module, so that one task runtime and one
// panic hook serve the whole process (the module carries its own copy of
// the shared libraries' code, but not of their process-wide state).
struct HostServices {
  std::function<std::unique_ptr<tasks::TaskRuntime>(const tasks::TaskRuntime::Options&)> make_tasks;
  std::function<void(std::string_view message, std::string_view thread)> report_panic;
};

struct ModuleApi {
  int version = kModuleVersion;
  Status (*open_display)() = nullptr;
  Result<Built> (*build)(std::shared_ptr<const AppContext>, ShellConfig, Options, HostServices) = nullptr;
};

}  // namespace kelto::shell::gtk::detail

// The module's one exported symbol.
extern "C" const kelto::shell::gtk::detail::ModuleApi* kelto_shell_gtk_module();
