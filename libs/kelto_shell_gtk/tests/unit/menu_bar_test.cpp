#include <gtest/gtest.h>

#include "gtk/menu_bar.hpp"

namespace kelto::shell::gtk {
namespace {

MenuItem normal(std::string id) {
  MenuItem m;
  m.id = std::move(id);
  m.text = m.id;
  return m;
}

TEST(GtkShellMenu, ReadsAccelerators) {
  auto ctrl = GDK_CONTROL_MASK;
  struct Case {
    const char* text;
    std::optional<Accelerator> expected;
  };
  const std::vector<Case> cases = {
      {"CmdOrCtrl+Q", Accelerator{GDK_KEY_q, ctrl}},
      {"CommandOrControl+Shift+Z", Accelerator{GDK_KEY_z, static_cast<GdkModifierType>(ctrl | GDK_SHIFT_MASK)}},
      {"Alt+F4", Accelerator{GDK_KEY_F4, GDK_MOD1_MASK}},
      {"F11", Accelerator{GDK_KEY_F11, static_cast<GdkModifierType>(0)}},
      {"Ctrl+1", Accelerator{GDK_KEY_1, ctrl}},
      {"Ctrl+PageDown", Accelerator{GDK_KEY_Page_Down, ctrl}},
      {"", std::nullopt},
      {"Ctrl+", std::nullopt},
      {"Hyper+Q", std::nullopt},
      {"Ctrl+F25", std::nullopt},
      {"Ctrl+F1x", std::nullopt},
      {"Ctrl+ñ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_accelerator(c.text), c.expected) << c.text;
}

TEST(GtkShellMenu, LeavesOutWhatThePlatformLacksWithoutStraySeparators) {
  // The application submenu as the desktop builds it, with one page item.
  std::vector<MenuItem> app = {predefined_item(PredefinedItem::about),    separator_item(),
                               normal("kelto.action:chat.new"),           separator_item(),
                               predefined_item(PredefinedItem::services), separator_item(),
                               predefined_item(PredefinedItem::hide),     predefined_item(PredefinedItem::hide_others),
                               predefined_item(PredefinedItem::show_all), separator_item(),
                               normal("kelto.quit")};
  auto shown = shown_items(app, "KELTO");
  std::vector<std::string> kinds;
  for (const auto& item : shown) {
    kinds.push_back(item.kind == MenuItem::Kind::separator ? "-"
                    : item.kind == MenuItem::Kind::predefined
                        ? predefined_look(item.predefined, "KELTO")->label
                        : item.id);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"About KELTO", "-", "kelto.action:chat.new", "-", "Hide", "Show All",
                                             "-", "kelto.quit"}));

  EXPECT_TRUE(
      shown_items({separator_item(), predefined_item(PredefinedItem::services), separator_item()}, "KELTO").empty());

  // Edit keys are shown but left to the web view; window keys are bound.
  auto copy = predefined_look(PredefinedItem::copy, "KELTO");
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy->bind_key);
  auto close = predefined_look(PredefinedItem::close_window, "KELTO");
  ASSERT_TRUE(close);
  EXPECT_TRUE(close->bind_key);
  EXPECT_TRUE(parse_accelerator(*close->accelerator));
}

}  // namespace
}  // namespace kelto::shell::gtk
