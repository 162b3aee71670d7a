// What a language server may be started as, the folder it gets, and the
// deny-by-default sandbox around it: the profile's text and a real server
// inside the kernel sandbox.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "runtime/code_intelligence/code_error.hpp"
#include "runtime/code_intelligence/environment.hpp"
#include "runtime/code_intelligence/sandbox.hpp"
#include "runtime/terminal/sandbox/boundary_profile.hpp"
#include "server_fixture.hpp"

namespace kelto::code_intelligence {
namespace {

namespace fs = std::filesystem;
using namespace testing;

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(CodeStartChecks, RefusesRequestsOutsideTheirLimits) {
  kelto::testing::TempDir dir;
  const auto env = desktop_environment(dir.path());
  const auto base = server_request("s", dir.path());
  ASSERT_TRUE(environment::validate_start_request(base, env).has_value());

  const struct {
    const char* what;
    std::function<void(CodeStartRequest&)> change;
  } rows[] = {
      {"PATH in env", [](auto& r) { r.env["PATH"] = "/bin"; }},
      {"97 env entries",
       [](auto& r) {
         for (int i = 0; i < 97; ++i) r.env["K" + std::to_string(i)] = "v";
       }},
      {"65 arguments", [](auto& r) { r.args.assign(65, "a"); }},
      {"argument too long", [](auto& r) { r.args = {std::string(4097, 'a')}; }},
      {"argument with a control", [](auto& r) { r.args = {"a\nb"}; }},
      {"relative program", [](auto& r) { r.executable = "kelto-test-language-server"; }},
      {"missing program", [](auto& r) { r.executable = "/nonexistent/server"; }},
      {"program is a folder", [](auto& r) { r.executable = "/usr"; }},
      {"relative cwd", [](auto& r) { r.cwd = "project"; }},
      {"cwd is a file", [](auto& r) { r.cwd = KELTO_TEST_LANGUAGE_SERVER; }},
      {"server name with a control", [](auto& r) { r.env["KELTO_CODE_INTELLIGENCE_SERVER"] = "a\x7f"; }},
      {"identifier empty", [](auto& r) { r.code_session_id.clear(); }},
      // No cache root is configured in this environment's absence of one.
      {"component root without a cache", [](auto& r) { r.env["KELTO_CODE_INTELLIGENCE_COMPONENT_ROOT"] = "/usr"; }},
  };
  Environment bare;
  for (const auto& row : rows) {
    auto request = base;
    row.change(request);
    auto checked = environment::validate_start_request(request, bare);
    ASSERT_FALSE(checked.has_value()) << row.what;
    EXPECT_EQ(checked.error().code(), code::kRequestInvalid) << row.what;
  }
  auto named = base;
  named.args = {std::string(4096, 'a'), ""};
  named.env["KELTO_CODE_INTELLIGENCE_SERVER"] = "rust";
  EXPECT_TRUE(environment::validate_start_request(named, bare).has_value());
}

TEST(CodeStartChecks, AComponentServerRunsOnlyWhatItsComponentHolds) {
  kelto::testing::TempDir dir;
  Environment env;
  env.set("KELTO_CACHE_ROOT", dir.path().native());
  const auto components = dir / "code-intelligence" / "components";
  const auto component = components / "rust";
  fs::create_directories(component / "bin");
  fs::copy_file(KELTO_TEST_LANGUAGE_SERVER, component / "bin" / "server");
  touch(component / "lib" / "data");
  touch(dir / "outside");
  fs::create_directories(components / "rust" / "nested");
  fs::create_directory_symlink(component, components / "linked");

  auto request = server_request("s", dir.path(), {"--stdio", (component / "lib" / "data").native(), "relative/x"});
  request.executable = (component / "bin" / "server").native();
  request.env["KELTO_CODE_INTELLIGENCE_COMPONENT_ROOT"] = component.native();
  EXPECT_TRUE(environment::validate_start_request(request, env).has_value());
  auto root = environment::managed_component_root_with_cache_root(
      request, environment::managed_code_intelligence_cache_root(env));
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(*root, fs::canonical(component));

  const struct {
    const char* what;
    std::function<void(CodeStartRequest&)> change;
  } refused[] = {
      {"program outside", [](auto& r) { r.executable = KELTO_TEST_LANGUAGE_SERVER; }},
      {"absolute argument outside", [&](auto& r) { r.args.push_back((dir / "outside").native()); }},
      {"absolute argument missing", [&](auto& r) { r.args.push_back((component / "none").native()); }},
      {"root is a link", [&](auto& r) { r.env["KELTO_CODE_INTELLIGENCE_COMPONENT_ROOT"] = (components / "linked").native(); }},
      {"root two levels down",
       [&](auto& r) { r.env["KELTO_CODE_INTELLIGENCE_COMPONENT_ROOT"] = (component / "nested").native(); }},
      {"root is the components folder",
       [&](auto& r) { r.env["KELTO_CODE_INTELLIGENCE_COMPONENT_ROOT"] = components.native(); }},
  };
  for (const auto& row : refused) {
    auto changed = request;
    row.change(changed);
    auto checked = environment::validate_start_request(changed, env);
    ASSERT_FALSE(checked.has_value()) << row.what;
    EXPECT_EQ(checked.error().code(), code::kRequestInvalid) << row.what;
  }
}

TEST(CodeServerFolder, IsOwnerOnlyAndTheEnvironmentIsFixed) {
  kelto::testing::TempDir dir;
  auto child = environment::ChildEnvironment::create(desktop_environment(dir.path()));
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->root.parent_path(), dir / "data" / "tmp" / "code-intelligence-sessions");
  for (const auto& folder : {child->root, child->home, child->tmp}) EXPECT_EQ(mode_of(folder), 0700u) << folder;

