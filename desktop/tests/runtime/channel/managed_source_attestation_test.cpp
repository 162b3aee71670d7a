// The source backend attestation: finding the development authority, the
// binding MAC, and the answer over the real control channel for a backend
// started from a real git checkout, with this test program as the
// development application.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>

#include "managed_support.hpp"
#include "runtime/channel/families/managed/source_attestation.hpp"
#include "runtime/channel/families/managed/source_digests.hpp"
#include "source_checkout_support.hpp"

namespace kelto::runtime_control::managed {
namespace {

namespace fs = std::filesystem;
using runtime_control::testing::kind_of;
using runtime_control::testing::reason_of;
using source_attestation::kInvalid;
using source_attestation::kUnavailable;
using testing::write_file;

constexpr std::string_view kIdentifier = "com.kelto.desktop.dev";
constexpr std::string_view kTeam = "ABCDE12345";

fs::path running_executable() { return fs::canonical("/proc/self/exe"); }

// A checkout with the app module, committed.
struct Checkout {
  kelto::testing::TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "repo";

  Checkout() {
    write_file(root / "src/kelto/server/app.py", "app = None\n");
    write_file(root / "README.md", "checkout\n");
    testing::commit_all(root, dir.path());
  }
};

// The checkout's development build is a file of the test's own, named as
// this process's executable.
TEST(SourceBackendDiscovery, OnlyTheCheckoutsOwnDevelopmentBuild) {
  struct Fixture {
    Checkout checkout;
    source_attestation::DevelopmentBundleLayout layout{.bundle = "build/dev"};
    fs::path running;
    bool packaged = false;
    Fixture() {
      running = checkout.root / "build/dev/kelto-desktop";
      write_file(running, "program");
    }
  };
  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
    bool found;
  };
  const std::vector<Case> cases = {
      {"the development build", [](Fixture&) {}, true},
      {"reached through a linked checkout",
       [](Fixture& f) {
         fs::create_directory_symlink(f.checkout.root, f.checkout.dir / "linked");
         f.running = f.checkout.dir / "linked/build/dev/kelto-desktop";
       },
       true},
      {"with a property list and code resources",
       [](Fixture& f) {
         write_file(f.checkout.root / "build/dev/Info.plist", "<plist/>");
         write_file(f.checkout.root / "build/dev/_CodeSignature/CodeResources", "r");
       },
       true},
      {"a packaged build", [](Fixture& f) { f.packaged = true; }, false},
      {"a copy of the bundle outside the checkout",
       [](Fixture& f) {
         f.running = f.checkout.dir / "copy/kelto-desktop";
         write_file(f.running, "program");
       },
       false},
      {"the bundle a link",
       [](Fixture& f) {
         fs::create_directory_symlink(f.checkout.root / "build/dev", f.checkout.root / "build/linked");
         f.layout.bundle = "build/linked";
       },
       false},
      {"the executable a link",
       [](Fixture& f) {
         fs::create_symlink("kelto-desktop", f.checkout.root / "build/dev/linked-desktop");
         f.layout.executable = "linked-desktop";
       },
       false},
      {"the property list a link",
       [](Fixture& f) { fs::create_symlink("kelto-desktop", f.checkout.root / "build/dev/Info.plist"); }, false},
      {"the bundle a file",
       [](Fixture& f) {
         f.layout.bundle = "build/dev/kelto-desktop";
         f.layout.executable = ".";
       },
       false},
      {"no app module", [](Fixture& f) { fs::remove(f.checkout.root / "src/kelto/server/app.py"); }, false},
      {"no source directory", [](Fixture& f) { fs::remove_all(f.checkout.root / "src"); }, false},
  };
  for (const auto& test : cases) {
    Fixture f;
    test.change(f);
    auto digests = make_source_digests();
    auto authority = source_attestation::discover_source_backend_authority(f.packaged, f.checkout.root.string(),
                                                                           f.layout, *digests, f.running);
    EXPECT_EQ(authority.has_value(), test.found) << test.name;
    if (!authority) continue;
    EXPECT_EQ(authority->source_directory, f.checkout.root / "src");
    EXPECT_EQ(authority->executable_path, f.checkout.root / "build/dev/kelto-desktop");
    EXPECT_EQ(authority->expected_module_digest,
              *source_digests::source_module_binding_digest(f.checkout.root / "src",
                                                            f.checkout.root / "src/kelto/server/app.py"));
    EXPECT_EQ(authority->application_pid, static_cast<std::uint32_t>(::getpid()));
  }
  // Without a checkout named, and for this process as it runs.
  auto digests = make_source_digests();
  EXPECT_FALSE(source_attestation::discover_source_backend_authority(false, std::nullopt, {.bundle = "."}, *digests));
  EXPECT_FALSE(source_attestation::discover_source_backend_authority(false, "", {.bundle = "."}, *digests));
  Checkout checkout;
  EXPECT_FALSE(source_attestation::discover_source_backend_authority(false, checkout.root.string(),
                                                                     {.bundle = "build/dev"}, *digests));
}

// Vectors computed apart from this code (length-prefixed parts under
// HMAC-SHA-256; a key past 64 bytes is hashed first).
TEST(SourceBindingHmac, MatchesIndependentlyComputedVectors) {
  const std::vector<std::string_view> session = {"kelto_source_backend_attestation_v1", "session-1", "4242"};
  EXPECT_EQ(source_attestation::source_binding_hmac(SecretString("control-token"), session).value(),
            "177054ca9bbc6d0702f0bddb613b5a7037fd7cdc4dea281efd9c7108c0d73949");
  const SecretString long_key(std::string(100, 'k'));
  const std::vector<std::string_view> empty_first = {"", "a"};
  const std::vector<std::string_view> empty_last = {"a", ""};
  EXPECT_EQ(source_attestation::source_binding_hmac(long_key, empty_first).value(),
            "35633784ae4de34b8f9e104a0aae268dbe27db3a4f235a9d816bcec5aaccaa42");
  EXPECT_EQ(source_attestation::source_binding_hmac(long_key, empty_last).value(),
            "92c6ae97be8b02f8e8582f3fc3445c5c5b5b5b29d10cebf767ac7c0a15a0ac7c");
}

// The signing tools as a signed development bundle would answer; or, when
// asked, the machine's own tools.
class SigningTools final : public DevelopmentTools {
 public:
  bool real = false;
  Result<ToolOutput> run(const fs::path& program, const std::vector<std::string>& args) override {
    if (real) return development_tools::make_development_tools()->run(program, args);
    if (program == "/usr/bin/plutil") return ToolOutput{0, std::string(kIdentifier) + "\n", ""};
    if (args.front() == "--verify") return ToolOutput{0, "", ""};
    return ToolOutput{0, "", "Identifier=x\nAuthority=Apple Development: Dev (X)\nTeamIdentifier=" + std::string(kTeam)};
  }
};

using Claims = std::map<std::string, json::Value>;

std::string members_of(const Claims& claims) {
  std::string text;
  for (const auto& [name, value] : claims) {
    if (!text.empty()) text += ",";
    json::append_string(text, name);
    text += ":" + json::write(value);
  }
  return text;
}

// A development session whose checkout and bundle are real files, the
// application this test program and the backend the test service.
class AttestedSession {
 public:
  AttestedSession() : session_(ports(), [this](ManagedConfig& config) { configure(config); }) {}

