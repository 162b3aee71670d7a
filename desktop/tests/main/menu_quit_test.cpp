// The application menu and the quit guard: the model checks, the shortcut
// glyphs, the menu bar, menu events, the guard's listeners and the system's
// termination question.

#include <gtest/gtest.h>

#include "harness.hpp"
#include "main/window/app_menu.hpp"
#include "main/window/native_quit_guard.hpp"

namespace kelto::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

AppMenuBinding binding(std::string key, bool primary = false, bool ctrl = false, bool alt = false,
                       bool shift = false) {
  return AppMenuBinding{std::move(key), std::nullopt, primary, ctrl, alt, shift};
}

TEST(AppMenu, ShortcutDisplaysUseGlyphsAndSkipReservedCombinations) {
  struct Case {
    AppMenuBinding b;
    std::optional<std::string> display;
  };
  const Case cases[] = {
      {binding("k", true, false, false, true), "\u2318\u21e7K"},
      {binding(" ", false, true), "\u2303Space"},
      {binding("F5"), "F5"},
      {binding("F05"), "F05"},
      {binding("F+7"), "F7"},  // joined and split again at "+"
      {binding("F25"), std::nullopt},
      {binding("F0"), std::nullopt},
      {binding("f"), "F"},
      {binding("k"), std::nullopt},
      {binding("q", true), std::nullopt},
      {binding("`", true), std::nullopt},
      {binding("Tab", true), std::nullopt},
      {binding("z", true, false, false, true), std::nullopt},
      {binding("3", true, false, false, true), std::nullopt},
      {binding("h", true, false, true), std::nullopt},
      {binding("Escape", true, false, true), std::nullopt},
      {binding("q", true, true), "\u2318\u2303Q"},
      {binding("ArrowUp", true, false, true), "\u2318\u2325\u2191"},
      {binding("PageDown", false, false, false, true), "\u21e7\u21df"},
      {binding("Enter", true), "\u2318\u21a9"},
      {binding("Backspace", true), "\u2318\u232b"},
      {binding(",", true), "\u2318,"},
      {binding("\xc3\xa9", true), std::nullopt},
      {binding("Insert", true), std::nullopt},
      {binding("", true), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(app_menu::shortcut_display(c.b), c.display) << c.b.key;
}

TEST(AppMenu, ActionsAndPlainTextAreChecked) {
  for (const char* good : {"chat.newChat", "a.b", "view.toggleSidebar"}) EXPECT_TRUE(app_menu::valid_action(good));
  for (const char* bad : {"Chat.new", "chat", "chat.new2", "chat.new.x", "chat.", ".new", "chat.New", "ch_at.new",
                          "chat.new-x", ""}) {
    EXPECT_FALSE(app_menu::valid_action(bad)) << bad;
  }
  EXPECT_TRUE(app_menu::valid_action(std::string(32, 'a') + "." + std::string(48, 'b')));
  EXPECT_FALSE(app_menu::valid_action(std::string(33, 'a') + ".b"));
  EXPECT_FALSE(app_menu::valid_action("a." + std::string(49, 'b')));
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "\xc3\xa9";
  EXPECT_TRUE(app_menu::plain_text(forty, 40));
  EXPECT_FALSE(app_menu::plain_text(forty + "x", 40));
  EXPECT_FALSE(app_menu::plain_text("", 40));
  EXPECT_FALSE(app_menu::plain_text("a\tb", 40));
  EXPECT_FALSE(app_menu::plain_text("a\nb", 40));
  EXPECT_FALSE(app_menu::plain_text("a\xc2\x85", 40));
  EXPECT_FALSE(app_menu::plain_text("bad\xff", 40));
}

AppMenuModel model(std::vector<AppMenuItemModel> items, bool ready = true) {
  return AppMenuModel{1, ready, AppMenuLabels{"Archivo", "Editar", "Ver", "Ir", "Ventana", "Ayuda"}, std::move(items)};
}

AppMenuItemModel item(std::string menu, std::string action, bool separator = false,
                      std::optional<AppMenuBinding> b = std::nullopt) {
  return AppMenuItemModel{std::move(menu), std::move(action), "Label", true, separator, std::move(b)};
}

TEST(AppMenu, ModelsBreakingARuleAreRefused) {
  EXPECT_TRUE(app_menu::validate(model({})));
  EXPECT_TRUE(app_menu::validate(model(std::vector<AppMenuItemModel>(40, item("file", "file.x")))));
  EXPECT_FALSE(app_menu::validate(model(std::vector<AppMenuItemModel>(41, item("file", "file.x")))));
  auto v2 = model({});
  v2.schema_version = 2;
  EXPECT_FALSE(app_menu::validate(v2));
  EXPECT_FALSE(app_menu::validate(model({item("edit", "edit.x")})));
  EXPECT_FALSE(app_menu::validate(model({item("window", "w.x")})));
  EXPECT_FALSE(app_menu::validate(model({item("file", "File.x")})));
  auto long_key = item("file", "file.x", false, binding(std::string(33, 'k')));
  EXPECT_FALSE(app_menu::validate(model({long_key})));
  auto empty_label = model({});
  empty_label.labels.go = "";
  EXPECT_FALSE(app_menu::validate(empty_label));
  auto greyed = app_menu::validate(model({item("file", "file.x")}, false));
  ASSERT_TRUE(greyed);
  EXPECT_FALSE(greyed->items[0].enabled);
}

std::vector<std::string> describe(const shell::Submenu& submenu) {
  std::vector<std::string> out;
  for (const auto& i : submenu.items) {
    switch (i.kind) {
      case shell::MenuItem::Kind::separator: out.push_back("-"); break;
      case shell::MenuItem::Kind::predefined: out.push_back("#" + std::to_string(static_cast<int>(i.predefined))); break;
      case shell::MenuItem::Kind::normal: out.push_back(i.id + "|" + i.text + (i.enabled ? "" : "|off")); break;
    }
  }
  return out;
}

TEST(AppMenu, TheBarHasTheSkeletonAndThePagesItems) {
  auto plain = app_menu::build_menu("KELTO", std::nullopt);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->submenus.size(), 4u);
  EXPECT_EQ(plain->submenus[0].title, "KELTO");
  EXPECT_EQ(plain->submenus[1].title, "File");
  EXPECT_EQ(plain->submenus[3].title, "Window");
  EXPECT_THAT(describe(plain->submenus[0]), ElementsAre("#0", "-", "#1", "-", "#2", "#3", "#4", "-",
                                                        "kelto.quit|Quit KELTO"));
  EXPECT_EQ(plain->submenus[0].items.back().accelerator, "CmdOrCtrl+Q");
  EXPECT_THAT(describe(plain->submenus[1]), ElementsAre("#5"));

  auto m = app_menu::validate(model({item("app", "app.about", true), item("file", "file.new", true),
                                     item("file", "file.open", true, binding("o", true)),
                                     item("help", "help.docs"), item("go", "go.back")},
                                    true));
  ASSERT_TRUE(m);
  auto bar = app_menu::build_menu("KELTO", *m);
  ASSERT_TRUE(bar);
  std::vector<std::string> titles;
  for (const auto& s : bar->submenus) titles.push_back(s.title);
  EXPECT_THAT(titles, ElementsAre("KELTO", "Archivo", "Editar", "Ir", "Ventana", "Ayuda"));
  EXPECT_THAT(describe(bar->submenus[0]),
              ElementsAre("#0", "-", "kelto.action:app.about|Label", "-", "#1", "-", "#2", "#3", "#4", "-",
                          "kelto.quit|Quit KELTO"));
  EXPECT_THAT(describe(bar->submenus[1]),
              ElementsAre("kelto.action:file.new|Label", "-", "kelto.action:file.open|Label  \u2318O", "-", "#5"));
}

TEST(AppMenu, TheUpdateCommandAppliesAModelFromTheMainWindowOnly) {
  Harness h;
  shell::WindowConfig chat;
  chat.label = "chat-1";
  ASSERT_TRUE(h.shell().create_window(chat));
  auto payload = parse(R"({"model":{"schema_version":1,"ready":false,
      "labels":{"file":"F","edit":"E","view":"V","go":"G","window":"W","help":"H"},
      "items":[{"menu":"view","action":"view.zoom","label":"Zoom","enabled":true,"separator_before":false,
                "binding":{"key":"=","primary":true}}]}})");
  auto applied = h.call("main", "app_menu_update_command", payload);
  EXPECT_EQ(applied.body, R"({"applied":true})");
  auto menu = h.shell().menu();
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->submenus[3].title, "V");
  EXPECT_THAT(describe(menu->submenus[3]), ElementsAre("kelto.action:view.zoom|Zoom  \u2318=|off"));
  // A chat window is refused by the permission table; a bad model by the command.
  EXPECT_EQ(h.call("chat-1", "app_menu_update_command", payload).body,
            "\"Command app_menu_update_command not allowed by ACL\"");
  auto bad = parse(R"({"model":{"schema_version":1,"ready":true,
      "labels":{"file":"F","edit":"E","view":"V","go":"G","window":"W","help":"H"},
      "items":[{"menu":"edit","action":"edit.x","label":"X","enabled":true,"separator_before":false}]}})");
  EXPECT_EQ(h.call("main", "app_menu_update_command", bad).body, "\"app_menu_model_invalid\"");
  EXPECT_EQ(h.shell().menu()->submenus[3].title, "V");
  auto unknown_key = parse(R"({"model":{"schema_version":1,"ready":true,"extra":1,
      "labels":{"file":"F","edit":"E","view":"V","go":"G","window":"W","help":"H"},"items":[]}})");
  EXPECT_THAT(h.call("main", "app_menu_update_command", unknown_key).body, HasSubstr("invalid args `model`"));
  EXPECT_EQ(app_menu::update_command(h.shell(), "chat-1", model({})), std::unexpected(Reason("app_menu_window_invalid")));
}

