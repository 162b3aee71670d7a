// The generated application context: configuration, embedded assets with
// their policy hashes, and the command permission table as each window
// sees it.

#include <gtest/gtest.h>

#include <set>

#include "kelto_core/json.hpp"
#include "kelto_platform/shell_acl.hpp"
#include "main/context/app_context.hpp"
#include "main/commands/command_table.hpp"

namespace kelto {
namespace {

using ::testing::HasSubstr;

const shell::AppContext& context() {
  static auto built = app_context::build();
  return **built;
}

TEST(AppConfig, HoldsTheMainWindowAndTheSecuritySettings) {
  const auto& c = context().config;
  EXPECT_EQ(c.product_name, "KELTO");
  EXPECT_EQ(c.main_binary_name, "kelto-desktop");
  EXPECT_EQ(c.version, "1.0.5");
  ASSERT_EQ(c.windows.size(), 1u);
  EXPECT_EQ(c.window("chat-1"), nullptr);
  const auto* main = c.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->width, 1600);
  EXPECT_EQ(main->height, 900);
  EXPECT_FALSE(main->min_width || main->min_height || main->x || main->y);
  EXPECT_EQ(main->title_bar_style, shell::TitleBarStyle::overlay);
  EXPECT_TRUE(main->hidden_title);
  EXPECT_EQ(main->url, "index.html");
  EXPECT_FALSE(main->zoom_hotkeys_enabled);
  EXPECT_FALSE(c.security.asset_protocol_enabled);

  auto directives = shell::parse_csp(c.security.csp);
  EXPECT_EQ(directives.size(), 7u);
  EXPECT_EQ(directives["script-src"], std::vector<std::string>{"'self'"});
  EXPECT_EQ(directives["img-src"].size(), 18u);
  EXPECT_EQ(c.security.csp.substr(0, 40), "default-src 'self'; script-src 'self'; s");

  EXPECT_EQ(c.plugins.at("deep-link"), R"({"desktop":{"schemes":["kelto"]}})");
  EXPECT_EQ(c.plugins.at("kelto-release"),
            R"({"channel":"beta","distribution":"direct","updaterTarget":"macos-aarch64"})");
  auto updater = json::parse(c.plugins.at("updater"));
  ASSERT_TRUE(updater);
  EXPECT_THAT(updater->find("endpoints")->as_array()[0].as_string(),
              HasSubstr("/platforms/macos-aarch64/channels/beta.json?current_version={{current_version}}"
                        "&target={{target}}&arch={{arch}}"));
  EXPECT_EQ(updater->find("pubkey")->as_string().size(), 128u);
  EXPECT_EQ(context().package.version, (shell::SemanticVersion{1, 0, 5, "", ""}));
  EXPECT_EQ(context().default_window_icon.rgba.size(), 1024u * 1024 * 4);
  EXPECT_EQ(context().default_window_icon.rgba[3], 0xff);
}

TEST(AppConfig, TheDevelopmentIdentifierIsTheBundleIdentifierAndDotDevExactly) {
  auto bundle = std::string(app_context::bundle_identifier());
  EXPECT_TRUE(app_context::is_development_identifier(bundle + ".dev"));
  EXPECT_FALSE(app_context::is_development_identifier(bundle));
  EXPECT_FALSE(app_context::is_development_identifier(bundle + ".dev.dev"));
  EXPECT_FALSE(app_context::is_development_identifier("org.other.dev"));
  EXPECT_FALSE(app_context::is_development_identifier(bundle + ".DEV"));
  EXPECT_EQ(context().config.identifier, bundle);
}

TEST(EmbeddedAssets, ServeTheStatusPageWithItsScriptHashes) {
  const auto& assets = *context().assets;
  auto page = assets.get("index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(assets.get("/index.html"), page);
  EXPECT_THAT(*page, HasSubstr("<title>KELTO Desktop</title>"));
  EXPECT_THAT(*page, HasSubstr("id=\"root\""));
  int scripts = 0;
  assets.iterate([&](std::string_view key, std::string_view stored) {
    if (key.ends_with(".js")) {
      ++scripts;
      auto bytes = assets.get(key);
      ASSERT_TRUE(bytes);
      EXPECT_THAT(*bytes, HasSubstr("retry_packaged_runtime_command"));
      EXPECT_LT(stored.size(), bytes->size());
    }
  });
  EXPECT_EQ(scripts, 1);
  auto hashes = assets.hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].kind, shell::CspHash::Kind::script);
  EXPECT_EQ(hashes[0].source.size(), 53u);
  EXPECT_TRUE(hashes[0].source.starts_with("'sha256-"));

  shell::AssetServing serving{&assets, context().config.security.csp, {}, {}};
  auto response = shell::serve_asset(serving, "kelto-app://localhost/chat/42?x#y");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Type"), "text/html");
  auto policy = std::string(*response.header("Content-Security-Policy"));
  EXPECT_THAT(policy, HasSubstr("script-src 'self' " + hashes[0].source));
  EXPECT_THAT(policy, HasSubstr("style-src 'self' 'unsafe-inline'"));
  EXPECT_EQ(shell::serve_asset(serving, "kelto-app://localhost/favicon.ico").header("Content-Type"),
            "image/vnd.microsoft.icon");
  EXPECT_FALSE(app_context::brotli_decompress("\x1b\xff\xff garbage"));
}

// ------------------------------------------------------------------ permissions

shell::PageOrigin local() { return {true, {}}; }
shell::PageOrigin remote(std::string url) { return {false, std::move(url)}; }

