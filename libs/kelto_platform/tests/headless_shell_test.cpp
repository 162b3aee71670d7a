#include <gtest/gtest.h>

#include "kelto_platform/headless_shell.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

class MapAssets final : public shell::AssetSource {
 public:
  std::map<std::string, std::string> files;
  std::vector<shell::CspHash> global;
  std::optional<std::string> get(std::string_view path) const override {
    auto it = files.find(shell::asset_key(path));
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  std::vector<shell::CspHash> hashes(std::string_view) const override { return global; }
  void iterate(const std::function<void(std::string_view, std::string_view)>& visit) const override {
    for (const auto& [k, v] : files) visit(k, v);
  }
};

shell::WindowConfig window_named(std::string label) {
  shell::WindowConfig w;
  w.label = std::move(label);
  return w;
}

std::shared_ptr<shell::AppContext> context_with(std::shared_ptr<MapAssets> assets) {
  auto context = std::make_shared<shell::AppContext>();
  context->config.product_name = "Test";
  context->config.version = "1.2.3";
  context->config.identifier = "org.example.test";
  context->config.security.csp = "default-src 'self'; script-src 'self'; style-src 'self'";
  context->assets = std::move(assets);
  shell::ResolvedEntry main{{true, ""}, {"main"}, {}, std::nullopt};
  context->acl.allowed["ping_command"] = {main};
  context->acl.allowed["plugin:app|version"] = {main};
  return context;
}

TEST(AssetServing, FallsBackToTheEntryPageAndSetsThePolicyOnPages) {
  auto assets = std::make_shared<MapAssets>();
  assets->files["/index.html"] = "<html>__KELTO_SCRIPT_NONCE__</html>";
  assets->files["/assets/app-abcdefgh.js"] = "console.log(1)";
  assets->files["/docs.md"] = "# notes";
  assets->files["/logo.png"] = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  assets->global = {{shell::CspHash::Kind::script, "'sha256-x'"}};
  shell::AssetServing serving{assets.get(), "script-src 'self'; style-src 'self' 'unsafe-inline'", {}, {}};

  struct Case {
    const char* url;
    const char* type;
    bool policy;
    int status;
  };
  const Case cases[] = {
      {"kelto-app://localhost/", "text/html", true, 200},
      {"kelto-app://localhost", "text/html", true, 200},
      {"kelto-app://localhost/index.html?x=1#top", "text/html", true, 200},
      {"kelto-app://localhost/settings/profile", "text/html", true, 200},
      {"kelto-app://localhost/assets/app-abcdefgh.js", "text/javascript", false, 200},
      {"kelto-app://localhost/docs.md", "text/html", false, 200},
      {"kelto-app://localhost/logo.png", "image/png", false, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto response = shell::serve_asset(serving, c.url);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.header("content-type"), c.type);
    EXPECT_EQ(response.header("Content-Security-Policy").has_value(), c.policy);
  }
  auto page = shell::serve_asset(serving, "kelto-app://localhost/");
  auto policy = std::string(*page.header("Content-Security-Policy"));
  EXPECT_NE(policy.find("script-src 'self' 'sha256-x' 'nonce-"), std::string::npos) << policy;
  EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline'"), std::string::npos);
  EXPECT_EQ(page.body.find("__KELTO_SCRIPT_NONCE__"), std::string::npos);

  assets->files.erase("/index.html");
  EXPECT_EQ(shell::serve_asset(serving, "kelto-app://localhost/missing").status, 500);
}

TEST(HeadlessShell, CallsPassThePermissionTableBeforeTheHandler) {
  auto context = context_with(std::make_shared<MapAssets>());
  context->config.windows.push_back(window_named("main"));
  int handled = 0;
  shell::ShellConfig config;
  config.invoke = [&](shell::Shell&, shell::Call& call) {
    ++handled;
    if (call.command != "ping_command") return false;
    call.responder->resolve("\"pong\"");
    return true;
  };
  auto built = shell::HeadlessShell::build(context, std::move(config), {});
  ASSERT_TRUE(built);
  auto shell = built->shell;
  shell->start(nullptr);
  ASSERT_TRUE(shell->create_window(window_named("chat-1")));

  auto ok = shell->invoke("main", "kelto-app://localhost/index.html", "ping_command", json::Value(json::Object{}));
  EXPECT_EQ(ok->answer()->body, "\"pong\"");
  auto refused = shell->invoke("chat-1", "kelto-app://localhost/", "ping_command", json::Value(json::Object{}));
  EXPECT_FALSE(refused->answer()->ok);
  EXPECT_EQ(refused->answer()->body, "\"Command ping_command not allowed by ACL\"");
  auto remote = shell->invoke("main", "https://evil.example/", "ping_command", json::Value(json::Object{}));
  EXPECT_FALSE(remote->answer()->ok);
  EXPECT_EQ(handled, 1);
  auto version = shell->invoke("main", "kelto-app://localhost/", "plugin:app|version", json::Value(json::Object{}));
  EXPECT_EQ(version->answer()->body, "\"1.2.3\"");
}

TEST(HeadlessShell, TheFileDialogAnswersWhatWasScriptedInOrder) {
  auto context = context_with(std::make_shared<MapAssets>());
  context->config.windows.push_back(window_named("main"));
  context->acl.allowed["plugin:dialog|open"] = context->acl.allowed["ping_command"];
  auto built = shell::HeadlessShell::build(context, {}, {});
  ASSERT_TRUE(built);
  auto shell = built->shell;
  shell->start(nullptr);
  shell->script_pick_files(std::vector<std::filesystem::path>{"/a b/c.txt", "/d"});
  shell->script_pick_files(std::nullopt);
  shell->script_pick_files(std::vector<std::filesystem::path>{"/direct"});
  auto open = [&] {
    return shell->invoke("main", "kelto-app://localhost/", "plugin:dialog|open",
                         json::Value(json::Object{}))->answer();
  };
  EXPECT_EQ(open()->body, R"(["/a b/c.txt","/d"])");
  EXPECT_EQ(open()->body, "null");  // cancelled
  EXPECT_EQ(shell->pick_files({}).value(), std::vector<std::filesystem::path>{"/direct"});
  EXPECT_EQ(open()->body, "null");  // nothing scripted: as if cancelled
}

TEST(HeadlessShell, ConfirmationsAnswerWhatWasScriptedAndAreRefusedWithoutAScript) {
  auto built = shell::HeadlessShell::build(context_with(std::make_shared<MapAssets>()), {}, {});
  ASSERT_TRUE(built);
  auto shell = built->shell;
  shell->script_confirm(true);
  shell->script_confirm(false);
  shell::ConfirmDialog question{"Title", "Text", "Yes", "No", shell::ConfirmDialog::Level::warning};
  EXPECT_EQ(shell->confirm(question).value(), true);
  EXPECT_EQ(shell->confirm(question).value(), false);
  auto unscripted = shell->confirm(question);
  ASSERT_FALSE(unscripted);
  EXPECT_EQ(unscripted.error(), "shell_dialog_unavailable");
  ASSERT_EQ(shell->confirmations().size(), 3u);
  EXPECT_EQ(shell->confirmations()[0].confirm_label, "Yes");
}

TEST(HeadlessShell, APreventedExitRequestKeepsTheLoopRunning) {
  auto built = shell::HeadlessShell::build(context_with(std::make_shared<MapAssets>()), {}, {});
  ASSERT_TRUE(built);
  auto shell = built->shell;
  std::vector<std::string> seen;
  bool prevent = true;
  shell->start([&](shell::Shell&, shell::RunEvent& event) {
    seen.push_back(std::to_string(static_cast<int>(event.kind())));
    if (event.kind() == shell::RunEventKind::exit_requested && prevent) event.prevent_exit();
  });
  shell->exit(3);
  shell->pump();
  EXPECT_FALSE(shell->exited());
  prevent = false;
  shell->exit(4);
  shell->pump();
  EXPECT_TRUE(shell->exited());
  EXPECT_EQ(shell->exit_code(), 4);
  // ready, requested, requested, exit
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "1", "2"}));
  EXPECT_FALSE(shell->run_on_main_thread([] {}));
}

