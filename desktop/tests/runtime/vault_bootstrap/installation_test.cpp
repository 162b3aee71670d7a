#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "kelto_platform/file_secret_store.hpp"
#include "kelto_platform/in_memory_secret_store.hpp"
#include "runtime/vault_bootstrap/installation_store.hpp"
#include "runtime/vault_bootstrap/keychain_removal.hpp"
#include "kelto_test_support/child.hpp"
#include "kelto_test_support/temp_dir.hpp"

namespace kelto::vault_bootstrap {
namespace {

namespace fs = std::filesystem;
using E = CredentialStoreError;
using Identity = VaultBootstrapIdentity;

constexpr std::string_view kApp = "kelto.dev.local-vault.kelto-owned-v1";
constexpr std::string_view kLegacy = "kelto.dev.local-vault";

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

SecretValue value_of(std::string text) { return SecretValue::from(text).value(); }

TEST(VaultRoot, ResolvesFromTheEnvironment) {
  struct Case {
    std::vector<std::string> env;
    Identity identity;
    std::optional<std::string> root;
  };
  const Case cases[] = {
      {{"HOME=/h", "KELTO_VAULT_ROOT=/abs/vault-root"}, Identity::development, "/abs/vault-root"},
      {{"HOME=/h", "KELTO_VAULT_ROOT=/abs/vault-root"}, Identity::release, "/h/.kelto/vault"},
      {{"HOME=/h"}, Identity::development, "/h/.kelto-dev/vault"},
      {{"HOME=/h", "KELTO_HOME= \t ", "KELTO_DATA_ROOT=/data"}, Identity::release, "/data/vault"},
      {{"HOME=/h", "KELTO_HOME=~/kh"}, Identity::release, "/h/kh/vault"},
      {{"HOME=/h", "KELTO_HOME=  /spaced  "}, Identity::release, "/spaced/vault"},
      {{"HOME=/h", "KELTO_HOME=relative"}, Identity::release, std::nullopt},
      {{"HOME=/h", "KELTO_DATA_ROOT=/a/../b"}, Identity::release, std::nullopt},
      {{"HOME=/h", "KELTO_HOME=/a/~/b"}, Identity::release, "/a/~/b/vault"},
      {{"KELTO_HOME=~/kh"}, Identity::release, std::nullopt},
      {{}, Identity::release, std::nullopt},
      {{"HOME=\xff"}, Identity::release, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    auto root = identity_vault_root(c.identity, Environment::from_entries(c.env));
    EXPECT_EQ(root ? std::optional<std::string>(root->string()) : std::nullopt, c.root);
  }
}

struct InstallationTest : ::testing::Test {
  testing::TempDir dir;
  fs::path root = dir / "home" / "vault";
  std::shared_ptr<platform::InMemorySecretStore> keyring = std::make_shared<platform::InMemorySecretStore>();
  std::shared_ptr<platform::FileSecretStore> files = std::make_shared<platform::FileSecretStore>(dir / "items");
  NativeBackends backends{keyring, files};

  InstallationCredentialStore store(std::optional<fs::path> at = std::nullopt, NativeBackends b = {}) {
    if (!b.secret_service && !b.files) b = backends;
    return InstallationCredentialStore(at ? *at : root, b, Identity::development);
  }
  fs::path native() { return fs::canonical(root) / "native-bootstrap"; }
  fs::path record() { return native() / installation::record_name(); }
  void replace_record(const std::string& bytes) {
    fs::remove(record());
    std::ofstream(record()) << bytes;
    ::chmod(record().c_str(), 0600);
  }
};

TEST_F(InstallationTest, AFreshRootGetsAnIdentityAndItsOwnService) {
  auto s = store();
  auto service = s.service(kApp, "unseal_key").value();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->size(), 101u);
  EXPECT_TRUE(service->starts_with(std::string(kApp) + "."));
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(native()), 0700u);
  EXPECT_EQ(mode_of(record()), 0600u);
  auto bytes = testing::read_file(record());
  EXPECT_TRUE(bytes.starts_with(R"({"version":1,"runtime":"source","root_sha256":")")) << bytes;
  EXPECT_EQ(installation::record_name().size(), 71u);

  ASSERT_TRUE(s.write(kApp, "unseal_key", value_of("u")));
  EXPECT_EQ(keyring->data(*service, "unseal_key"), "u");
  EXPECT_EQ(s.read(kApp, "unseal_key")->reveal(), "u");
  // The legacy entries are invisible to an installation with an identity.
  keyring->put(kLegacy, "unseal_key", {"legacy"});
  EXPECT_EQ(s.read(kLegacy, "unseal_key").error(), E::missing);
  EXPECT_EQ(s.read_without_interaction(kLegacy, "unseal_key").error(), E::missing);
  EXPECT_EQ(s.exists_without_secret(kLegacy, "unseal_key").value(), false);
  EXPECT_EQ(s.write(kLegacy, "unseal_key", value_of("x")).error(), E::invalid);
  EXPECT_TRUE(s.remove(kLegacy, "unseal_key"));
  EXPECT_EQ(keyring->data(kLegacy, "unseal_key"), "legacy");

  // A second store of the same root finds the same installation.
  EXPECT_EQ(store().service(kApp, "runtime_token").value(), service);
}

TEST_F(InstallationTest, AnExistingSecretStoreStaysALegacyInstallation) {
  for (const char* marker : {"data", "bootstrap-receipt-v1.json"}) {
    SCOPED_TRACE(marker);
    fs::remove_all(root);
    fs::create_directories(root / "data");
    if (std::string_view(marker) != "data") {
      fs::remove(root / "data");
      std::ofstream(root / marker) << "{}";
    }
    auto s = store();
    EXPECT_EQ(s.service(kApp, "unseal_key").value(), std::string(kApp));
    EXPECT_EQ(s.service(kLegacy, "unseal_key").value(), std::string(kLegacy));
    EXPECT_FALSE(fs::exists(record()));
    // Once the store's data is gone, the legacy installation is no longer usable.
    fs::remove_all(root / marker);
    EXPECT_EQ(s.service(kApp, "unseal_key").error(), E::unavailable);
  }
}

TEST_F(InstallationTest, ForeignIdentityRecordsAreUnavailableAndNeverRepaired) {
  ASSERT_TRUE(store().service(kApp, "unseal_key"));
  const auto good = testing::read_file(record());
  const auto canonical = fs::canonical(root);
  const std::string instance(64, 'a');
  const std::string cases[] = {
      installation::encode_identity(Identity::release, canonical, instance),
      installation::encode_identity(Identity::development, dir.path(), instance),
      installation::encode_identity(Identity::development, canonical, std::string(63, 'a')),
      installation::encode_identity(Identity::development, canonical, "A" + std::string(63, 'a')),
      good.substr(0, good.size() - 1) + R"(,"extra":1})",
      R"({"version":2,"runtime":"source","root_sha256":")" + installation::root_digest(canonical) + R"(","instance":")" +
          instance + R"("})",
      good + " x",
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes);
    replace_record(bytes);
    auto s = store();
    EXPECT_EQ(s.read(kApp, "unseal_key").error(), E::unavailable);
    EXPECT_EQ(s.exists_without_secret(kApp, "unseal_key").error(), E::unavailable);
    EXPECT_EQ(testing::read_file(record()), bytes);
  }
  replace_record(installation::encode_identity(Identity::development, canonical, instance));
  EXPECT_EQ(store().service(kApp, "unseal_key").value(), std::string(kApp) + "." + instance);
}

