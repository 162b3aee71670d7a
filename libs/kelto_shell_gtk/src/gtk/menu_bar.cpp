#include "gtk/menu_bar.hpp"

#include <array>
#include <charconv>
#include <memory>
#include <utility>

namespace kelto::shell::gtk {

namespace {

std::vector<std::string_view> split_plus(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) return parts;
    start = plus + 1;
  }
}

std::optional<guint> key_of(std::string_view name) {
  if (name.size() == 1) {
    char c = name[0];
    if (c >= 'A' && c <= 'Z') return static_cast<guint>(GDK_KEY_a + (c - 'A'));
    if (c >= 'a' && c <= 'z') return static_cast<guint>(GDK_KEY_a + (c - 'a'));
    if (c >= '0' && c <= '9') return static_cast<guint>(GDK_KEY_0 + (c - '0'));
    return std::nullopt;
  }
  static constexpr std::array<std::pair<std::string_view, guint>, 15> kNamed{{
      {"Space", GDK_KEY_space},
      {"Tab", GDK_KEY_Tab},
      {"Enter", GDK_KEY_Return},
      {"Escape", GDK_KEY_Escape},
      {"Backspace", GDK_KEY_BackSpace},
      {"Delete", GDK_KEY_Delete},
      {"Home", GDK_KEY_Home},
      {"End", GDK_KEY_End},
      {"PageUp", GDK_KEY_Page_Up},
      {"PageDown", GDK_KEY_Page_Down},
      {"Up", GDK_KEY_Up},
      {"Down", GDK_KEY_Down},
      {"Left", GDK_KEY_Left},
      {"Right", GDK_KEY_Right},
      {"Plus", GDK_KEY_plus},
  }};
  for (const auto& [text, key] : kNamed) {
    if (text == name) return key;
  }
  if (name.size() >= 2 && name[0] == 'F') {
    unsigned number = 0;
    auto digits = name.substr(1);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error == std::errc() && end == digits.data() + digits.size() && number >= 1 && number <= 24) {
      return static_cast<guint>(GDK_KEY_F1 + (number - 1));
    }
  }
  return std::nullopt;
}

struct Activation {
  std::function<void(const MenuItem&)> activate;
  MenuItem item;
  static void run(GtkMenuItem*, gpointer data) {
    auto* self = static_cast<Activation*>(data);
    self->activate(self->item);
  }
  static void release(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }
};

GtkWidget* item_widget(const MenuItem& item, std::string_view product_name, GtkAccelGroup* accel,
                       const std::function<void(const MenuItem&)>& activate) {
  if (item.kind == MenuItem::Kind::separator) return gtk_separator_menu_item_new();
  std::string label = item.text;
  std::optional<std::string> accelerator = item.accelerator;
  bool bind = item.accelerator.has_value();
  if (item.kind == MenuItem::Kind::predefined) {
    auto look = predefined_look(item.predefined, product_name);
    if (!look) return nullptr;
    label = look->label;
    accelerator = look->accelerator;
    bind = look->bind_key;
  }
  // Labels are the page's text: no mnemonics are read from them.
  GtkWidget* widget = gtk_menu_item_new_with_label(label.c_str());
  gtk_widget_set_sensitive(widget, item.enabled);
  if (accelerator) {
    if (auto parsed = parse_accelerator(*accelerator)) {
      if (bind) {
        gtk_widget_add_accelerator(widget, "activate", accel, parsed->key, parsed->modifiers,
                                   GTK_ACCEL_VISIBLE);
      } else if (auto* shown = GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(widget)))) {
        gtk_accel_label_set_accel(shown, parsed->key, parsed->modifiers);
      }
    }
  }
  g_signal_connect_data(widget, "activate", G_CALLBACK(&Activation::run),
                        new Activation{activate, item}, &Activation::release, GConnectFlags(0));
  return widget;
}

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto parts = split_plus(text);
  Accelerator out;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto part = parts[i];
    int mod = 0;
    if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Cmd" || part == "Command" ||
        part == "Ctrl" || part == "Control") {
      mod = GDK_CONTROL_MASK;
    } else if (part == "Alt" || part == "Option") {
      mod = GDK_MOD1_MASK;
    } else if (part == "Shift") {
      mod = GDK_SHIFT_MASK;
    } else if (part == "Super") {
      mod = GDK_SUPER_MASK;
    } else {
      return std::nullopt;
    }
    out.modifiers = static_cast<GdkModifierType>(out.modifiers | mod);
  }
  auto key = key_of(parts.back());
  if (!key) return std::nullopt;
  out.key = *key;
  return out;
}

std::optional<PredefinedLook> predefined_look(PredefinedItem item, std::string_view product_name) {
  auto shown = [](std::string label, std::string key) {
    return PredefinedLook{std::move(label), std::move(key), false};
  };
  auto bound = [](std::string label, std::string key) {
    return PredefinedLook{std::move(label), std::move(key), true};
  };
  switch (item) {
    case PredefinedItem::about:
      return PredefinedLook{"About " + std::string(product_name), std::nullopt, false};
    case PredefinedItem::services:
    case PredefinedItem::hide_others:
      return std::nullopt;
    case PredefinedItem::hide:
      return bound("Hide", "Ctrl+H");
    case PredefinedItem::show_all:
      return PredefinedLook{"Show All", std::nullopt, false};
    case PredefinedItem::close_window:
      return bound("Close Window", "Ctrl+W");
    case PredefinedItem::undo:
      return shown("Undo", "Ctrl+Z");
    case PredefinedItem::redo:
      return shown("Redo", "Ctrl+Shift+Z");
    case PredefinedItem::cut:
      return shown("Cut", "Ctrl+X");
    case PredefinedItem::copy:
      return shown("Copy", "Ctrl+C");
    case PredefinedItem::paste:
      return shown("Paste", "Ctrl+V");
    case PredefinedItem::select_all:
      return shown("Select All", "Ctrl+A");
    case PredefinedItem::minimize:
      return bound("Minimize", "Ctrl+M");
    case PredefinedItem::maximize:
      return PredefinedLook{"Maximize", std::nullopt, false};
    case PredefinedItem::fullscreen:
      return PredefinedLook{"Fullscreen", std::nullopt, false};
  }
  return std::nullopt;
}

std::vector<MenuItem> shown_items(const std::vector<MenuItem>& items, std::string_view product_name) {
  std::vector<MenuItem> out;
  for (const auto& item : items) {
    if (item.kind == MenuItem::Kind::predefined && !predefined_look(item.predefined, product_name)) continue;
    if (item.kind == MenuItem::Kind::separator &&
        (out.empty() || out.back().kind == MenuItem::Kind::separator)) {
      continue;
    }
    out.push_back(item);
  }
  while (!out.empty() && out.back().kind == MenuItem::Kind::separator) out.pop_back();
  return out;
}

GtkWidget* build_menu_bar(const MenuBar& menu, std::string_view product_name, GtkAccelGroup* accel,
                          const std::function<void(const MenuItem&)>& activate) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& submenu : menu.submenus) {
    GtkWidget* top = gtk_menu_item_new_with_label(submenu.title.c_str());
    GtkWidget* list = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(list), accel);
    for (const auto& item : shown_items(submenu.items, product_name)) {
      if (GtkWidget* widget = item_widget(item, product_name, accel, activate)) {
        gtk_menu_shell_append(GTK_MENU_SHELL(list), widget);
      }
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), list);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  gtk_widget_show_all(bar);
  return bar;
}

}  // namespace kelto::shell::gtk