TEST(AppMenu, MenuEventsReachTheMainPage) {
  Harness h;
  h.shell().click_menu("kelto.action:chat.newChat");
  h.shell().click_menu("kelto.action:Chat.new");
  h.shell().click_menu("kelto.action:");
  h.shell().click_menu("other");
  auto events = h.shell().events("main");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "kelto://app-menu-action");
  EXPECT_EQ(events[0].payload, R"({"action":"chat.newChat"})");
}

// ------------------------------------------------------------------ quit guard

TEST(QuitGuard, ListenersBelongToThePageThatRegisteredThem) {
  NativeQuitGuardState guard;
  guard.page_started();
  auto first = guard.register_listener("main");
  auto second = guard.register_listener("main");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, (QuitGuardLease{1, 1}));
  EXPECT_EQ(*second, (QuitGuardLease{1, 2}));
  EXPECT_EQ(guard.register_listener("chat-1"), std::unexpected(Reason("desktop_quit_guard_window_invalid")));
  guard.page_finished();
  EXPECT_EQ(guard.unregister("main", *first), false);
  EXPECT_TRUE(guard.validate_listener("main", *second));
  EXPECT_EQ(guard.unregister("main", QuitGuardLease{1, 99}), false);
  EXPECT_EQ(guard.unregister("main", *second), true);
  EXPECT_TRUE(guard.listener_known_absent());
  auto third = guard.register_listener("main");
  guard.page_started();  // a reload: leases of the old page go stale
  EXPECT_EQ(guard.unregister("main", *third), false);
  EXPECT_EQ(guard.validate_listener("main", *third), std::unexpected(Reason("desktop_quit_guard_listener_invalid")));
  EXPECT_EQ(guard.register_listener("main")->listener, 4u);
  EXPECT_FALSE(guard.listener_known_absent());  // not finished
}