  auto request = server_request("s", dir.path());
  request.env["KELTO_CODE_INTELLIGENCE_SERVER"] = "rust";
  request.env["KELTO_CODE_INTELLIGENCE_COMPONENT_ROOT"] = "/x";
  const auto env = environment::configure_child_environment(request, *child);
  std::vector<std::string> names;
  for (const auto& [name, _] : env.entries()) names.push_back(name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"HOME", "KELTO_CODE_INTELLIGENCE_SERVER", "LANG", "LC_ALL", "PATH", "TEMP",
                                             "TERM", "TMP", "TMPDIR", "TZ"}));
  EXPECT_EQ(env.get("TMPDIR"), child->tmp.native());
  EXPECT_EQ(env.get("KELTO_CODE_INTELLIGENCE_SERVER"), "rust");

  // The search path keeps byte order whatever the list's order is.
  std::string expected;
  for (const char* folder : {"/bin", "/opt/homebrew/bin", "/sbin", "/usr/bin", "/usr/local/bin", "/usr/sbin"}) {
    if (!fs::is_directory(folder)) continue;
    expected += (expected.empty() ? "" : ":") + std::string(folder);
  }
  EXPECT_EQ(env.get("PATH"), expected);
  child->cleanup();
  EXPECT_FALSE(fs::exists(child->root));

  // Without a data root or home the folders go under the system's temporary
  // folder.
  EXPECT_EQ(environment::session_base_folder(Environment{}).filename(), "kelto-code-intelligence-sessions");
}