bool admitted(std::string_view command, std::string_view label, const shell::PageOrigin& origin = local()) {
  return shell::check(context().acl, command, label, label, origin).has_value();
}

TEST(Permissions, TheTableHasTheApplicationAndShellCommandsOfThreeCapabilities) {
  const auto& acl = context().acl;
  EXPECT_TRUE(acl.has_app_acl);
  EXPECT_TRUE(acl.denied.empty());
  std::size_t entries = 0;
  std::size_t plugin_keys = 0;
  for (const auto& [key, list] : acl.allowed) {
    entries += list.size();
    plugin_keys += key.starts_with("plugin:");
    EXPECT_TRUE(list.size() == 2 || list.size() == 4 || list.size() == 6) << key;
  }
  EXPECT_EQ(acl.allowed.size(), 215u);
  EXPECT_EQ(plugin_keys, 108u);
  EXPECT_EQ(entries, 854u);
  // The application manifest names exactly the dispatcher's commands.
  const auto& own = context().manifests.at("__app-acl__");
  ASSERT_EQ(own.permissions.size(), 2u);
  EXPECT_EQ(own.permissions.at("allow-chat-window-commands").commands_allow.size(), 22u);
  const auto& all = own.permissions.at("allow-main-window-commands").commands_allow;
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 107u);
  for (const auto& c : dispatch::commands()) {
    EXPECT_NE(std::find(all.begin(), all.end(), c.name), all.end()) << c.name;
  }
  EXPECT_EQ(context().manifests.size(), 16u);
}

TEST(Permissions, EachWindowMayCallItsOwnSet) {
  for (const auto& c : dispatch::commands()) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(admitted(c.name, "main"));
    EXPECT_EQ(admitted(c.name, "chat-"), c.chat);
    EXPECT_EQ(admitted(c.name, "chat-91"), c.chat);
    EXPECT_FALSE(admitted(c.name, "computer-use-preview"));
    EXPECT_FALSE(admitted(c.name, "chat"));
    EXPECT_FALSE(admitted(c.name, "Main"));
  }
  EXPECT_FALSE(admitted("speech_shortcut_command", "chat-1"));
  EXPECT_TRUE(admitted("speech_capture_command", "chat-1"));
  EXPECT_FALSE(admitted("speach_capture_command", "main"));
  EXPECT_EQ(shell::refusal_text("speech_shortcut_command"), "Command speech_shortcut_command not allowed by ACL");
}

TEST(Permissions, TheDevelopmentServerHasThePagesRightsOnItsPortOnly) {
  EXPECT_TRUE(admitted("retry_packaged_runtime_command", "main", remote("http://127.0.0.1:5173/")));
  EXPECT_TRUE(admitted("retry_packaged_runtime_command", "main", remote("http://127.0.0.1:5173/x?y#z")));
  EXPECT_FALSE(admitted("retry_packaged_runtime_command", "main", remote("http://127.0.0.1:5174/")));
  EXPECT_FALSE(admitted("retry_packaged_runtime_command", "main", remote("https://127.0.0.1:5173/")));
  EXPECT_FALSE(admitted("plugin:event|listen", "main", remote("https://example.com/")));
}

TEST(Permissions, ShellCommandsFollowTheGrantedSets) {
  struct Case {
    const char* key;
    bool main;
    bool chat;
    bool preview;
  };
  const Case cases[] = {
      {"plugin:event|listen", true, true, true},
      {"plugin:window|inner_size", true, true, true},
      {"plugin:path|join", true, true, true},
      {"plugin:menu|new", true, true, true},
      {"plugin:tray|set_icon", true, true, true},
      {"plugin:window|close", true, true, true},
      {"plugin:window|create_webview_window", false, false, false},
      {"plugin:webview|create_webview_window", true, false, false},
      {"plugin:window|set_title", true, false, false},
      {"plugin:window|start_dragging", true, false, false},
      {"plugin:window|toggle_maximize", true, false, false},
      {"plugin:app|set_app_theme", true, false, false},
      {"plugin:deep-link|get_current", true, false, false},
      {"plugin:updater|check", true, false, false},
      {"plugin:updater|download_and_install", true, false, false},
      {"plugin:window|set_focus", false, true, false},
      {"plugin:window|unminimize", false, true, false},
      {"plugin:window|show", true, true, false},
      {"plugin:dialog|open", true, true, false},
      {"plugin:dialog|message", false, false, false},
      {"plugin:dialog|save", false, false, false},
      {"plugin:opener|open_url", false, false, false},
      {"plugin:global-shortcut|register", false, false, false},
      {"plugin:deep-link|register", false, false, false},
      {"plugin:app|exit", false, false, false},
      {"plugin:app|app_hide", false, false, false},
      {"plugin:window|set_size", false, false, false},
      {"plugin:window|minimize", false, false, false},
      {"plugin:window|hide", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(admitted(c.key, "main"), c.main);
    EXPECT_EQ(admitted(c.key, "chat-3"), c.chat);
    EXPECT_EQ(admitted(c.key, "computer-use-preview"), c.preview);
    EXPECT_FALSE(admitted(c.key, "settings"));
  }
  std::size_t main = 0, chat = 0, preview = 0;
  for (const auto& [key, list] : context().acl.allowed) {
    if (!key.starts_with("plugin:")) continue;
    main += admitted(key, "main");
    chat += admitted(key, "chat-1");
    preview += admitted(key, "computer-use-preview");
  }
  EXPECT_EQ(main, 106u);
  EXPECT_EQ(chat, 98u);
  EXPECT_EQ(preview, 94u);
}

}  // namespace
}  // namespace kelto