TEST(QuitGuard, APoisonedRecordIsUnavailableAndTreatedAsHavingListeners) {
  NativeQuitGuardState guard;
  guard.page_finished();
  try {
    auto lock = guard.record().lock("x");
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(guard.register_listener("main"), std::unexpected(Reason("desktop_quit_guard_unavailable")));
  EXPECT_FALSE(guard.listener_known_absent());
}

TEST(QuitGuard, AQuitRequestAsksThePageWhileItLoadsOrListens) {
  Harness h({.finish_loads = false});
  h.shell().click_menu("kelto.quit");
  h.shell().pump();
  EXPECT_FALSE(h.shell().exited());
  auto events = h.shell().events("main");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "kelto://app-quit-requested");
  EXPECT_EQ(events[0].payload, "null");
  h.shell().finish_load("main");
  auto lease = h.call("main", "desktop_quit_guard_register_command");
  EXPECT_EQ(lease.body, R"({"generation":1,"listener":1})");
  h.shell().click_menu("kelto.quit");
  h.shell().pump();
  EXPECT_FALSE(h.shell().exited());
  EXPECT_EQ(h.call("main", "desktop_quit_guard_unregister_command", parse(R"({"lease":[1,1]})")).body, "null");
  h.shell().click_menu("kelto.quit");
  h.shell().pump();
  EXPECT_TRUE(h.shell().exited());
  EXPECT_EQ(h.shell().exit_code(), 0);
}

