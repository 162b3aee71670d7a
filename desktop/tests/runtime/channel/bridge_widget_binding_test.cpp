// The connector-widget backend binding: which process may carry the widget
// endpoint and token, and the hand-off the session installs.

#include <sys/stat.h>

#include <fstream>

#include "bridge_support.hpp"
#include "runtime/channel/bridge_inner.hpp"
#include "runtime/channel/bridge/widget_binding.hpp"
#include "runtime/channel/families/managed/source_backend.hpp"

namespace kelto::runtime_control::testing {
namespace {

namespace fs = std::filesystem;
namespace rc = runtime::controller;

TEST(WidgetBinding, BackendUrlForms) {
  kelto::testing::TempDir dir;
  auto backend = development_backend(dir.path(), "session-1");
  struct Case {
    std::string url;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8765", true},       {"http://127.0.0.1:8765/", true},
      {"http://localhost:8765/", false},     {"http://127.0.0.1/", false},
      {"http://127.0.0.1:80/", false},       {"http://127.0.0.1:8765/api", false},
      {"http://user@127.0.0.1:8765/", false}, {"http://127.0.0.1:8765/?", false},
      {"http://127.0.0.1:8765/#top", false},  {"http://127.0.0.1:0/", false},
      {"https://127.0.0.1:8765/", false},    {"http://[::1]:8765/", false},
  };
  for (const auto& c : cases) {
    auto spec = backend.spec;
    spec.env.emplace_back("KELTO_BACKEND_URL", c.url);
    auto binding = WidgetBackendBinding::for_launch(spec, Environment());
    EXPECT_EQ(binding.has_value(), c.accepted) << c.url;
    if (binding) {
      EXPECT_EQ((*binding)->backend_port(), 8765) << c.url;
    }
  }
  // No URL at all: no backend address.
  auto spec = backend.spec;
  std::erase_if(spec.env, [](const auto& pair) { return pair.first == "KELTO_BACKEND_URL"; });
  auto binding = WidgetBackendBinding::for_launch(spec, Environment());
  ASSERT_TRUE(binding);
  EXPECT_FALSE((*binding)->backend_port());
  // An empty launch value hides the desktop's own.
  spec.env.emplace_back("KELTO_BACKEND_URL", "");
  auto hidden = WidgetBackendBinding::for_launch(spec, Environment::from_entries({"KELTO_BACKEND_URL=http://127.0.0.1:1"}));
  ASSERT_TRUE(hidden);
  EXPECT_FALSE((*hidden)->backend_port());
}

TEST(WidgetBinding, DevelopmentInterpreterAndModuleDirectory) {
  kelto::testing::TempDir dir;
  auto backend = development_backend(dir.path(), "session-1");
  auto binding = WidgetBackendBinding::for_launch(backend.spec, Environment());
  ASSERT_TRUE(binding) << binding.error();
  EXPECT_EQ((*binding)->interpreter(), backend.interpreter);
  EXPECT_EQ((*binding)->module_directory(), backend.repo / "src");
  EXPECT_FALSE((*binding)->root());
  ASSERT_TRUE((*binding)->recipient_files());
  EXPECT_EQ((*binding)->recipient_files()->interpreter, backend.interpreter);
  // The files are bound by the source digests the managed services use.
  EXPECT_EQ((*binding)->recipient_files()->interpreter_sha256,
            managed::source_backend::sha256_regular_file(backend.interpreter).value());
  EXPECT_EQ((*binding)->recipient_files()->module_binding_digest,
            managed::source_backend::source_module_binding_digest(backend.repo / "src", backend.module).value());

  // A bare program name is looked up in PATH (relative entries skipped).
  auto bare = backend.spec;
  bare.program = "python3";
  bare.env.emplace_back("PATH", "relative/bin:" + (dir / "bin").string());
  auto found = WidgetBackendBinding::for_launch(bare, Environment());
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->interpreter(), dir / "bin" / "python3");