TEST_F(InstallationTest, RequestsOutsideTheFixedItemsAreInvalidWithoutTouchingAnything) {
  auto s = store();
  EXPECT_EQ(s.read(kApp, "runtime-token").error(), E::invalid);
  EXPECT_EQ(s.read("kelto.local-vault", "unseal_key").error(), E::invalid);
  EXPECT_EQ(s.exists_without_secret("Kelto.dev.local-vault", "unseal_key").error(), E::invalid);
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(InstallationTest, OpeningIsOnceAndAChangeAfterwardsMakesEveryOperationUnavailable) {
  auto s = store();
  ASSERT_TRUE(s.write(kApp, "unseal_key", value_of("u")));
  fs::remove(record());
  EXPECT_EQ(s.read(kApp, "unseal_key").error(), E::unavailable);

  auto unresolved = store(dir / "other");
  std::ofstream(dir / "other") << "not a folder";  // the root cannot be made
  EXPECT_EQ(unresolved.read(kApp, "unseal_key").error(), E::unavailable);
  fs::remove(dir / "other");
  EXPECT_EQ(unresolved.read(kApp, "unseal_key").error(), E::unavailable);  // the outcome stays

  auto permissions = store(dir / "third");
  ASSERT_TRUE(permissions.write(kApp, "runtime_token", value_of("t")));
  ::chmod((dir / "third").c_str(), 0755);
  EXPECT_EQ(permissions.read(kApp, "runtime_token").error(), E::unavailable);

  EXPECT_EQ(InstallationCredentialStore(std::nullopt, backends, Identity::development).read(kApp, "unseal_key").error(),
            E::unavailable);
}

TEST_F(InstallationTest, TheBackendIsChosenOnFirstUseAndNeverSwitched) {
  // No Secret Service answers: the files are chosen and recorded.
  keyring->set_reachable(false);
  auto first = store();
  ASSERT_TRUE(first.write(kApp, "unseal_key", value_of("kept in files")));
  EXPECT_EQ(keyring->size(), 0u);
  keyring->set_reachable(true);
  EXPECT_EQ(store().read(kApp, "unseal_key")->reveal(), "kept in files");

  // A root whose Secret Service was chosen never falls over to the files.
  auto other = dir / "second";
  ASSERT_TRUE(store(other).write(kApp, "unseal_key", value_of("in the keyring")));
  NativeBackends without_bus{nullptr, files};
  auto later = store(other, without_bus);
  EXPECT_EQ(later.read(kApp, "unseal_key").error(), E::unavailable);
  EXPECT_EQ(later.write(kApp, "unseal_key", value_of("x")).error(), E::unavailable);
  EXPECT_EQ(store(other).read(kApp, "unseal_key")->reveal(), "in the keyring");
}

TEST_F(InstallationTest, TwoProcessesCreatingOneInstallationAgreeOnItsIdentity) {
  for (int round = 0; round < 10; ++round) {
    auto at = dir / ("race" + std::to_string(round));
    int go[2];
    int out[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(out), 0);
    pid_t children[2];
    for (auto& child : children) {
      child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        char byte;
        ::close(go[1]);
        (void)::read(go[0], &byte, 1);
        auto s = InstallationCredentialStore(at, NativeBackends{nullptr, files}, Identity::development);
        auto service = s.service(kApp, "unseal_key");
        std::string line = service && *service ? **service + "\n" : std::string("failed\n");
        (void)::write(out[1], line.data(), line.size());
        ::_exit(0);
      }
    }
    ::close(go[0]);
    ::close(go[1]);
    ::close(out[1]);
    for (pid_t child : children) ::waitpid(child, nullptr, 0);
    std::string both(256, '\0');
    auto n = ::read(out[0], both.data(), both.size());
    ::close(out[0]);
    both.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    ASSERT_EQ(both.size(), 2 * 102u) << both;
    EXPECT_EQ(both.substr(0, 102), both.substr(102));
  }
}

