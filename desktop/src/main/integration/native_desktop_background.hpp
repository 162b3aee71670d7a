#pragma once

// Background mode in the running shell: the managed state, the two web-UI
// commands of the main window, and the hook that minimises the main window
// of a launch by the login item.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/record.hpp"
#include "kelto_platform/shell.hpp"
#include "main/integration/desktop_background.hpp"

namespace kelto {

struct BackgroundPreferencesPatch {
  std::optional<bool> launch_at_login;
  std::optional<bool> keep_running_on_close;
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys =
      json::keys(json::nullable("launchAtLogin", &BackgroundPreferencesPatch::launch_at_login),
                 json::nullable("keepRunningOnClose", &BackgroundPreferencesPatch::keep_running_on_close));
};

class DesktopBackgroundState {
 public:
  // With a root, reads background.json into the process-wide flag.
  [[nodiscard]] static std::shared_ptr<DesktopBackgroundState> load(
      const std::optional<std::filesystem::path>& root, bool login_item_allowed,
      desktop_background::LoginSystem system, std::vector<std::string> process_args);

  [[nodiscard]] const std::optional<std::filesystem::path>& preferences_path() const { return path_; }
  [[nodiscard]] bool login_item_allowed() const { return login_allowed_; }
  [[nodiscard]] const desktop_background::LoginSystem& system() const { return system_; }
  [[nodiscard]] bool login_launch() const;

 private:
  std::optional<std::filesystem::path> path_;
  bool login_allowed_ = false;
  desktop_background::LoginSystem system_;
  std::vector<std::string> args_;
};

namespace native_desktop_background {

[[nodiscard]] Result<desktop_background::BackgroundPreferencesSnapshot> preferences_command(
    std::string_view label, DesktopBackgroundState& state);
[[nodiscard]] Result<desktop_background::BackgroundPreferencesSnapshot> set_preferences_command(
    std::string_view label, DesktopBackgroundState& state, const BackgroundPreferencesPatch& patch);
// Minimises the main window of a login-item launch when it is ready.
void window_ready(shell::Shell& app, shell::Window& window);

}  // namespace native_desktop_background
}  // namespace kelto
