#include <gtest/gtest.h>

#include "kelto_platform/file_secret_store.hpp"
#include "kelto_platform/in_memory_secret_store.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "launch/vault_bootstrap_services.hpp"

namespace kelto::launch {
namespace {

namespace fs = std::filesystem;
namespace vb = vault_bootstrap;

class Scripted final : public platform::NativeDialogs {
 public:
  std::optional<bool> answer;
  int asked = 0;
  Result<bool> confirm(const shell::ConfirmDialog&) override {
    ++asked;
    if (!answer) return fail("shell_dialog_unavailable");
    return *answer;
  }
};

struct LaunchBootstrapTest : ::testing::Test {
  testing::TempDir dir;
  std::shared_ptr<platform::InMemorySecretStore> keyring = std::make_shared<platform::InMemorySecretStore>();
  std::shared_ptr<Scripted> dialogs = std::make_shared<Scripted>();
  vb::NativeBackends backends{keyring, std::make_shared<platform::FileSecretStore>(dir / "items")};

  BootstrapServicesFor services() {
    return [this](bool) {
      return vb::NativeBootstrapServices{
          Environment::from_entries({"HOME=" + (dir / "home").string(), "KELTO_HOME=" + (dir / "kelto").string()}),
          backends, dialogs};
    };
  }
};

TEST_F(LaunchBootstrapTest, PreparationReadsBothValuesOfTheModeAndAsksOnlyWhenItMust) {
  auto bootstrap = native_vault_bootstrap(services());
  // A fresh installation: nothing stored, nothing asked.
  EXPECT_TRUE(bootstrap->prepare_for_launch(true));
  EXPECT_EQ(dialogs->asked, 0);
  EXPECT_TRUE(fs::exists(dir / "kelto" / "vault" / "native-bootstrap"));

  // A session's broker of the same mode stores into the same installation.
  auto broker = session_bootstrap_broker(services(), true);
  std::string value = "unseal";
  ASSERT_TRUE(broker->write(vb::VaultBootstrapItem::unseal_key, vb::SecretValue::from(value).value()));
  EXPECT_TRUE(bootstrap->prepare_for_launch(true));

  auto other = dir / "legacy";
  fs::create_directories(other / "data");
  auto legacy = [this, other](bool) {
    return vb::NativeBootstrapServices{Environment::from_entries({"HOME=/h", "KELTO_VAULT_ROOT=" + other.string()}),
                                       backends, dialogs};
  };
  keyring->put("kelto.dev.local-vault", "unseal_key", {"old"});
  auto status = native_vault_bootstrap(legacy)->prepare_for_launch(false);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "vault_bootstrap_migration_denied");  // no answer stands for consent
  EXPECT_EQ(dialogs->asked, 1);
  dialogs->answer = true;
  EXPECT_TRUE(native_vault_bootstrap(legacy)->prepare_for_launch(false));
  EXPECT_EQ(keyring->data("kelto.dev.local-vault.kelto-owned-v1", "unseal_key"), "old");
}

TEST_F(LaunchBootstrapTest, WithoutASecretServiceTheValuesGoToTheFileStoreAndStayThere) {
  backends.secret_service = nullptr;
  auto broker = session_bootstrap_broker(services(), false);
  std::string value = "token";
  ASSERT_TRUE(broker->write(vb::VaultBootstrapItem::runtime_token, vb::SecretValue::from(value).value()));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "items"), fs::directory_iterator()), 1);
  // The Secret Service answering later changes nothing for this installation.
  backends.secret_service = keyring;
  auto later = session_bootstrap_broker(services(), false)->read(vb::VaultBootstrapItem::runtime_token);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->value->reveal(), "token");
  EXPECT_EQ(keyring->size(), 0u);
}

}  // namespace
}  // namespace kelto::launch