  struct Case {
    std::string name;
    std::function<void(rc::RuntimeLaunchSpec&)> change;
  };
  const std::vector<Case> refusals = {
      {"relative path", [](auto& s) { s.program = "bin/python3"; }},
      {"not in PATH", [](auto& s) { s.program = "python3"; }},
      {"no repository", [](auto& s) { std::erase_if(s.env, [](auto& p) { return p.first == "KELTO_REPO_ROOT"; }); }},
      {"empty session", [](auto& s) { s.session_id.clear(); }},
      {"not executable", [&](auto& s) { s.program = backend.module.string(); }},
  };
  for (const auto& c : refusals) {
    auto spec = backend.spec;
    c.change(spec);
    EXPECT_EQ(WidgetBackendBinding::for_launch(spec, Environment()).error(), "connector_widget_backend_unavailable")
        << c.name;
  }
  // A src directory that is a link elsewhere is not the repository's own.
  fs::rename(backend.repo / "src", dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", backend.repo / "src");
  EXPECT_FALSE(WidgetBackendBinding::for_launch(backend.spec, Environment()));
}

TEST(WidgetBinding, PackagedRootResolution) {
  kelto::testing::TempDir dir;
  const auto base = fs::canonical(dir.path());
  rc::RuntimeLaunchSpec spec;
  spec.session_id = "session-1";
  spec.packaged = true;
  const auto with_root = [&](std::string root) {
    auto copy = spec;
    copy.env.emplace_back("KELTO_PACKAGED_RUNTIME_ROOT", std::move(root));
    return WidgetBackendBinding::for_launch(copy, Environment());
  };
  auto future = with_root((base / "not" / "yet" / "there").string());
  ASSERT_TRUE(future);
  EXPECT_EQ((*future)->root(), base / "not" / "yet" / "there");
  EXPECT_EQ((*future)->interpreter(), base / "not" / "yet" / "there" / "bin" / "python3");
  EXPECT_EQ((*future)->module_directory(), base / "not" / "yet" / "there" / "lib" / "python3.12" / "site-packages");
  EXPECT_FALSE((*future)->recipient_files());
  EXPECT_TRUE(with_root((base / "." / "x").string()));
  EXPECT_FALSE(with_root((base / ".." / "x").string()));
  EXPECT_FALSE(with_root("relative/root"));
  EXPECT_FALSE(WidgetBackendBinding::for_launch(spec, Environment()));
  // The desktop's own setting is used when the launch has none.
  EXPECT_TRUE(WidgetBackendBinding::for_launch(
      spec, Environment::from_entries({"KELTO_PACKAGED_RUNTIME_ROOT=" + (base / "r").string()})));
}

struct RecipientFixture {
  kelto::testing::TempDir dir;
  DevelopmentBackend backend = development_backend(dir.path(), "session-1", 8765);
  std::shared_ptr<WidgetBackendBinding> binding;
  std::vector<std::string> args = {"-m", "uvicorn", "kelto.server.app:app", "--host", "127.0.0.1", "--port", "8765"};
  std::map<std::string, std::string> env;