TEST_F(InstallationTest, RemovalTargetsAndRemovalFollowTheInstallation) {
  const auto env = Environment::from_entries({"HOME=" + (dir / "home").string(), "KELTO_VAULT_ROOT=" + root.string()});
  EXPECT_EQ(keychain_removal_targets(Identity::development, env).value(),
            (KeychainRemovalTargets{{std::string(kLegacy), std::string(kApp)}, std::nullopt}));

  auto s = InstallationCredentialStore::production(Identity::development, env, backends);
  ASSERT_TRUE(s->write(kApp, "runtime_token", value_of("t")));
  auto own = s->service(kApp, "unseal_key").value().value();
  auto targets = keychain_removal_targets(Identity::development, env).value();
  EXPECT_EQ(targets, (KeychainRemovalTargets{{std::string(kLegacy), own}, SecretBackend::secret_service}));

  keyring->put(kLegacy, "unseal_key", {"old"});
  EXPECT_EQ(remove_keychain_entries(targets, backends).value(), KeychainRemoval::removed);
  EXPECT_EQ(keyring->size(), 0u);
  EXPECT_EQ(remove_keychain_entries(targets, backends).value(), KeychainRemoval::nothing_to_remove);
  EXPECT_EQ(remove_keychain_entries({}, backends).value(), KeychainRemoval::nothing_to_remove);

  keyring->put(own, "runtime_token", {"t"});
  keyring->inject(own, "runtime_token", platform::InMemorySecretStore::Operation::remove, E::locked);
  EXPECT_EQ(remove_keychain_entries(targets, backends).error(), "vault_bootstrap_store_locked");
  keyring->inject(kLegacy, "unseal_key", platform::InMemorySecretStore::Operation::exists, E::access_denied);
  EXPECT_EQ(remove_keychain_entries(targets, backends).error(), "vault_bootstrap_access_denied");

  replace_record("{}");
  EXPECT_EQ(keychain_removal_targets(Identity::development, env).error(), "vault_bootstrap_store_unavailable");
  EXPECT_EQ(keychain_removal_targets(Identity::development, Environment{}).error(), "vault_bootstrap_store_unavailable");
}

}  // namespace
}  // namespace kelto::vault_bootstrap
