// The navigation rule of the main and chat windows, the renderer bootstrap
// script, and where the shell runs it.

#include <gtest/gtest.h>

#include "desktop_composition.hpp"
#include "harness.hpp"
#include "main/startup/desktop_release.hpp"
#include "main/startup/renderer_bootstrap.hpp"
#include "main/window/renderer_navigation.hpp"

namespace kelto::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(NavigationRule, AdmitsOnlyTheApplicationsOwnPages) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"kelto-app://localhost/", true},
      {"kelto-app://localhost/index.html", true},
      {"kelto-app://localhost/index.html?tab=2#chat", true},
      {"kelto-app://localhost:4321/", true},
      {"kelto-app://localhost", true},
      {"kelto-app://localhost:4321", false},
      {"kelto-app://localhost/settings", false},
      {"kelto-app://localhost/index.html/", false},
      {"kelto-app://user@localhost/", false},
      {"kelto-app://user:pw@localhost/index.html", false},
      {"kelto-app://other/", false},
      {"https://kelto-app.localhost/", true},
      {"http://kelto-app.localhost/index.html", true},
      {"https://kelto-app.localhost:8443/", false},
      {"https://kelto-app.localhost", true},
      {"https://example.com/", false},
      {"http://127.0.0.1:5173/", false},
      {"javascript:alert(1)", false},
      {"file:///index.html", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(renderer_navigation::allowed(c.url), c.allowed) << c.url;
}

TEST(NavigationRule, WithABaseTheOriginMustBeTheBases) {
  EXPECT_TRUE(renderer_navigation::allowed("https://w.example/index.html", "https://w.example/x"));
  EXPECT_TRUE(renderer_navigation::allowed("https://w.example/?a", "https://w.example:443/x"));
  EXPECT_FALSE(renderer_navigation::allowed("https://w.example:8443/", "https://w.example/x"));
  EXPECT_FALSE(renderer_navigation::allowed("https://w.example/other", "https://w.example/"));
  EXPECT_FALSE(renderer_navigation::allowed("kelto-app://localhost", "kelto-app://localhost/"));
  EXPECT_FALSE(renderer_navigation::allowed("about:blank", "about:blank"));
}

TEST(NavigationRule, AppliesToMainAndChatWindowsOnly) {
  EXPECT_FALSE(renderer_navigation::navigation_allowed("main", "https://example.com/"));
  EXPECT_FALSE(renderer_navigation::navigation_allowed("chat-", "https://example.com/"));
  EXPECT_FALSE(renderer_navigation::navigation_allowed("chat-9", "https://example.com/"));
  EXPECT_TRUE(renderer_navigation::navigation_allowed("chat", "https://example.com/"));
  EXPECT_TRUE(renderer_navigation::navigation_allowed("computer-use-preview", "https://example.com/"));
  EXPECT_TRUE(renderer_navigation::navigation_allowed("main", "kelto-app://localhost/"));
}

TEST(BootstrapLiteral, EscapesWhatWouldBreakTheScript) {
  using desktop_release::js_string_literal_or_null;
  struct Case {
    std::optional<std::string> in;
    const char* out;
  };
  const Case cases[] = {
      {std::nullopt, "null"},
      {"", "null"},
      {" \t\n ", "null"},
      {"  value  ", "\"value\""},
      {"a\"b\nc", "\"a\\\"b\\nc\""},
      {"back\\slash", "\"back\\\\slash\""},
      {std::string("a\tb\rc\0d", 7), "\"a\\tb\\rc\\0d\""},
      {"e\xcc\x81", "\"e\\u{301}\""},
      {"zero\xe2\x80\x8bwidth", "\"zero\\u{200b}width\""},
      {"bell\x07", "\"bell\\u{7}\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"</script>", "\"</script>\""},
  };
  for (const auto& c : cases) EXPECT_EQ(js_string_literal_or_null(c.in), c.out);
}

std::string render(Environment env, std::optional<desktop_release::ReleaseMetadata> metadata = std::nullopt,
                   std::optional<desktop_release::DirectUpdaterConfig> updater = std::nullopt,
                   Environment* after = nullptr) {
  std::shared_ptr<RuntimeSubsystem> runtime = testing::unavailable_subsystems().runtime;
  SharedEnvironment shared(std::move(env));
  auto script = renderer_bootstrap::render_desktop_runtime_env_script(updater, metadata, shared, *runtime);
  if (after != nullptr) *after = shared.snapshot();
  return script;
}

std::string statement(std::string_view name, std::string_view value) {
  return "Object.defineProperty(globalThis, \"" + std::string(name) + "\", {\n  value: " + std::string(value) +
         ",\n  configurable: true\n});\n";
}