  RecipientFixture() {
    backend.spec.env.emplace_back("LD_LIBRARY_PATH", "/opt/lib");
    binding = WidgetBackendBinding::for_launch(backend.spec, Environment()).value();
    env = {{"KELTO_RUNTIME_MODE", "source"},
           {"KELTO_RUNTIME_OWNER", std::string(rc::kRuntimeOwnerLabel)},
           {"KELTO_RUNTIME_SESSION_ID", "session-1"},
           {"PYTHONUNBUFFERED", "1"},
           {"PYTHONDONTWRITEBYTECODE", "1"},
           {"PATH", "/usr/bin"}};
  }
  Result<fs::path> validate(const fs::path& executable, const std::vector<std::string>& a,
                            const std::map<std::string, std::string>& e,
                            std::string_view url = "http://127.0.0.1:8765") {
    return binding->validate_recipient(executable, a, e, url);
  }
};

TEST(WidgetBinding, RecipientMustBeTheExpectedBackend) {
  RecipientFixture f;
  auto admitted = f.validate(f.backend.interpreter, f.args, f.env);
  ASSERT_TRUE(admitted) << admitted.error();
  EXPECT_EQ(*admitted, f.backend.repo / "src");

  struct Case {
    std::string name;
    std::function<void(fs::path&, std::vector<std::string>&, std::map<std::string, std::string>&, std::string&)> change;
    bool accepted;
  };
  using Args = std::vector<std::string>;
  using Env = std::map<std::string, std::string>;
  const std::vector<Case> cases = {
      {"PYTHONPATH of the module directory",
       [&](fs::path&, Args&, Env& e, std::string&) { e["PYTHONPATH"] = (f.backend.repo / "src").string(); }, true},
      {"launch loader variable repeated", [](fs::path&, Args&, Env& e, std::string&) { e["LD_LIBRARY_PATH"] = "/opt/lib"; },
       true},
      {"URL with trailing slash", [](fs::path&, Args&, Env&, std::string& u) { u = "http://127.0.0.1:8765/"; }, true},
      {"PYTHONHOME", [](fs::path&, Args&, Env& e, std::string&) { e["PYTHONHOME"] = "/x"; }, false},
      {"lower-case pythonpath",
       [&](fs::path&, Args&, Env& e, std::string&) { e["pythonpath"] = (f.backend.repo / "src").string(); }, false},
      {"two paths",
       [&](fs::path&, Args&, Env& e, std::string&) { e["PYTHONPATH"] = (f.backend.repo / "src").string() + ":/tmp"; },
       false},
      {"other module directory", [](fs::path&, Args&, Env& e, std::string&) { e["PYTHONPATH"] = "/tmp"; }, false},
      {"added loader variable", [](fs::path&, Args&, Env& e, std::string&) { e["DYLD_INSERT_LIBRARIES"] = "/x.dylib"; },
       false},
      {"changed loader variable", [](fs::path&, Args&, Env& e, std::string&) { e["LD_LIBRARY_PATH"] = "/other"; }, false},
      {"lower-case loader name", [](fs::path&, Args&, Env& e, std::string&) { e["ld_preload"] = "/x.so"; }, false},
      {"one more argument", [](fs::path&, Args& a, Env&, std::string&) { a.push_back("--reload"); }, false},
      {"argument port", [](fs::path&, Args& a, Env&, std::string&) { a.back() = "8766"; }, false},
      {"URL port", [](fs::path&, Args& a, Env&, std::string& u) {
         u = "http://127.0.0.1:8766";
         a.back() = "8766";
       }, false},
      {"URL path", [](fs::path&, Args&, Env&, std::string& u) { u = "http://127.0.0.1:8765/api"; }, false},
      {"mode", [](fs::path&, Args&, Env& e, std::string&) { e["KELTO_RUNTIME_MODE"] = "packaged"; }, false},
      {"owner", [](fs::path&, Args&, Env& e, std::string&) { e["KELTO_RUNTIME_OWNER"] = "someone-else"; }, false},
      {"session", [](fs::path&, Args&, Env& e, std::string&) { e["KELTO_RUNTIME_SESSION_ID"] = "session-2"; }, false},
      {"relative executable", [](fs::path& x, Args&, Env&, std::string&) { x = "bin/python3"; }, false},
      {"other executable", [](fs::path& x, Args&, Env&, std::string&) { x = "/bin/sh"; }, false},
  };
  for (const auto& c : cases) {
    fs::path executable = f.backend.interpreter;
    auto args = f.args;
    auto env = f.env;
    std::string url = "http://127.0.0.1:8765";
    c.change(executable, args, env, url);
    auto result = f.validate(executable, args, env, url);
    EXPECT_EQ(result.has_value(), c.accepted) << c.name;
    if (!result) {
      EXPECT_EQ(result.error(), "connector_widget_backend_unavailable") << c.name;
    }
  }

  // Files changed on disk after the launch are not the launched backend.
  std::ofstream(f.backend.module, std::ios::app) << "# changed\n";
  EXPECT_FALSE(f.validate(f.backend.interpreter, f.args, f.env));
}

TEST(WidgetBinding, ChangedInterpreterIsRefused) {
  RecipientFixture f;
  ASSERT_TRUE(f.validate(f.backend.interpreter, f.args, f.env));
  std::ofstream(f.backend.interpreter, std::ios::app) << "# changed\n";
  EXPECT_FALSE(f.validate(f.backend.interpreter, f.args, f.env));
}

TEST(WidgetBinding, PackagedBackendIsPinnedAtItsFirstStart) {
  kelto::testing::TempDir dir;
  const auto root = fs::canonical(dir.path()) / "runtime";
  fs::create_directories(root / "bin");
  fs::create_directories(root / "lib" / "python3.12" / "site-packages" / "kelto" / "server");
  std::ofstream(root / "bin" / "python3") << "#!/bin/sh\n";
  fs::permissions(root / "bin" / "python3", fs::perms::owner_all);
  const auto module = root / "lib" / "python3.12" / "site-packages" / "kelto" / "server" / "app.py";
  std::ofstream(module) << "app = None\n";
  rc::RuntimeLaunchSpec spec;
  spec.session_id = "session-1";
  spec.packaged = true;
  spec.env = {{"KELTO_PACKAGED_RUNTIME_ROOT", root.string()}, {"KELTO_BACKEND_URL", "http://127.0.0.1:8765"}};
  auto binding = WidgetBackendBinding::for_launch(spec, Environment()).value();
  const std::vector<std::string> args = {"-m", "uvicorn", "kelto.server.app:app", "--host", "127.0.0.1", "--port", "8765"};
  const std::map<std::string, std::string> env = {{"KELTO_RUNTIME_MODE", "packaged"},
                                                  {"KELTO_RUNTIME_OWNER", std::string(rc::kRuntimeOwnerLabel)},
                                                  {"KELTO_RUNTIME_SESSION_ID", "session-1"}};
  ASSERT_TRUE(binding->validate_recipient(root / "bin" / "python3", args, env, "http://127.0.0.1:8765"));
  ASSERT_TRUE(binding->recipient_files());
  ASSERT_TRUE(binding->validate_recipient(root / "bin" / "python3", args, env, "http://127.0.0.1:8765"));
  std::ofstream(module, std::ios::app) << "# changed\n";
  EXPECT_FALSE(binding->validate_recipient(root / "bin" / "python3", args, env, "http://127.0.0.1:8765"));
}

TEST(WidgetBinding, HandoffEndpointAndToken) {
  const std::string token(32, 'T');
  struct Case {
    std::string endpoint;
    std::string token;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:9100", token, true},
      {"127.8.9.10:9100", token, true},
      {"[::1]:9100", token, true},
      {"127.0.0.1:0", token, false},
      {"10.0.0.1:9100", token, false},
      {"[::2]:9100", token, false},
      {"localhost:9100", token, false},
      {"127.0.0.01:9100", token, false},
      {"127.0.0.1", token, false},
      {"127.0.0.1:9100", std::string(31, 'T'), false},
      {"127.0.0.1:9100", std::string(256, 'T'), true},
      {"127.0.0.1:9100", std::string(257, 'T'), false},
      {"127.0.0.1:9100", std::string(31, 'T') + ".", false},
      {"127.0.0.1:9100", std::string(30, 'T') + "_-", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(widget_binding::validate_handoff(c.endpoint, c.token).has_value(), c.accepted)
        << c.endpoint << " " << c.token.size();
  }
}

TEST(WidgetBinding, SessionSlotsAreSetOnceAndClearedByTheStop) {
  BridgeFixture fixture;
  auto bridge = fixture.start("session-1");
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->connector_widget_backend_identity().error(), "connector_widget_backend_unavailable");

  auto backend = development_backend(fixture.dir.path(), "session-1");
  auto other = backend.spec;
  other.session_id = "session-2";
  EXPECT_EQ(bridge->configure_connector_widget_backend(other).error(), "connector_widget_backend_unavailable");
  ASSERT_TRUE(bridge->configure_connector_widget_backend(backend.spec));
  EXPECT_FALSE(bridge->configure_connector_widget_backend(backend.spec));
  auto identity = bridge->connector_widget_backend_identity();
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->text, "127.0.0.1:8765");

