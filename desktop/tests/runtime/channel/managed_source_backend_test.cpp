// The development source backend: its one accepted command line and
// environment, the file and module digests, and the facts of the running
// development application. The JSON and checkout digests are a stand-in
// written from what the supervisor expects of them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "managed_support.hpp"
#include "kelto_core/sha256.hpp"
#include "runtime/channel/families/managed/development_tools.hpp"
#include "runtime/channel/families/managed/source_backend.hpp"

namespace kelto::runtime_control::managed {
namespace {

namespace fs = std::filesystem;
using runtime_control::testing::reason_of;

class StandInDigests final : public Unavailable<SourceDigests> {
 public:
  std::string checkout = "checkout-1";
  int checkouts = 0;
  Result<std::string> sha256_regular_file(const fs::path& path) override {
    return source_backend::sha256_regular_file(path);
  }
  Result<std::string> sha256_bytes(std::string_view bytes) override { return sha256_hex(bytes).value(); }
  Result<std::string> json_digest_of_texts(const std::vector<std::string>& texts) override {
    json::Value array = json::Array{};
    for (const auto& t : texts) array.as_array().emplace_back(t);
    return sha256_hex(json::write(array)).value();
  }
  Result<std::string> json_digest_of_map(const std::map<std::string, std::string>& map) override {
    json::Value object = json::Object{};
    for (const auto& [k, v] : map) object.push(k, v);
    return sha256_hex(json::write(object)).value();
  }
  Result<std::string> source_module_binding_digest(const fs::path& source, const fs::path& module) override {
    return source_backend::source_module_binding_digest(source, module);
  }
  Result<std::string> compute_source_checkout_digest(const fs::path&) override {
    ++checkouts;
    // The checkout "changes" after the first digest when asked to.
    if (changes_between && checkouts > 1) return sha256_hex(checkout + "-changed").value();
    return sha256_hex(checkout).value();
  }
  bool changes_between = false;
};

struct Checkout {
  kelto::testing::TempDir dir;
  SourceBackendAuthority authority;
  StandInDigests digests;
  const std::string executable = testing::kTestService;
  std::vector<std::string> args = {"-m", "uvicorn", "kelto.server.app:app", "--host", "127.0.0.1", "--port", "8765"};
  StringMap env;