TEST(HeadlessShell, TheLastWindowClosingAsksToExitWithoutACode) {
  auto context = context_with(std::make_shared<MapAssets>());
  context->config.windows.push_back(window_named("main"));
  auto built = shell::HeadlessShell::build(context, {}, {});
  ASSERT_TRUE(built);
  auto shell = built->shell;
  std::vector<std::pair<shell::RunEventKind, std::optional<int>>> seen;
  bool prevent = true;
  shell->start([&](shell::Shell&, shell::RunEvent& event) {
    seen.emplace_back(event.kind(), event.exit_code());
    if (event.kind() == shell::RunEventKind::exit_requested && prevent) event.prevent_exit();
  });
  ASSERT_TRUE(shell->create_window(window_named("chat-1")));
  shell->close_window("chat-1");
  shell->pump();
  EXPECT_EQ(seen.size(), 1u);  // another window is still open

  shell->close_window("main");
  shell->pump();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], std::make_pair(shell::RunEventKind::exit_requested, std::optional<int>{}));
  EXPECT_FALSE(shell->exited());

  // Not prevented, the request ends the loop with 0.
  prevent = false;
  ASSERT_TRUE(shell->create_window(window_named("main")));
  shell->close_window("main");
  shell->pump();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].first, shell::RunEventKind::exit);
  EXPECT_TRUE(shell->exited());
  EXPECT_EQ(shell->exit_code(), 0);
}

