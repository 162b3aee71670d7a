#pragma once

// The application menu: a fixed skeleton of standard submenus that the page
// of the main window fills with its own items through a checked menu model.
// Choosing a page item brings the main window forward and hands the item's
// action to the page; the Quit item goes through the quit guard.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "kelto_platform/shell.hpp"

namespace kelto {

struct AppMenuBinding {
  std::string key;
  std::optional<std::string> code;
  std::optional<bool> primary;
  std::optional<bool> ctrl;
  std::optional<bool> alt;
  std::optional<bool> shift;
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(
      json::required("key", &AppMenuBinding::key), json::nullable("code", &AppMenuBinding::code),
      json::nullable("primary", &AppMenuBinding::primary), json::nullable("ctrl", &AppMenuBinding::ctrl),
      json::nullable("alt", &AppMenuBinding::alt), json::nullable("shift", &AppMenuBinding::shift));
};

struct AppMenuItemModel {
  std::string menu;
  std::string action;
  std::string label;
  bool enabled = false;
  bool separator_before = false;
  std::optional<AppMenuBinding> binding;
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys =
      json::keys(json::required("menu", &AppMenuItemModel::menu),
                 json::required("action", &AppMenuItemModel::action),
                 json::required("label", &AppMenuItemModel::label),
                 json::required("enabled", &AppMenuItemModel::enabled),
                 json::required("separator_before", &AppMenuItemModel::separator_before),
                 json::nullable("binding", &AppMenuItemModel::binding));
};

struct AppMenuLabels {
  std::string file;
  std::string edit;
  std::string view;
  std::string go;
  std::string window;
  std::string help;
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(
      json::required("file", &AppMenuLabels::file), json::required("edit", &AppMenuLabels::edit),
      json::required("view", &AppMenuLabels::view), json::required("go", &AppMenuLabels::go),
      json::required("window", &AppMenuLabels::window), json::required("help", &AppMenuLabels::help));
};

struct AppMenuModel {
  std::uint8_t schema_version = 0;
  bool ready = false;
  AppMenuLabels labels;
  std::vector<AppMenuItemModel> items;
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(json::required("schema_version", &AppMenuModel::schema_version),
                                          json::required("ready", &AppMenuModel::ready),
                                          json::required("labels", &AppMenuModel::labels),
                                          json::required("items", &AppMenuModel::items));
};

namespace app_menu {

inline constexpr std::string_view kQuitId = "kelto.quit";
inline constexpr std::string_view kActionPrefix = "kelto.action:";
inline constexpr std::string_view kMenuActionEvent = "kelto://app-menu-action";
inline constexpr std::string_view kQuitRequestedEvent = "kelto://app-quit-requested";
inline constexpr std::size_t kMaxItems = 40;

// Not empty, at most `max` characters (Unicode scalar values), no control
// character (below U+0020, U+007F to U+009F).
[[nodiscard]] bool plain_text(std::string_view text, std::size_t max);
// "group.action": letters only, each part starting with a lower-case letter,
// 1-32 and 1-48 characters.
[[nodiscard]] bool valid_action(std::string_view action);
// The glyphs of a binding ("⌘⇧K"), or nothing when it shows none.
[[nodiscard]] std::optional<std::string> shortcut_display(const AppMenuBinding& binding);
// Checks the model and folds "ready" into each item's "enabled"; fails
// with "app_menu_model_invalid".
[[nodiscard]] Result<AppMenuModel> validate(AppMenuModel model);

// The whole menu bar; titles from the model or the defaults.
[[nodiscard]] Result<shell::MenuBar> build_menu(std::string_view product_name,
                                                const std::optional<AppMenuModel>& model);

// The web-UI command: "app_menu_window_invalid", "app_menu_model_invalid"
// or "app_menu_unavailable"; answers {"applied": true}.
[[nodiscard]] Result<json::Value> update_command(shell::Shell& app, std::string_view label,
                                                 AppMenuModel model);

// The menu-event hook.
void handle_menu_event(shell::Shell& app, const shell::MenuEvent& event,
                       const std::function<void()>& guarded_quit);

}  // namespace app_menu
}  // namespace kelto