  std::shared_ptr<SigningTools> tools = std::make_shared<SigningTools>();
  Checkout checkout;

  testing::ManagedSession& s() { return session_; }

  // Starts the backend from the checkout; the start's answer.
  json::Value start_backend() {
    const auto port = testing::free_port();
    testing::Start start{.args = args(port),
                         .env = {{"KELTO_RUNTIME_MODE", "source"},
                                 {"KELTO_RUNTIME_OWNER", "kelto-native-desktop-host"},
                                 {"KELTO_RUNTIME_SESSION_ID", session_.gate().session_id},
                                 {"KELTO_REPO_ROOT", checkout.root.string()},
                                 {"PYTHONPATH", (checkout.root / "src").string()}},
                         .endpoint = testing::endpoint_of(port),
                         .log_path = session_.log("backend.log").string()};
    auto answer = session_.call("start_backend", start.members());
    if (kind_of(answer) == "accepted") {
      backend_pid = static_cast<std::uint32_t>(*answer.find("pid")->to_u64());
      receipt = testing::ManagedSession::receipt_of(answer);
      command_line = {testing::kTestService};
      const auto a = args(port);
      command_line.insert(command_line.end(), a.begin(), a.end());
    }
    return answer;
  }

  // What the runtime would claim, measured apart from the attestation.
  Claims claims() const {
    const auto file = [](const fs::path& path) { return source_digests::sha256_regular_file(path).value(); };
    const auto source = source_digests::compute_source_checkout_digest(checkout.root).value();
    const auto identity = source_digests::json_digest(std::map<std::string, std::string>{
                                                          {"code_resources", file(bundle() / "CodeResources")},
                                                          {"executable", file(running_executable())},
                                                          {"info", file(bundle() / "Info.plist")},
                                                          {"source_digest", source},
                                                          {"team", source_digests::sha256_bytes(kTeam).value()},
                                                      })
                              .value();
    return {{"source_digest", source},
            {"app_pid", static_cast<std::uint32_t>(::getpid())},
            {"app_executable_sha256", file(running_executable())},
            {"app_identity_digest", identity},
            {"backend_pid", backend_pid},
            {"backend_executable_sha256", file(fs::canonical(testing::kTestService))},
            {"launch_arguments_digest", source_digests::json_digest(command_line).value()}};
  }

