#pragma once

// Small native services of the platform: the privacy panes of the system
// settings, the screen reader's state, and the application bundle whose
// icon a packaged build shows.

#include <chrono>
#include <filesystem>
#include <span>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"
#include "kelto_platform/shell.hpp"

namespace kelto::platform_integration {

struct SettingsPane {
  std::string_view argument;  // "microphone", "accessibility", "screenRecording"
  // The system settings address of its privacy section; empty where the
  // desktop has no such section to open.
  std::string_view address;
};

struct SettingsPaneTable {
  std::span<const SettingsPane> panes;
  std::string_view invalid = "Invalid settings pane requested";
  std::string_view failed = "Failed to open OS settings pane";
};

[[nodiscard]] const SettingsPaneTable& settings_panes();

// The system opener (xdg-open), as this build runs it.
struct Opener {
  std::filesystem::path program = "/usr/bin/xdg-open";
  Environment env;
  std::chrono::milliseconds deadline{10000};
};

// Opens the pane by running the opener with its address and waiting for
// it, at most until the opener's deadline. Errors are the table's two texts;
// why an opener could not be started goes to the log. A pane without an
// address fails without running anything.
[[nodiscard]] Result<void> open_os_settings_pane(std::string_view pane, const SettingsPaneTable& table,
                                                 const Opener& opener);

// Reports whether the system screen reader is running. The macOS
// accessibility service does not exist here: FixedScreenReaderStatus stands
// in with a value set by its owner.
class ScreenReaderStatus {
 public:
  virtual ~ScreenReaderStatus() = default;
  [[nodiscard]] virtual bool active() = 0;
};

class FixedScreenReaderStatus final : public ScreenReaderStatus {
 public:
  explicit FixedScreenReaderStatus(bool active = false) : active_(active) {}
  [[nodiscard]] bool active() override { return active_; }

 private:
  bool active_;
};

// The application bundle of a packaged build (the parent of the parent of
// the resource folder); prints why on standard error and answers nothing
// when it cannot be found or when called off the main thread.
[[nodiscard]] std::optional<std::filesystem::path> prepare_packaged_macos_icon(
    shell::Shell& app, const std::function<void(std::string_view)>& stderr_line);

}  // namespace kelto::platform_integration