TEST(HeadlessShell, ShellCommandsActOnTheCallingPagesOwnWindow) {
  auto context = context_with(std::make_shared<MapAssets>());
  context->config.windows.push_back(window_named("main"));
  const char* keys[] = {"plugin:window|hide",       "plugin:window|is_visible",     "plugin:window|inner_size",
                        "plugin:window|outer_position", "plugin:window|scale_factor", "plugin:window|is_maximized",
                        "plugin:window|maximize",   "plugin:webview|print"};
  for (const char* key : keys) context->acl.allowed[key] = context->acl.allowed["ping_command"];
  auto built = shell::HeadlessShell::build(context, {}, {});
  ASSERT_TRUE(built);
  auto shell = built->shell;
  shell->start(nullptr);
  auto call = [&](const char* key) {
    return *shell->invoke("main", "kelto-app://localhost/", key, json::Value(json::Object{}))->answer();
  };

  struct Case {
    const char* key;
    bool ok;
    const char* body;
  };
  const Case cases[] = {
      {"plugin:window|is_visible", true, "true"},
      {"plugin:window|hide", true, "null"},
      {"plugin:window|is_visible", true, "false"},
      {"plugin:window|inner_size", true, R"({"width":800,"height":600})"},
      {"plugin:window|outer_position", true, R"({"x":0,"y":0})"},
      {"plugin:window|scale_factor", true, "1.0"},
      {"plugin:window|maximize", true, "null"},
      {"plugin:window|is_maximized", true, "true"},
      {"plugin:webview|print", false, R"("the headless shell does not serve plugin:webview|print")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto answer = call(c.key);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.body, c.body);
  }
  EXPECT_EQ(shell->window_operations("main"), (std::vector<std::string>{"hide", "maximize"}));

  // A window that can no longer answer refuses with the reason.
  auto window = shell->headless_window("main");
  auto state = window->state();
  state.fail_queries = true;
  window->set_state(state);
  EXPECT_EQ(call("plugin:window|inner_size").body, R"("shell_window_unavailable")");
}

}  // namespace
}  // namespace kelto