  json::Value attest(const Claims& claims) { return session_.call("source_backend_attestation", members_of(claims)); }

  std::uint32_t backend_pid = 0;
  std::string receipt;
  std::vector<std::string> command_line;

 private:
  static std::vector<std::string> args(std::uint16_t port) {
    return {"-m", "uvicorn", "kelto.server.app:app", "--host", "127.0.0.1", "--port", std::to_string(port)};
  }
  ManagedPorts ports() {
    ManagedPorts p = kelto::testing::managed_ports();
    p.source_digests = make_source_digests();
    p.source_attestation = source_attestation::make_source_backend_attestor(tools);
    return p;
  }
  fs::path bundle() const { return checkout.dir / "bundle"; }
  void configure(ManagedConfig& config) {
    write_file(bundle() / "Info.plist", "<plist/>");
    write_file(bundle() / "CodeResources", "resources");
    SourceBackendAuthority authority;
    authority.repository_root = checkout.root;
    authority.source_directory = checkout.root / "src";
    authority.app_module = authority.source_directory / "kelto/server/app.py";
    authority.expected_module_digest =
        source_digests::source_module_binding_digest(authority.source_directory, authority.app_module).value();
    authority.bundle_path = bundle();
    authority.executable_path = running_executable();
    authority.info_plist_path = bundle() / "Info.plist";
    authority.code_resources_path = bundle() / "CodeResources";
    authority.application_pid = static_cast<std::uint32_t>(::getpid());
    config.source_backend_authority = authority;
    config.development_bundle_identifier = std::string(kIdentifier);
  }

