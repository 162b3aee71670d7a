#pragma once

// What every hook, handler and command of the desktop shares once start-up
// has resolved it: the generated context, the build flavour, the process's
// environment value and arguments, the subsystems behind their seams, and
// the few objects that live for the whole process.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/env.hpp"
#include "kelto_core/shared_environment.hpp"
#include "kelto_platform/shell.hpp"
#include "main/startup/desktop_release.hpp"
#include "main/window/dropped_attachments.hpp"
#include "main/window/native_quit_macos.hpp"
#include "main/integration/platform_integration.hpp"
#include "main/integration/subsystems.hpp"
#include "main/startup/startup_diagnostics.hpp"

namespace kelto {

// The process as entry found it.
struct DesktopProcess {
  // The desktop's one environment: read from the process once at entry;
  // every later "set" changes this value, never the process environment,
  // and every child's environment is built from it.
  std::shared_ptr<SharedEnvironment> env = std::make_shared<SharedEnvironment>();
  std::vector<std::string> args;  // after the program path
  std::string cwd;
};

// Programs, folders and sinks a build or a test chooses.
struct DesktopOptions {
  // The system opener (xdg-open): links, files and folders.
  std::filesystem::path opener = "/usr/bin/xdg-open";
  // The private folder of the single-instance socket; empty: no single
  // instance.
  std::filesystem::path single_instance_dir;
  std::function<void(std::string_view)> stderr_line;
  // Ends the process at once, without any clean-up (a refused development
  // start).
  std::function<void(int)> exit_now;
  std::shared_ptr<platform_integration::ScreenReaderStatus> screen_reader;
  startup_diagnostics::Recorder* diagnostics = nullptr;  // default: the process's
  std::chrono::seconds runtime_grace{20};
};

class Desktop {
 public:
  explicit Desktop(Subsystems subsystems_in) : subsystems(std::move(subsystems_in)) {}

  std::shared_ptr<const shell::AppContext> context;
  bool development = false;
  DesktopProcess process;
  DesktopOptions options;
  Subsystems subsystems;

  std::optional<desktop_release::ReleaseMetadata> metadata;
  std::optional<desktop_release::DirectUpdaterConfig> updater;  // kept only for direct releases
  std::optional<std::filesystem::path> app_state_root;
  std::shared_ptr<NativeNotificationState> notifications;
  std::shared_ptr<ViewerFileSessionStore> viewer_store;
  std::shared_ptr<RuntimeController> controller;

  native_quit_macos::Termination termination;
  dropped_attachments::Registry drops;

  [[nodiscard]] const std::string& identifier() const { return context->config.identifier; }
  [[nodiscard]] SharedEnvironment& env() const { return *process.env; }
  [[nodiscard]] startup_diagnostics::Recorder& diagnostics() const;
  void print(std::string_view line) const;
  // Sets a variable in the desktop's environment value, from which every
  // child's environment is built.
  void publish(std::string_view name, std::string_view value);
};

}  // namespace kelto