TEST(Bootstrap, WithNothingSetEveryValueHasItsDefault) {
  auto script = render(Environment{});
  EXPECT_TRUE(script.starts_with("\n" + statement("__KELTO_GATEWAY_WS_URL", "null")));
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 1 + 19 * 4);
  EXPECT_THAT(script, HasSubstr(statement("__KELTO_BACKEND_URL", "\"http://127.0.0.1:8765\"")));
  EXPECT_THAT(script, HasSubstr(statement("__KELTO_DESKTOP_DISTRIBUTION__", "\"direct\"")));
  EXPECT_THAT(script, HasSubstr(statement("__KELTO_DESKTOP_RELEASE_CHANNEL__", "\"internal\"")));
  EXPECT_THAT(script, HasSubstr(statement("__KELTO_DESKTOP_UPDATE_ENDPOINT__", "null")));
  EXPECT_THAT(script, HasSubstr(statement("__KELTO_PACKAGED_RUNTIME_STATUS__", "null")));
  EXPECT_TRUE(script.ends_with(statement("__KELTO_PACKAGED_APP__", "true")));
}

TEST(Bootstrap, ReadsTheEnvironmentAndLetsTheMetadataWin) {
  Environment env;
  env.set("VITE_KELTO_GATEWAY_WS_URL", " ws://127.0.0.1:9/ ");
  env.set("KELTO_GATEWAY_PRINCIPAL_ID", "   ");
  env.set("VITE_KELTO_ACCOUNT_ID", "acct\"1\n");
  env.set("KELTO_LOCAL_API_TOKEN", "local-token");
  env.set("KELTO_DESKTOP_DISTRIBUTION", "store");
  env.set("KELTO_DESKTOP_STORE_NAME", "Shop");
  env.set("KELTO_PACKAGED_BACKEND_URL", "http://127.0.0.1:9999");
  desktop_release::ReleaseMetadata metadata{"direct", "beta", "macos-aarch64", std::nullopt, "https://store"};
  desktop_release::DirectUpdaterConfig updater{"https://feed/x.json", "key", "macos-aarch64"};
  Environment after;
  auto script = render(env, metadata, updater, &after);
  EXPECT_THAT(script, HasSubstr(statement("__KELTO_GATEWAY_WS_URL", "\"ws://127.0.0.1:9/\"")));
  EXPECT_THAT(script, HasSubstr(statement("__KELTO_ACCOUNT_ID", "\"acct\\\"1\"")));
  EXPECT_THAT(script, HasSubstr(statement("__KELTO_LOCAL_API_TOKEN", "\"local-token\"")));
  EXPECT_THAT(script, HasSubstr(statement("__KELTO_GATEWAY_ACCESS_TOKEN", "null")));
  EXPECT_THAT(script, HasSubstr(statement("__KELTO_DESKTOP_DISTRIBUTION__", "\"direct\"")));
  EXPECT_THAT(script, HasSubstr(statement("__KELTO_DESKTOP_STORE_NAME__", "\"Shop\"")));
  EXPECT_THAT(script, HasSubstr(statement("__KELTO_DESKTOP_STORE_URL__", "\"https://store\"")));
  EXPECT_THAT(script, HasSubstr(statement("__KELTO_DESKTOP_UPDATE_ENDPOINT__", "\"https://feed/x.json\"")));
  EXPECT_THAT(script, HasSubstr(statement("__KELTO_DESKTOP_UPDATE_TARGET__", "\"macos-aarch64\"")));
  EXPECT_THAT(script, HasSubstr(statement("__KELTO_BACKEND_URL", "\"http://127.0.0.1:9999\"")));
  // A resolved token is published under both of its names.
  EXPECT_EQ(after.get("VITE_KELTO_LOCAL_API_TOKEN"), "local-token");
}

TEST(Bootstrap, RunsOnlyInConfinedWebViewsOnTheApplicationsPages) {
  Harness h({.env = {{"KELTO_GATEWAY_ACCESS_TOKEN", "gateway-secret"}}});
  auto scripts = h.shell().page_scripts("main");
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_THAT(scripts[0], HasSubstr("gateway-secret"));

  shell::WindowConfig window;
  window.label = "chat-1";
  window.url = "index.html";
  ASSERT_TRUE(h.shell().create_window(window));
  EXPECT_EQ(h.shell().page_scripts("chat-1").size(), 1u);

  window.label = "computer-use-preview";
  ASSERT_TRUE(h.shell().create_window(window));
  EXPECT_TRUE(h.shell().page_scripts("computer-use-preview").empty());

  window.label = "browser-pane";
  window.url = "https://example.com/";
  ASSERT_TRUE(h.shell().create_window(window));
  EXPECT_TRUE(h.shell().page_scripts("browser-pane").empty());

  // The main window cannot be sent to an outside page.
  EXPECT_FALSE(h.shell().navigate("main", "https://example.com/"));
  EXPECT_EQ(h.shell().webviews()[0]->url(), "kelto-app://localhost/index.html");
  EXPECT_TRUE(h.shell().navigate("chat-1", "kelto-app://localhost/?chat=2"));
  EXPECT_EQ(h.shell().page_scripts("chat-1").size(), 1u);
}

}  // namespace
}  // namespace kelto::test
