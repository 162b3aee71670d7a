#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include <future>

#include "kelto_platform/in_memory_secret_store.hpp"
#include "kelto_test_support/child.hpp"
#include "launch/app_removal.hpp"
#include "runtime/vault_bootstrap/installation_store.hpp"
#include "runtime_fixture.hpp"

namespace kelto::app_removal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace vb = vault_bootstrap;

constexpr std::string_view kApp = "kelto.dev.local-vault.kelto-owned-v1";
constexpr std::string_view kLegacy = "kelto.dev.local-vault";

std::size_t handoffs_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("kelto-removal-")) ++n;
  }
  return n;
}

const json::Value* item(const json::Value& result, std::string_view id) {
  for (const auto& i : result.find("items")->as_array()) {
    if (i.find("item_id")->as_string() == id) return &i;
  }
  return nullptr;
}

struct AppRemovalTest : ::testing::Test {
  testing::RuntimeFixture f;
  fs::path temp = f.dir / "tmp";
  fs::path vault_root = f.dir / "vault";
  fs::path log = f.dir / "removal.log";
  std::shared_ptr<platform::InMemorySecretStore> keyring = std::make_shared<platform::InMemorySecretStore>();
  vb::NativeBackends backends{keyring, nullptr};

  // A folder of the desktop's own, with a file in it.
  fs::path own_folder = f.dir / "own" / "state" / "kelto";

  AppRemovalTest() {
    fs::create_directories(temp);
    fs::create_directories(own_folder / "logs");
    std::ofstream(own_folder / "logs" / "desktop-launcher.log") << "{}\n";
    f.env->set("KELTO_VAULT_ROOT", vault_root.string());
  }

  runtime::controller::RuntimeLaunchSpec spec(std::string behaviour = "") {
    auto s = f.spec(std::move(behaviour));
    s.env.emplace_back("KELTO_TEST_RUNTIME_REMOVAL_LOG", log.string());
    return s;
  }

  AppRemovalTask task() {
    return AppRemovalTask(f.controller, AppRemovalTask::Options{[this](bool) { return backends; }, temp,
                                                                StepLimits{2s, 10s, 10ms},
                                                                [this](bool) { return std::vector<fs::path>{own_folder}; }});
  }

  // The installation's own entries, as the broker would have stored them.
  std::string install() {
    vb::InstallationCredentialStore store(vault_root, backends, vb::VaultBootstrapIdentity::development);
    std::string value = "unseal";
    EXPECT_TRUE(store.write(kApp, "unseal_key", vb::SecretValue::from(value).value()));
    value = "token";
    EXPECT_TRUE(store.write(kApp, "runtime_token", vb::SecretValue::from(value).value()));
    return store.service(kApp, "unseal_key").value().value();
  }

  json::Value wait_done(AppRemovalTask& t) {
    json::Value status;
    EXPECT_TRUE(testing::eventually([&] {
      status = t.status();
      return status.find("status")->as_string() != "running";
    }));
    return status;
  }
};

TEST_F(AppRemovalTest, WithoutALaunchThereIsNothingToAsk) {
  auto t = task();
  EXPECT_EQ(json::write(t.status()), R"({"status":"idle"})");
  EXPECT_EQ(t.start({}, nullptr).error(), "app_removal_runtime_unavailable");
  EXPECT_EQ(json::write(t.status()), R"({"reason_code":"app_removal_runtime_unavailable","status":"failed"})");
}