TEST(QuitGuard, TheSystemsQuestionWaitsForThePageAndTheCleanUp) {
  Harness h;
  auto lease = h.call("main", "desktop_quit_guard_register_command");
  ASSERT_TRUE(lease.ok);
  using Reply = shell::Shell::TerminationReply;
  EXPECT_EQ(h.shell().ask_termination(), Reply::later);
  EXPECT_EQ(h.desktop().termination.state(), 1);
  // A second question while the first is open: later, no second event.
  EXPECT_EQ(h.shell().ask_termination(), Reply::later);
  EXPECT_EQ(h.shell().events("main").size(), 1u);
  // The page cancels: the system hears no.
  EXPECT_EQ(h.call("main", "desktop_quit_guard_cancel_command", parse(R"({"lease":{"generation":1,"listener":1}})")).body,
            "null");
  EXPECT_THAT(h.shell().termination_replies(), ElementsAre(false));
  EXPECT_EQ(h.desktop().termination.state(), 0);
  // Cancelling again with nothing pending succeeds and changes nothing.
  EXPECT_EQ(h.call("main", "desktop_quit_guard_cancel_command", parse(R"({"lease":[1,1]})")).body, "null");
  EXPECT_THAT(h.shell().termination_replies(), ElementsAre(false));
  // Asked again, the page confirms: the exit is held for the clean-up, then yes.
  EXPECT_EQ(h.shell().ask_termination(), Reply::later);
  EXPECT_EQ(h.call("main", "request_desktop_shutdown_command").body, "null");
  h.shell().pump();
  EXPECT_THAT(h.shell().termination_replies(), ElementsAre(false, true));
  EXPECT_TRUE(h.shell().exited());
  EXPECT_TRUE(std::filesystem::exists(h.state_dir() / "desktop" / "window-placement.json"));
}

TEST(QuitGuard, TheSystemsQuestionOnAQuietPageExitsAfterTheCleanUp) {
  Harness h;
  EXPECT_EQ(h.shell().ask_termination(), shell::Shell::TerminationReply::later);
  h.shell().pump();
  EXPECT_THAT(h.shell().termination_replies(), ElementsAre(true));
  EXPECT_TRUE(h.shell().exited());
}

TEST(QuitGuard, AReloadOrTheLastListenerLeavingWithdrawsAPendingQuestion) {
  Harness h;
  ASSERT_TRUE(h.call("main", "desktop_quit_guard_register_command").ok);
  EXPECT_EQ(h.shell().ask_termination(), shell::Shell::TerminationReply::later);
  h.shell().navigate("main", kPage);
  EXPECT_THAT(h.shell().termination_replies(), ElementsAre(false));
  h.shell().pump();
  auto lease = h.call("main", "desktop_quit_guard_register_command");
  EXPECT_EQ(lease.body, R"({"generation":2,"listener":2})");
  EXPECT_EQ(h.shell().ask_termination(), shell::Shell::TerminationReply::later);
  EXPECT_EQ(h.call("main", "desktop_quit_guard_unregister_command", parse(R"({"lease":[2,2]})")).body, "null");
  EXPECT_THAT(h.shell().termination_replies(), ElementsAre(false, false));
  // An exit with another code is not held.
  shell::RunEvent other(shell::RunEventKind::exit_requested, 1, true);
  EXPECT_FALSE(h.desktop().termination.defer_requested_exit(other));
}

}  // namespace
}  // namespace kelto::test