  testing::ManagedSession session_;
};

std::string text_of(const json::Value& answer, std::string_view name) {
  const json::Value* value = answer.find(name);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

TEST(SourceBackendAttestation, AttestsTheBackendStartedFromTheCheckout) {
  AttestedSession a;
  auto early = a.claims();
  early["backend_pid"] = 2;
  EXPECT_EQ(reason_of(a.attest(early)), kUnavailable) << "no backend yet";
  ASSERT_EQ(kind_of(a.start_backend()), "accepted");
  const auto claims = a.claims();
  const auto answer = a.attest(claims);
  ASSERT_EQ(kind_of(answer), "source_backend_attestation") << json::write(answer);

  // Each claim comes back, and the MACs are those of the control token.
  for (const auto& [name, value] : claims) EXPECT_EQ(*answer.find(name), value) << name;
  EXPECT_EQ(text_of(answer, "contract_version"), "kelto_source_backend_attestation_v1");
  const auto& gate = a.s().gate();
  const std::string app_pid = std::to_string(::getpid());
  const std::vector<std::string_view> session_parts = {"kelto_source_backend_attestation_v1", gate.session_id,
                                                       app_pid};
  EXPECT_EQ(text_of(answer, "broker_session_digest"),
            source_attestation::source_binding_hmac(gate.tokens.control, session_parts).value());
  {
    auto services = a.s().state().services.lock(kPoisoned);
    const auto& backend = *(*services)->incumbent(ServiceKind::backend);
    const std::string pid = std::to_string(a.backend_pid);
    const std::string group = std::to_string(backend.process_group);
    const auto& binding = *backend.source_binding;
    const std::vector<std::string_view> process_parts = {
        "kelto_source_backend_attestation_v1", gate.session_id,        binding.binding_token.reveal(),
        pid,                                   group,                  claims.at("source_digest").as_string(),
        binding.source_module_digest,          binding.backend_executable_digest,
        binding.launch_arguments_digest};
    EXPECT_EQ(text_of(answer, "backend_process_binding_digest"),
              source_attestation::source_binding_hmac(gate.tokens.control, process_parts).value());
  }
  // The binding digest covers the ten other members.
  json::Value members = json::Object{};
  for (const auto& m : answer.as_object()) {
    if (m.key != "kind" && m.key != "binding_digest") members.push(m.key, m.value);
  }
  members.normalize();
  EXPECT_EQ(members.as_object().size(), 10u);
  EXPECT_EQ(text_of(answer, "binding_digest"), source_digests::json_digest(members).value());

  // The same claims in the same session answer the same record.
  EXPECT_EQ(a.attest(claims), answer);
}

TEST(SourceBackendAttestation, EveryMismatchOrMalformedClaimIsInvalid) {
  AttestedSession a;
  ASSERT_EQ(kind_of(a.start_backend()), "accepted");
  const auto claims = a.claims();
  const auto flipped = [](std::string digest) {
    digest.back() = digest.back() == '0' ? '1' : '0';
    return digest;
  };
  struct Case {
    const char* name;
    std::function<void(Claims&)> change;
  };
  std::vector<Case> cases;
  for (const char* name : {"source_digest", "app_executable_sha256", "app_identity_digest",
                           "backend_executable_sha256", "launch_arguments_digest"}) {
    cases.push_back({name, [=](Claims& c) { c[name] = flipped(c[name].as_string()); }});
  }
  cases.push_back({"another application", [](Claims& c) { c["app_pid"] = *c["app_pid"].to_u64() + 1; }});
  cases.push_back({"another backend", [](Claims& c) { c["backend_pid"] = *c["backend_pid"].to_u64() + 1; }});
  cases.push_back({"upper-case digits", [](Claims& c) {
                     std::string text = c["source_digest"].as_string();
                     for (auto& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                     c["source_digest"] = text;
                   }});
  cases.push_back({"a short digest", [](Claims& c) { c["source_digest"] = c["source_digest"].as_string().substr(1); }});
  cases.push_back({"app_pid 1", [](Claims& c) { c["app_pid"] = 1; }});
  cases.push_back({"backend_pid 0", [](Claims& c) { c["backend_pid"] = 0; }});
  for (const auto& test : cases) {
    Claims changed = claims;
    test.change(changed);
    EXPECT_EQ(reason_of(a.attest(changed)), kInvalid) << test.name;
  }
  EXPECT_EQ(kind_of(a.attest(claims)), "source_backend_attestation");

  // A tracked file edited after the runtime measured the checkout.
  write_file(a.checkout.root / "README.md", "edited\n");
  EXPECT_EQ(reason_of(a.attest(claims)), kInvalid);
  EXPECT_EQ(kind_of(a.attest(a.claims())), "source_backend_attestation");

  // The machine's own signing tools: this build has no signed bundle.
  a.tools->real = true;
  EXPECT_EQ(reason_of(a.attest(a.claims())), kInvalid);
}

TEST(SourceBackendAttestation, ABackendRelaunchedOrExitedIsBoundAnew) {
  AttestedSession a;
  ASSERT_EQ(kind_of(a.start_backend()), "accepted");
  const auto first = a.attest(a.claims());
  ASSERT_EQ(kind_of(first), "source_backend_attestation");

  ASSERT_EQ(reason_of(a.s().call("stop_backend", testing::receipt_member(a.receipt))), "managed_backend_stopped");
  ASSERT_EQ(kind_of(a.start_backend()), "accepted");
  const auto second = a.attest(a.claims());
  ASSERT_EQ(kind_of(second), "source_backend_attestation");
  EXPECT_EQ(text_of(second, "broker_session_digest"), text_of(first, "broker_session_digest"));
  EXPECT_NE(text_of(second, "backend_process_binding_digest"), text_of(first, "backend_process_binding_digest"));

  // A backend that exited is unavailable and leaves the table.
  ASSERT_EQ(::kill(static_cast<pid_t>(a.backend_pid), SIGKILL), 0);
  ASSERT_TRUE(testing::eventually([&] {
    auto services = a.s().state().services.lock(kPoisoned);
    auto status = (*services)->incumbent(ServiceKind::backend)->exit_status();
    return status && status->has_value();
  }));
  EXPECT_EQ(reason_of(a.attest(a.claims())), kUnavailable);
  auto services = a.s().state().services.lock(kPoisoned);
  EXPECT_FALSE((*services)->incumbent(ServiceKind::backend).has_value());
}

TEST(SourceBackendAttestation, WithoutAnAuthorityEveryRequestIsUnavailable) {
  ManagedPorts ports = kelto::testing::managed_ports();
  ports.source_digests = make_source_digests();
  ports.source_attestation = source_attestation::make_source_backend_attestor(std::make_shared<SigningTools>());
  testing::ManagedSession s(ports);
  const Claims malformed = {{"source_digest", "X"},         {"app_pid", 1},
                            {"app_executable_sha256", "X"}, {"app_identity_digest", "X"},
                            {"backend_pid", 1},             {"backend_executable_sha256", "X"},
                            {"launch_arguments_digest", "X"}};
  EXPECT_EQ(reason_of(s.call("source_backend_attestation", members_of(malformed))), kUnavailable);
}

}  // namespace
}  // namespace kelto::runtime_control::managed