TEST_F(AppRemovalTest, RemovesTheDataThenTheKeychainEntriesOnceTheRuntimeIsStopped) {
  const auto own = install();
  keyring->put(kLegacy, "unseal_key", {"legacy"});
  auto info = f.controller.start(spec()).value();
  auto t = task();
  bool released = false;
  RemovalChoices choices{false, true, true};
  auto started = t.start(choices, [&] { released = true; });
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(released);
  auto status = wait_done(t);
  ASSERT_EQ(status.find("status")->as_string(), "finished") << json::write(status);
  EXPECT_TRUE(status.find("services_stopped")->as_bool());
  const auto& result = *status.find("result");
  EXPECT_EQ(json::write(*item(result, "vault-data")), R"({"item_id":"vault-data","outcome":"deleted"})");
  EXPECT_EQ(json::write(*item(result, "system-keychain")),
            R"({"item_id":"system-keychain","note":"kept","outcome":"deleted","reason":null,"retryable":false})");
  EXPECT_EQ(result.find("status")->as_string(), "removed");
  EXPECT_EQ(keyring->size(), 0u);
  EXPECT_FALSE(fs::exists(vault_root));
  // The desktop's own folders went with the runtime's data.
  EXPECT_FALSE(fs::exists(own_folder));
  EXPECT_TRUE(fs::exists(own_folder.parent_path()));
  EXPECT_FALSE(testing::group_exists(static_cast<int>(info.pid)));
  EXPECT_EQ(handoffs_in(temp), 0u);
  EXPECT_EQ(testing::read_file(log),
            "{\"phase\":\"preview\",\"remove_models\":false,\"remove_secrets\":true,\"schema_version\":1,"
            "\"secrets_confirmed\":true}\n"
            "{\"phase\":\"remove\",\"remove_models\":false,\"remove_secrets\":true,\"schema_version\":1,"
            "\"secrets_confirmed\":true}\n");
  // No runtime starts any more.
  EXPECT_EQ(f.controller.start(spec()).error(), "runtime_start_cancelled");
  (void)own;
}

TEST_F(AppRemovalTest, ABlockedPreviewFinishesAtOnceAndTheRuntimeKeepsRunning) {
  auto info = f.controller.start(spec("removal_blocked")).value();
  auto t = task();
  bool released = false;
  auto started = t.start({true, false, false}, [&] { released = true; });
  ASSERT_TRUE(started);
  EXPECT_FALSE(released);
  EXPECT_EQ(started->find("status")->as_string(), "finished");
  EXPECT_FALSE(started->find("services_stopped")->as_bool());
  EXPECT_EQ(started->find("result")->find("status")->as_string(), "blocked");
  EXPECT_TRUE(fs::exists(own_folder / "logs" / "desktop-launcher.log"));
  EXPECT_TRUE(testing::group_exists(static_cast<int>(info.pid)));
  ASSERT_TRUE(f.controller.stop(1s));
}

TEST(AppRemovalOwnFolders, ALinkedFolderIsUnlinkedAndWhatItNamesIsKept) {
  testing::TempDir dir;
  fs::create_directories(dir / "elsewhere");
  std::ofstream(dir / "elsewhere" / "keep") << "x";
  fs::create_directory_symlink(dir / "elsewhere", dir / "state-link");
  auto result = json::parse(R"({"schema_version":1,"status":"removed"})").value();
  remove_own_folders(result, {dir / "state-link", dir / "never-made"});
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "state-link")));
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "keep"));
  EXPECT_EQ(result.find("status")->as_string(), "removed");
}