  Checkout() {
    auto module = dir / "src" / "kelto" / "server" / "app.py";
    fs::create_directories(module.parent_path());
    std::ofstream(module) << "app = None\n";
    authority.repository_root = dir.path();
    authority.source_directory = dir / "src";
    authority.app_module = module;
    authority.expected_module_digest = *digests.source_module_binding_digest(authority.source_directory, module);
    env = {{"KELTO_RUNTIME_MODE", "source"},
           {"KELTO_RUNTIME_OWNER", "owner"},
           {"KELTO_RUNTIME_SESSION_ID", "session-1"},
           {"KELTO_REPO_ROOT", dir.path().string()},
           {"PYTHONPATH", (dir / "src").string()}};
  }
  Result<SourceBackendLaunchBinding> bind() {
    return source_backend::build_launch_binding(authority, digests, "session-1", "owner", executable, args, env,
                                                "http://127.0.0.1:8765");
  }
};

TEST(SourceDigests, FileDigestReadsOnlyRegularFilesNeverThroughALink) {
  kelto::testing::TempDir dir;
  const auto file = dir / "file";
  std::ofstream(file) << "contents";
  fs::create_symlink(file, dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(source_backend::sha256_regular_file(file).value(), sha256_hex("contents").value());
  for (const char* name : {"link", "fifo", "missing", ""}) {
    EXPECT_EQ(source_backend::sha256_regular_file(dir / name).error(), "invalid") << name;
  }
}

// The module binding is the digest of the sorted JSON text of the module's
// device, inode, owner and contents digest and of the source directory's
// canonical path, written out here by hand.
TEST(SourceDigests, ModuleBindingDigestsTheBindingRecord) {
  kelto::testing::TempDir dir;
  const auto source = fs::canonical(dir.path()) / "src";
  const auto module = source / "kelto" / "server" / "app.py";
  fs::create_directories(module.parent_path());
  std::ofstream(module) << "app = None\n";
  const auto expected = [&] {
    struct stat facts{};
    EXPECT_EQ(::lstat(module.c_str(), &facts), 0);
    const std::string record = "{\"device\":" + std::to_string(facts.st_dev) + ",\"inode\":" +
                               std::to_string(facts.st_ino) + ",\"owner\":" + std::to_string(facts.st_uid) +
                               ",\"sha256\":\"" + sha256_hex(testing::read_file(module)).value() +
                               "\",\"source_root\":\"" + sha256_hex(source.native()).value() + "\"}";
    return sha256_hex(record).value();
  };
  const auto first = source_backend::source_module_binding_digest(source, module);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, expected());
  // The same file reached through a link to its directory binds the same.
  fs::create_directory_symlink(source, dir / "src-link");
  EXPECT_EQ(source_backend::source_module_binding_digest(dir / "src-link", module).value(), *first);

  // Changed contents, and a new file with the same contents, bind anew.
  std::ofstream(module, std::ios::app) << "# changed\n";
  const auto changed = source_backend::source_module_binding_digest(source, module);
  ASSERT_TRUE(changed);
  EXPECT_NE(*changed, *first);
  EXPECT_EQ(*changed, expected());
  const auto copy = dir / "copy.py";
  fs::copy_file(module, copy);
  fs::rename(copy, module);
  EXPECT_NE(source_backend::source_module_binding_digest(source, module).value(), *changed);

  // Only the app module in its place under the source directory, as a file.
  const auto elsewhere = source / "app.py";
  std::ofstream(elsewhere) << "app = None\n";
  const auto link = dir / "app-link.py";
  fs::create_symlink(module, link);
  EXPECT_EQ(source_backend::source_module_binding_digest(source, elsewhere).error(), "invalid");
  EXPECT_EQ(source_backend::source_module_binding_digest(source, link).error(), "invalid");
  EXPECT_EQ(source_backend::source_module_binding_digest(dir / "missing", module).error(), "invalid");
}

TEST(ManagedSourceBackend, OnlyTheCheckoutsOwnCommandLineIsBound) {
  Checkout c;
  auto binding = c.bind();
  ASSERT_TRUE(binding) << binding.error();
  EXPECT_EQ(binding->backend_executable, fs::canonical(c.executable));
  EXPECT_EQ(binding->source_module_digest, c.authority.expected_module_digest);
  EXPECT_EQ(binding->binding_token.size(), 64u);
  std::vector<std::string> command = {c.executable};
  command.insert(command.end(), c.args.begin(), c.args.end());
  EXPECT_EQ(binding->launch_arguments_digest, *c.digests.json_digest_of_texts(command));

  struct Case {
    const char* name;
    std::function<void(Checkout&)> change;
    bool bound;
  };
  const std::vector<Case> cases = {
      {"arguments reordered", [](Checkout& k) { std::swap(k.args[0], k.args[1]); }, false},
      {"host localhost", [](Checkout& k) { k.args[4] = "localhost"; }, false},
      {"an eighth argument", [](Checkout& k) { k.args.push_back("--reload"); }, false},
      {"another port", [](Checkout& k) { k.args[6] = "08765"; }, false},
      {"packaged mode", [](Checkout& k) { k.env["KELTO_RUNTIME_MODE"] = "packaged"; }, false},
      {"another session", [](Checkout& k) { k.env["KELTO_RUNTIME_SESSION_ID"] = "session-2"; }, false},
      {"PYTHONHOME", [](Checkout& k) { k.env["PYTHONHOME"] = "/x"; }, false},
      {"PYTHONSTARTUP", [](Checkout& k) { k.env["PYTHONSTARTUP"] = "/x"; }, false},
      {"PYTHONUNBUFFERED", [](Checkout& k) { k.env["PYTHONUNBUFFERED"] = "1"; }, true},
      {"empty PYTHONPATH", [](Checkout& k) { k.env["PYTHONPATH"] = ""; }, false},
      {"no PYTHONPATH", [](Checkout& k) { k.env.erase("PYTHONPATH"); }, true},
      {"another repository root", [](Checkout& k) { k.env["KELTO_REPO_ROOT"] = "/tmp"; }, false},
      {"a second path entry holding the module",
       [](Checkout& k) {
         auto copy = k.dir / "other" / "kelto" / "server";
         fs::create_directories(copy);
         fs::copy_file(k.authority.app_module, copy / "app.py");
         k.env["PYTHONPATH"] += ":" + (k.dir / "other").string();
       },
       false},
      {"a copy under the repository root",
       [](Checkout& k) {
         fs::create_directories(k.dir / "kelto" / "server");
         fs::copy_file(k.authority.app_module, k.dir / "kelto" / "server" / "app.py");
       },
       false},
      {"a module changed since discovery", [](Checkout& k) { std::ofstream(k.authority.app_module) << "changed\n"; },
       false},
  };
  for (const auto& test : cases) {
    Checkout k;
    test.change(k);
    auto result = k.bind();
    EXPECT_EQ(result.has_value(), test.bound) << test.name;
    if (!result) {
      EXPECT_EQ(result.error(), source_backend::kBindingInvalid) << test.name;
    }
  }
}

TEST(ManagedSourceBackend, ABackendStartIsHeldToTheBinding) {
  Checkout c;
  testing::ManagedSession s(kelto::testing::managed_ports(), [&](ManagedConfig& config) {
    config.source_backend_authority = c.authority;
    config.runtime_owner = "owner";
  });
  testing::Start start{.args = {"--stay"}, .endpoint = "http://127.0.0.1:8765", .log_path = s.log("b.log").string()};
  EXPECT_EQ(reason_of(s.call("start_backend", start.members())), "managed_backend_source_binding_invalid");
  // The right command line, but no digests are wired into this build.
  start.args = c.args;
  start.env = {c.env.begin(), c.env.end()};
  start.env["KELTO_RUNTIME_SESSION_ID"] = s.gate().session_id;
  EXPECT_EQ(reason_of(s.call("start_backend", start.members())), "managed_backend_source_binding_invalid");
}

class StandInTools final : public DevelopmentTools {
 public:
  std::string identifier = "dev.kelto.desktop\n";
  std::string description;
  std::vector<std::string> programs;
  Result<ToolOutput> run(const fs::path& program, const std::vector<std::string>&) override {
    programs.push_back(program.string());
    if (program == "/usr/bin/plutil") return ToolOutput{0, identifier, ""};
    if (programs.size() == 2) return ToolOutput{0, "", ""};
    return ToolOutput{0, "", description};
  }
};

TEST(ManagedSourceBackend, FactsOfTheRunningDevelopmentApplication) {
  Checkout c;
  c.authority.application_pid = static_cast<std::uint32_t>(::getpid());
  c.authority.executable_path = fs::canonical("/proc/self/exe");
  c.authority.bundle_path = c.dir / "Kelto.app";
  for (auto* name : {"Info.plist", "CodeResources"}) std::ofstream(c.dir / name) << name;
  c.authority.info_plist_path = c.dir / "Info.plist";
  c.authority.code_resources_path = c.dir / "CodeResources";

  // On this machine the signing tools do not exist.
  EXPECT_FALSE(source_backend::current_source_app_facts(c.authority, c.digests, *development_tools::make_development_tools(),
                                                        "dev.kelto.desktop"));

  const std::string developer = "Authority=Apple Development: Dev (X)\n";
  struct Case {
    const char* name;
    std::string description;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"one team", "Executable=/x\r\nTeamIdentifier=ABCDE12345\n" + developer, true},
      {"ad hoc", "TeamIdentifier=ABCDE12345\nSignature=adhoc\n" + developer, false},
      {"team not set", "TeamIdentifier=not set\n" + developer, false},
      {"two equal teams", "TeamIdentifier=A\nTeamIdentifier=A\n" + developer, false},
      {"distribution identity", "TeamIdentifier=A\nAuthority=Developer ID Application: Dev (X)\n", false},
  };
  for (const auto& test : cases) {
    StandInTools tools;
    tools.description = test.description;
    c.digests.checkouts = 0;
    auto facts = source_backend::current_source_app_facts(c.authority, c.digests, tools, "dev.kelto.desktop");
    EXPECT_EQ(facts.has_value(), test.accepted) << test.name;
    if (facts) {
      EXPECT_EQ(facts->source_digest, sha256_hex("checkout-1").value());
      EXPECT_EQ(facts->executable_digest, *c.digests.sha256_regular_file(c.authority.executable_path));
      EXPECT_EQ(facts->identity_digest.size(), 64u);
    }
  }
  StandInTools tools;
  tools.description = cases[0].description;
  tools.identifier = "other.bundle";
  EXPECT_FALSE(source_backend::current_source_app_facts(c.authority, c.digests, tools, "dev.kelto.desktop"));
  // A checkout that changes while the facts are gathered.
  tools.identifier = "dev.kelto.desktop";
  c.digests.changes_between = true;
  c.digests.checkouts = 0;
  EXPECT_FALSE(source_backend::current_source_app_facts(c.authority, c.digests, tools, "dev.kelto.desktop"));
  // Another process, or a copy of the executable elsewhere.
  c.digests.changes_between = false;
  c.authority.application_pid += 1;
  EXPECT_FALSE(source_backend::current_source_app_facts(c.authority, c.digests, tools, "dev.kelto.desktop"));
}

}  // namespace
}  // namespace kelto::runtime_control::managed
