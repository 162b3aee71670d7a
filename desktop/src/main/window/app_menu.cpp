#include "main/window/app_menu.hpp"

#include <array>

#include "kelto_core/text.hpp"
#include "kelto_core/utf8.hpp"

namespace kelto::app_menu {

namespace {

using shell::MenuItem;
using shell::PredefinedItem;
using shell::predefined_item;
using shell::separator_item;

// Unicode scalar values of valid UTF-8 text; nothing when not valid.
std::optional<std::vector<std::uint32_t>> scalars(std::string_view text) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    auto cp = utf8::decode(text, i);
    if (!cp) return std::nullopt;
    out.push_back(cp->value);
    i += cp->length;
  }
  return out;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool action_part(std::string_view part, std::size_t max) {
  if (part.empty() || part.size() > max || !(part[0] >= 'a' && part[0] <= 'z')) return false;
  for (char c : part) {
    if (!ascii_letter(c)) return false;
  }
  return true;
}

std::optional<std::string> normalized_key(std::string_view key) {
  if (key.empty()) return std::nullopt;
  if (key.size() == 1) {
    char c = key[0];
    if (c == ' ') return "Space";
    if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c - 'a' + 'A'));
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return std::string(1, c);
    static constexpr std::string_view kPunctuation = ",./;'[]\\-=`";
    if (kPunctuation.find(c) != std::string_view::npos) return std::string(1, c);
    return std::nullopt;
  }
  static constexpr std::array<std::string_view, 9> kKept = {
      "Tab", "End", "Home", "Enter", "Escape", "Delete", "PageUp", "PageDown", "Backspace"};
  for (auto k : kKept) {
    if (k == key) return std::string(key);
  }
  if (key == "ArrowUp") return "Up";
  if (key == "ArrowDown") return "Down";
  if (key == "ArrowLeft") return "Left";
  if (key == "ArrowRight") return "Right";
  if (key[0] == 'F') {
    // "F" and a number from 1 to 24 read as an unsigned 8-bit value: leading
    // zeros and one leading plus sign are accepted.
    auto value = text::unsigned_8bit_decimal(key.substr(1));
    if (value && *value >= 1 && *value <= 24) return std::string(key);
  }
  return std::nullopt;
}

std::string_view glyph(std::string_view part) {
  struct Row {
    std::string_view part;
    std::string_view glyph;
  };
  static constexpr std::array<Row, 17> kGlyphs = {{
      {"CmdOrCtrl", "\u2318"}, {"Ctrl", "\u2303"},     {"Alt", "\u2325"},      {"Shift", "\u21e7"},
      {"Escape", "\u238b"},    {"Enter", "\u21a9"},    {"Tab", "\u21e5"},      {"Backspace", "\u232b"},
      {"Delete", "\u2326"},    {"Up", "\u2191"},       {"Down", "\u2193"},     {"Left", "\u2190"},
      {"Right", "\u2192"},     {"Home", "\u2196"},     {"End", "\u2198"},      {"PageUp", "\u21de"},
      {"PageDown", "\u21df"},
  }};
  for (const auto& row : kGlyphs) {
    if (row.part == part) return row.glyph;
  }
  return part;
}

std::vector<const AppMenuItemModel*> items_in(const std::optional<AppMenuModel>& model,
                                              std::string_view menu) {
  std::vector<const AppMenuItemModel*> out;
  if (!model) return out;
  for (const auto& item : model->items) {
    if (item.menu == menu) out.push_back(&item);
  }
  return out;
}

void add_items(std::vector<MenuItem>& submenu, const std::vector<const AppMenuItemModel*>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = *items[i];
    if (i > 0 && item.separator_before) submenu.push_back(separator_item());
    MenuItem m;
    m.id = std::string(kActionPrefix) + item.action;
    m.text = item.label;
    if (item.binding) {
      if (auto display = shortcut_display(*item.binding)) m.text += "  " + *display;
    }
    m.enabled = item.enabled;
    submenu.push_back(std::move(m));
  }
}

}  // namespace

bool plain_text(std::string_view text, std::size_t max) {
  auto chars = scalars(text);
  if (!chars || chars->empty() || chars->size() > max) return false;
  for (auto cp : *chars) {
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return false;
  }
  return true;
}

bool valid_action(std::string_view action) {
  auto dot = action.find('.');
  if (dot == std::string_view::npos) return false;
  return action_part(action.substr(0, dot), 32) && action_part(action.substr(dot + 1), 48);
}

std::optional<std::string> shortcut_display(const AppMenuBinding& binding) {
  auto key = normalized_key(binding.key);
  if (!key) return std::nullopt;
  bool primary = binding.primary.value_or(false);
  bool ctrl = binding.ctrl.value_or(false);
  bool alt = binding.alt.value_or(false);
  bool shift = binding.shift.value_or(false);
  if (primary && !ctrl) {
    // Combinations the system keeps for itself.
    if (!alt && !shift) {
      static constexpr std::array<std::string_view, 12> kReserved = {
          "Space", "Tab", "A", "C", "H", "M", "Q", "V", "W", "X", "Z", "`"};
      for (auto r : kReserved) {
        if (r == *key) return std::nullopt;
      }
    } else if (shift && !alt) {
      if (*key == "3" || *key == "4" || *key == "5" || *key == "Z") return std::nullopt;
    } else if (alt && !shift) {
      if (*key == "H" || *key == "Escape") return std::nullopt;
    }
  }
  std::vector<std::string> parts;
  if (primary) parts.emplace_back("CmdOrCtrl");
  if (ctrl) parts.emplace_back("Ctrl");
  if (alt) parts.emplace_back("Alt");
  if (shift) parts.emplace_back("Shift");
  if (parts.empty() && !key->starts_with('F')) return std::nullopt;
  std::string joined;
  for (const auto& p : parts) joined += p + "+";
  joined += *key;
  // Split at "+" again: the key itself may be "+"-free only, but the join
  // and split keep the glyph rule in one place.
  std::string out;
  std::size_t at = 0;
  for (;;) {
    auto plus = joined.find('+', at);
    auto part = std::string_view(joined).substr(at, plus == std::string::npos ? std::string::npos : plus - at);
    out += glyph(part);
    if (plus == std::string::npos) break;
    at = plus + 1;
  }
  return out;
}