  const std::string token(40, 'w');
  ASSERT_TRUE(bridge->install_connector_widget_handoff({"127.0.0.1:9100", SecretString(token)}));
  EXPECT_FALSE(bridge->install_connector_widget_handoff({"127.0.0.1:9101", SecretString(token)}));
  {
    auto slot = bridge->inner()->connector_widget_handoff.lock("x");
    ASSERT_TRUE(**slot);
    EXPECT_EQ((**slot)->session_id, "session-1");
  }

  // The managed supervisor's check goes through the session's binding.
  const std::vector<std::string> args = {"-m", "uvicorn", "kelto.server.app:app", "--host", "127.0.0.1", "--port", "8765"};
  const std::map<std::string, std::string> env = {{"KELTO_RUNTIME_MODE", "source"},
                                                  {"KELTO_RUNTIME_OWNER", std::string(rc::kRuntimeOwnerLabel)},
                                                  {"KELTO_RUNTIME_SESSION_ID", "session-1"}};
  EXPECT_TRUE(validate_widget_backend_recipient(*bridge->inner(), backend.interpreter, args, env,
                                                "http://127.0.0.1:8765"));

  bridge->inner()->stopping.store(true);
  EXPECT_EQ(bridge->connector_widget_backend_identity().error(), "connector_widget_session_ended");
  ASSERT_TRUE(bridge->stop());
  EXPECT_FALSE(**bridge->inner()->connector_widget_handoff.lock("x"));
  EXPECT_FALSE(**bridge->inner()->widget_backend_binding.lock("x"));
  EXPECT_EQ(validate_widget_backend_recipient(*bridge->inner(), backend.interpreter, args, env,
                                              "http://127.0.0.1:8765")
                .error(),
            "connector_widget_backend_unavailable");
  EXPECT_FALSE(bridge->install_connector_widget_handoff({"127.0.0.1:9100", SecretString(token)}));
}

}  // namespace
}  // namespace kelto::runtime_control::testing
