#pragma once

// The application menu as a GtkMenuBar. The port's menu bar is data; this
// turns it into widgets for one window. Predefined items do what the
// platform does for them here (the edit items act on the focused web view,
// Close Window asks the window to close); Services and Hide Others have no
// meaning on this platform and are left out, together with the separators
// that would then stand at an edge or twice in a row.
//
// Only items that carry an accelerator in the model (the desktop's Quit),
// and the window items, bind a key; the edit items show their usual keys
// without binding them, because the web view performs those keys itself and
// a page must keep receiving its own shortcuts.

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_platform/shell.hpp"

namespace kelto::shell::gtk {

struct Accelerator {
  guint key = 0;
  GdkModifierType modifiers = static_cast<GdkModifierType>(0);
  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// Reads "CmdOrCtrl+Q", "Ctrl+Shift+Z", "Alt+F4", "F11": modifiers
// CmdOrCtrl, CommandOrControl, Cmd, Command, Ctrl, Control (all Control
// here), Alt, Option, Shift, Super; then one key: a letter, a digit, F1 to
// F24, or Space, Tab, Enter, Escape, Backspace, Delete, Home, End, PageUp,
// PageDown and the arrows. Nothing when the text is not one of those.
[[nodiscard]] std::optional<Accelerator> parse_accelerator(std::string_view text);

struct PredefinedLook {
  std::string label;
  std::optional<std::string> accelerator;  // as parse_accelerator reads it
  bool bind_key = false;                   // false: the key is only shown
};
// How a predefined item looks here; nothing for the items left out.
[[nodiscard]] std::optional<PredefinedLook> predefined_look(PredefinedItem item,
                                                            std::string_view product_name);

// The items a submenu shows on this platform.
[[nodiscard]] std::vector<MenuItem> shown_items(const std::vector<MenuItem>& items,
                                                std::string_view product_name);

// Main thread: the menu bar of one window; `activate` runs on the main
// thread for every item chosen (by click or bound key).
[[nodiscard]] GtkWidget* build_menu_bar(const MenuBar& menu, std::string_view product_name,
                                        GtkAccelGroup* accel,
                                        const std::function<void(const MenuItem&)>& activate);

}  // namespace kelto::shell::gtk