Result<AppMenuModel> validate(AppMenuModel model) {
  auto invalid = [] { return fail("app_menu_model_invalid"); };
  if (model.schema_version != 1) return invalid();
  if (model.items.size() > kMaxItems) return invalid();
  for (const auto* label : {&model.labels.file, &model.labels.edit, &model.labels.view,
                            &model.labels.go, &model.labels.window, &model.labels.help}) {
    if (!plain_text(*label, 40)) return invalid();
  }
  for (auto& item : model.items) {
    static constexpr std::array<std::string_view, 5> kMenus = {"app", "file", "view", "go", "help"};
    bool known = false;
    for (auto m : kMenus) known = known || m == item.menu;
    if (!known || !valid_action(item.action) || !plain_text(item.label, 80)) return invalid();
    if (item.binding && !plain_text(item.binding->key, 32)) return invalid();
    item.enabled = item.enabled && model.ready;
  }
  return model;
}

Result<shell::MenuBar> build_menu(std::string_view product_name,
                                  const std::optional<AppMenuModel>& model) {
  AppMenuLabels labels{"File", "Edit", "View", "Go", "Window", "Help"};
  if (model) labels = model->labels;
  shell::MenuBar bar;

  shell::Submenu app{std::string(product_name), {}};
  app.items.push_back(predefined_item(PredefinedItem::about));
  app.items.push_back(separator_item());
  auto app_items = items_in(model, "app");
  if (!app_items.empty()) {
    add_items(app.items, app_items);
    app.items.push_back(separator_item());
  }
  app.items.push_back(predefined_item(PredefinedItem::services));
  app.items.push_back(separator_item());
  app.items.push_back(predefined_item(PredefinedItem::hide));
  app.items.push_back(predefined_item(PredefinedItem::hide_others));
  app.items.push_back(predefined_item(PredefinedItem::show_all));
  app.items.push_back(separator_item());
  MenuItem quit;
  quit.id = std::string(kQuitId);
  quit.text = "Quit " + std::string(product_name);
  quit.accelerator = "CmdOrCtrl+Q";
  quit.enabled = true;
  app.items.push_back(std::move(quit));
  bar.submenus.push_back(std::move(app));

  shell::Submenu file{labels.file, {}};
  auto file_items = items_in(model, "file");
  if (!file_items.empty()) {
    add_items(file.items, file_items);
    file.items.push_back(separator_item());
  }
  file.items.push_back(predefined_item(PredefinedItem::close_window));
  bar.submenus.push_back(std::move(file));

  shell::Submenu edit{labels.edit, {}};
  edit.items = {predefined_item(PredefinedItem::undo),  predefined_item(PredefinedItem::redo),
                separator_item(),
                predefined_item(PredefinedItem::cut),   predefined_item(PredefinedItem::copy),
                predefined_item(PredefinedItem::paste), predefined_item(PredefinedItem::select_all)};
  bar.submenus.push_back(std::move(edit));

  for (auto [name, title] : {std::pair<std::string_view, const std::string*>{"view", &labels.view},
                             std::pair<std::string_view, const std::string*>{"go", &labels.go}}) {
    auto items = items_in(model, name);
    if (items.empty()) continue;
    shell::Submenu sub{*title, {}};
    add_items(sub.items, items);
    bar.submenus.push_back(std::move(sub));
  }

  shell::Submenu window{labels.window, {}};
  window.items = {predefined_item(PredefinedItem::minimize), predefined_item(PredefinedItem::maximize),
                  separator_item(), predefined_item(PredefinedItem::fullscreen)};
  bar.submenus.push_back(std::move(window));

  if (auto help_items = items_in(model, "help"); !help_items.empty()) {
    shell::Submenu help{labels.help, {}};
    add_items(help.items, help_items);
    bar.submenus.push_back(std::move(help));
  }
  return bar;
}

Result<json::Value> update_command(shell::Shell& app, std::string_view label, AppMenuModel model) {
  if (label != "main") return fail("app_menu_window_invalid");
  auto checked = KELTO_TRY(validate(std::move(model)));
  auto menu = build_menu(app.context().package.name, checked);
  if (!menu || !app.set_menu(*menu)) return fail("app_menu_unavailable");
  json::Object answer;
  answer.push_back(json::Member{"applied", json::Value(true)});
  return json::Value(std::move(answer));
}

void handle_menu_event(shell::Shell& app, const shell::MenuEvent& event,
                       const std::function<void()>& guarded_quit) {
  if (event.id == kQuitId) {
    if (guarded_quit) guarded_quit();
    return;
  }
  if (event.id.size() < kActionPrefix.size() || !event.id.starts_with(kActionPrefix)) return;
  auto action = std::string_view(event.id).substr(kActionPrefix.size());
  if (!valid_action(action)) return;
  auto main = app.window("main");
  if (!main) return;
  (void)main->show();
  (void)main->unminimize();
  (void)main->set_focus();
  json::Object payload;
  payload.push_back(json::Member{"action", json::Value(action)});
  (void)app.emit_to("main", kMenuActionEvent, json::Value(std::move(payload)));
}

}  // namespace kelto::app_menu