TEST_F(AppRemovalTest, TheKeychainFollowsTheVaultData) {
  struct Case {
    const char* behaviour;
    RemovalChoices choices;
    bool fail_keychain;
    std::string keychain;  // the system-keychain item afterwards
    std::string status;
    std::size_t left;  // keychain items left
  };
  const Case cases[] = {
      {"removal_vault_kept", {false, true, true}, false,
       R"({"item_id":"system-keychain","note":"kept","outcome":"kept","reason":"Kept so the Vault that is still on this computer keeps working.","retryable":false})",
       "removed", 2},
      {"", {false, false, true}, false, R"({"item_id":"system-keychain","note":"kept","outcome":"pending"})", "removed", 2},
      {"", {false, true, true}, true,
       R"({"item_id":"system-keychain","note":"kept","outcome":"failed","reason":"KELTO could not remove its keychain entries (vault_bootstrap_store_locked). Unlock your keychain and try again.","retryable":true})",
       "incomplete", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    testing::RuntimeFixture fixture;
    fixture.env->set("KELTO_VAULT_ROOT", vault_root.string());
    fs::remove_all(vault_root);
    keyring = std::make_shared<platform::InMemorySecretStore>();
    backends = {keyring, nullptr};
    const auto own = install();
    if (c.fail_keychain) keyring->inject(own, "unseal_key", platform::InMemorySecretStore::Operation::remove,
                                         platform::SecretItemError::locked);
    auto s = fixture.spec(c.behaviour);
    ASSERT_TRUE(fixture.controller.start(s));
    AppRemovalTask t(fixture.controller,
                     AppRemovalTask::Options{[this](bool) { return backends; }, temp, StepLimits{2s, 10s, 10ms}, {}});
    ASSERT_TRUE(t.start(c.choices, nullptr));
    auto status = wait_done(t);
    ASSERT_EQ(status.find("status")->as_string(), "finished") << json::write(status);
    const auto& result = *status.find("result");
    EXPECT_EQ(json::write(*item(result, "system-keychain")), c.keychain);
    EXPECT_EQ(result.find("status")->as_string(), c.status);
    EXPECT_EQ(keyring->size(), c.left);
  }
}

TEST_F(AppRemovalTest, StepsThatDoNotAnswerCleanlyAreRefused) {
  struct Case {
    const char* behaviour;
    std::string outcome;  // a reason code, or "ok"
  };
  const Case cases[] = {
      {"removal_no_result", "app_removal_step_unconfirmed"},
      {"removal_link", "app_removal_step_unconfirmed"},
      {"removal_large", "app_removal_step_unconfirmed"},
      {"removal_bad_schema", "app_removal_step_unconfirmed"},
      {"removal_hang", "app_removal_step_timeout"},
      {"removal_exit_nonzero", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    auto started = std::chrono::steady_clock::now();
    auto result = run_step(spec(c.behaviour), f.env->snapshot(), "preview", {}, 500ms, temp, 10ms);
    EXPECT_EQ(result ? std::string("ok") : result.error().code(), c.outcome);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The hand-off is gone on every path; a linked result's target is a
    // file of the runtime's own, which keeps its folder.
    const bool linked = std::string_view(c.behaviour) == "removal_link";
    EXPECT_EQ(handoffs_in(temp), linked ? 1u : 0u);
    for (const auto& entry : fs::directory_iterator(temp)) fs::remove_all(entry.path());
  }
  auto missing = spec();
  missing.program = (f.dir / "no-such-runtime").string();
  EXPECT_EQ(run_step(missing, f.env->snapshot(), "preview", {}, 500ms, temp).error(), "app_removal_step_unavailable");
  EXPECT_EQ(run_step(spec(), f.env->snapshot(), "preview", {}, 500ms, f.dir / "absent").error(),
            "app_removal_handoff_unavailable");
}

TEST_F(AppRemovalTest, OneRemovalAtATimeAndAFailedOneStartsAfresh) {
  ASSERT_TRUE(f.controller.start(spec("removal_hang")));
  auto t = task();
  auto first = std::async(std::launch::async, [&] { return t.start({}, nullptr); });
  ASSERT_TRUE(testing::eventually([&] { return t.status().find("status")->as_string() == "running"; }));
  EXPECT_EQ(json::write(t.status()), R"({"phase":"checking","status":"running"})");
  EXPECT_EQ(t.start({}, nullptr).error(), "app_removal_in_progress");
  EXPECT_EQ(first.get().error(), "app_removal_step_timeout");
  EXPECT_EQ(json::write(t.status()), R"({"reason_code":"app_removal_step_timeout","status":"failed"})");
  EXPECT_EQ(t.start({}, nullptr).error(), "app_removal_step_timeout");  // ran again
  ASSERT_TRUE(f.controller.stop(1s));
}

}  // namespace
}  // namespace kelto::app_removal
