#include "launch/desktop_folders.hpp"

#include "kelto_platform/private_folder.hpp"
#include "kelto_platform/xdg_folders.hpp"

namespace kelto::desktop_folders {

namespace {

namespace fs = std::filesystem;
namespace xdg = platform::xdg;

std::optional<std::string> setting(const Environment& env, std::string_view name) {
  return desktop_release::trimmed_env_var(env, name);
}

xdg::Base base_of(Kind kind) { return kind == Kind::state ? xdg::Base::state : xdg::Base::config; }

void adopt(const std::optional<fs::path>& from, const std::optional<fs::path>& to, const fs::path& relative) {
  if (from && to) (void)xdg::move_once(*from, *to, relative);
}

}  // namespace

std::optional<fs::path> earlier_data_root(const Environment& env, bool packaged) {
  auto home = setting(env, "HOME");
  if (!home) return std::nullopt;
  return fs::path(*home) / (packaged ? ".kelto" : ".kelto-dev");
}

std::string_view app_folder(bool packaged) { return packaged ? xdg::kAppFolder : "kelto-dev"; }

std::optional<fs::path> data_root_set(const Environment& env, bool packaged) {
  if (packaged) {
    if (auto v = setting(env, "KELTO_PACKAGED_DATA_ROOT")) return fs::path(*v);
  }
  if (auto v = setting(env, "KELTO_HOME")) return fs::path(*v);
  if (auto v = setting(env, "KELTO_DATA_ROOT")) return fs::path(*v);
  return std::nullopt;
}

std::optional<fs::path> root(const Environment& env, bool packaged, Kind kind) {
  if (auto set = data_root_set(env, packaged)) return set;
  return xdg::app_dir(env, base_of(kind), app_folder(packaged));
}

bool app_state_set(const Environment& env, bool packaged) {
  return setting(env, "KELTO_APP_STATE_DIR") || (packaged && setting(env, "KELTO_PACKAGED_APP_STATE_DIR"));
}

std::optional<fs::path> state_folder(const Environment& env, bool packaged) {
  return xdg::app_dir(env, xdg::Base::state, app_folder(packaged));
}

void prepare_state_folder(const Environment& env, bool packaged) {
  if (data_root_set(env, packaged) && app_state_set(env, packaged)) return;
  if (auto state = state_folder(env, packaged)) (void)platform::PrivateFolder::create_missing(*state);
}

void adopt_earlier_files(const Environment& env, bool packaged) {
  auto data = xdg::app_dir(env, xdg::Base::data, app_folder(packaged));
  auto state = state_folder(env, packaged);
  if (!app_state_set(env, packaged)) {
    if (auto home = setting(env, "HOME")) {
      adopt(fs::path(*home) / "Library" / "Application Support" / (packaged ? "KELTO" : "KELTO Dev"), data, "");
    }
    adopt(data, state, "crash-incidents");
  }
  if (!data_root_set(env, packaged)) {
    auto earlier = earlier_data_root(env, packaged);
    for (const char* log : {"logs/desktop-launcher.log", "logs/desktop-launcher.log.previous"}) {
      adopt(earlier, state, log);
    }
    adopt(earlier, state, "desktop/window-placement.json");
    adopt(earlier, xdg::app_dir(env, xdg::Base::config, app_folder(packaged)), "desktop/background.json");
  }
}

std::vector<fs::path> own_folders(const Environment& env, bool packaged) {
  std::vector<fs::path> out;
  auto add = [&](xdg::Base base) {
    if (auto dir = xdg::app_dir(env, base, app_folder(packaged))) out.push_back(*dir);
  };
  // These folders are the desktop's alone whichever settings are made; the
  // data folder is not among them: it holds the secret items, which stay
  // unless the person removes their secrets.
  add(xdg::Base::state);
  add(xdg::Base::config);
  add(xdg::Base::cache);
  return out;
}

}  // namespace kelto::desktop_folders