TEST(CodeSandboxProfile, DeniesByDefaultAndAllowsOnlyTheServersPlaces) {
  kelto::testing::TempDir dir;
  const auto env = desktop_environment(dir.path());
  const fs::path cwd = "/work/a\"b/p";
  auto profile = sandbox::code_tool_profile(
      {.cwd = cwd, .executable_folder = "/work/tools", .environment_root = "/work/s", .component_root = std::nullopt},
      env);
  ASSERT_TRUE(profile.has_value()) << profile.error().code();
  const std::string expected_head =
      R"((version 1) (deny default) (deny network*) (allow process*) (allow sysctl-read) (allow file-read*)"
      R"( (literal "/") (literal "/work") (literal "/work/a\"b") (literal "/work/a\"b/p") (literal "/work/s"))"
      R"( (literal "/work/tools"))"
      R"( (subpath "/usr") (subpath "/bin") (subpath "/sbin") (subpath "/System") (subpath "/Library"))"
      R"( (subpath "/private/etc") (subpath "/private/var/db") (subpath "/dev"))"
      R"( (subpath "/work/a\"b/p") (subpath "/work/tools") (subpath "/work/s")))"
      R"( (allow file-write* (subpath "/work/s")) )";
  EXPECT_EQ(profile->text.substr(0, expected_head.size()), expected_head);
  // The person's protected places close it.
  auto rules = boundary_profile::macos_code_tool_protected_rules(env);
  ASSERT_TRUE(rules.has_value());
  EXPECT_TRUE(profile->text.ends_with(*rules));

  EXPECT_EQ(profile->plan.root, platform::SandboxRoot::empty);
  EXPECT_EQ(profile->plan.network, platform::SandboxNetwork::none);
  EXPECT_TRUE(std::find(profile->plan.writable.begin(), profile->plan.writable.end(), fs::path("/work/s")) !=
              profile->plan.writable.end());
  EXPECT_EQ(sandbox::quote_path(R"(a\b"c)"), R"(a\\b\"c)");

  // With a component root it is read as well.
  auto with_component = sandbox::code_tool_profile(
      {.cwd = "/w", .executable_folder = "/c/bin", .environment_root = "/s", .component_root = fs::path("/c")}, env);
  ASSERT_TRUE(with_component.has_value());
  EXPECT_NE(with_component->text.find(R"((subpath "/c/bin") (subpath "/c") (subpath "/s")))"), std::string::npos);

  Environment homeless;
  EXPECT_EQ(sandbox::code_tool_profile({.cwd = "/w", .executable_folder = "/b", .environment_root = "/s",
                                        .component_root = std::nullopt},
                                       homeless)
                .error()
                .code(),
            code::kSandboxUnavailable);
}

TEST(CodeSandbox, AServerInTheSandboxSeesOnlyItsPlaces) {
  if (!platform::SandboxRunner().availability()) GTEST_SKIP() << "no kernel sandbox here";
  kelto::testing::TempDir dir;
  const auto workspace = dir / "project";
  touch(workspace / "main.rs");
  touch(dir / "sibling" / "secret");
  touch(dir / "home" / ".ssh" / "id_ed25519");
  ManagerOptions options;
  options.environment = desktop_environment(dir.path());
  CodeIntelligenceManager manager(std::move(options));
  auto started = manager.start(server_request("s1", workspace, {"--pwd"}, true));
  ASSERT_TRUE(started.has_value()) << started.error().code();
  auto hello = read_stdout(manager, "s1", 1);
  EXPECT_NE(hello.find(fs::canonical(workspace).native() + "|"), std::string::npos) << hello;

  const struct {
    fs::path path;
    const char* seen;
  } rows[] = {
      {workspace / "main.rs", "1"},
      {dir / "sibling" / "secret", "0"},
      {dir / "home" / ".ssh" / "id_ed25519", "0"},
      {"/usr/bin/env", "1"},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(manager.write("s1", framed("exists:" + row.path.native())).has_value());
    EXPECT_EQ(read_stdout(manager, "s1", framed("0").size()), framed(row.seen)) << row.path;
  }
  auto stopped = manager.stop("s1");
  ASSERT_TRUE(stopped.has_value()) << stopped.error().code();
  EXPECT_FALSE(stopped->running);
}

}  // namespace
}  // namespace kelto::code_intelligence
