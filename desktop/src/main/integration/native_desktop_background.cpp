#include "main/integration/native_desktop_background.hpp"

namespace kelto {

std::shared_ptr<DesktopBackgroundState> DesktopBackgroundState::load(
    const std::optional<std::filesystem::path>& root, bool login_item_allowed,
    desktop_background::LoginSystem system, std::vector<std::string> process_args) {
  auto state = std::make_shared<DesktopBackgroundState>();
  if (root) {
    state->path_ = desktop_background::preferences_path(*root);
    desktop_background::read_keep_running(*state->path_);
  }
  state->login_allowed_ = login_item_allowed;
  state->system_ = std::move(system);
  state->args_ = std::move(process_args);
  return state;
}

bool DesktopBackgroundState::login_launch() const {
  for (const auto& arg : args_) {
    if (arg == desktop_background::kLoginLaunchArgument) return true;
  }
  return false;
}

namespace native_desktop_background {

Result<desktop_background::BackgroundPreferencesSnapshot> preferences_command(
    std::string_view label, DesktopBackgroundState& state) {
  if (label != "main") return fail("desktop_background_unauthorized_window");
  return desktop_background::snapshot(state.system(), state.login_item_allowed());
}

Result<desktop_background::BackgroundPreferencesSnapshot> set_preferences_command(
    std::string_view label, DesktopBackgroundState& state, const BackgroundPreferencesPatch& patch) {
  if (label != "main") return fail("desktop_background_unauthorized_window");
  if (patch.keep_running_on_close) {
    if (!state.preferences_path()) return fail("desktop_background_unavailable");
    KELTO_TRY_STATUS(
        desktop_background::write_keep_running(*state.preferences_path(), *patch.keep_running_on_close));
  }
  if (!patch.launch_at_login) {
    return desktop_background::snapshot(state.system(), state.login_item_allowed());
  }
  auto entry = desktop_background::login_entry(state.system());
  if (!state.login_item_allowed() || !entry) return fail("desktop_login_entry_unsupported");
  KELTO_TRY_STATUS(desktop_background::set_login_item(*entry, *patch.launch_at_login));
  return desktop_background::snapshot(state.system(), true);
}

void window_ready(shell::Shell& app, shell::Window& window) {
  if (window.label() != "main") return;
  auto state = app.states().get<DesktopBackgroundState>();
  if (state && state->login_launch()) (void)window.minimize();
}

}  // namespace native_desktop_background
}  // namespace kelto
