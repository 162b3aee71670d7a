// Runs only inside with_private_keyring.sh: a private session bus with a
// keyring daemon of its own, unlocked from standard input.
#include <libsecret/secret.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "kelto_secret_service/secret_service_store.hpp"

namespace kelto::secret_service {
namespace {

using platform::SecretItemError;

bool private_keyring() {
  const char* flag = std::getenv("KELTO_PRIVATE_KEYRING");
  return flag != nullptr && std::string_view(flag) == "1";
}

class SecretServiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!private_keyring()) GTEST_SKIP() << "needs the private keyring of with_private_keyring.sh";
  }
};

// First, before this process holds a bus connection: a bus without a
// Secret Service is unavailable, never a refusal or an empty answer.
TEST_F(SecretServiceStoreTest, ABusWithoutTheServiceIsUnavailable) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelto-bus", 1);
    auto store = open_store();
    int code = 0;
    if (store->reachable()) code |= 1;
    auto read = store->read_without_interaction("svc", "acc");
    if (read || read.error() != SecretItemError::unavailable) code |= 2;
    auto written = store->write("svc", "acc", "value");
    if (written || written.error() != SecretItemError::unavailable) code |= 4;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SecretServiceStoreTest, StoresReadsAndRemovesItemsByServiceAndAccount) {
  auto store = open_store();
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->reachable());
  EXPECT_EQ(store->read_without_interaction("kelto.test", "unseal_key").error(), SecretItemError::missing);
  EXPECT_EQ(store->exists_without_secret("kelto.test", "unseal_key").value(), false);
  EXPECT_TRUE(store->remove("kelto.test", "unseal_key"));

  ASSERT_TRUE(store->write("kelto.test", "unseal_key", "first"));
  ASSERT_TRUE(store->write("kelto.test", "unseal_key", "second"));
  ASSERT_TRUE(store->write("kelto.test", "runtime_token", std::string("\xff\x01 raw", 6)));
  ASSERT_TRUE(store->write("kelto.other", "unseal_key", "other service"));
  EXPECT_EQ(store->read_without_interaction("kelto.test", "unseal_key")->reveal(), "second");
  EXPECT_EQ(store->read("kelto.test", "runtime_token")->reveal(), std::string("\xff\x01 raw", 6));
  EXPECT_EQ(store->read("kelto.other", "unseal_key")->reveal(), "other service");
  EXPECT_TRUE(store->exists_without_secret("kelto.test", "unseal_key").value());

  ASSERT_TRUE(store->remove("kelto.test", "unseal_key"));
  EXPECT_EQ(store->read("kelto.test", "unseal_key").error(), SecretItemError::missing);
  EXPECT_EQ(store->read("kelto.other", "unseal_key")->reveal(), "other service");
}

TEST_F(SecretServiceStoreTest, ALockedCollectionIsNeverUnlockedSilentlyAndADismissedPromptIsARefusal) {
  auto store = open_store();
  ASSERT_TRUE(store->write("kelto.locked", "unseal_key", "behind the lock"));

  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr);
  GList* collections = secret_service_get_collections(service);
  ASSERT_NE(collections, nullptr);
  ASSERT_GE(secret_service_lock_sync(service, collections, nullptr, nullptr, &error), 1);
  g_list_free_full(collections, g_object_unref);

  EXPECT_EQ(store->read_without_interaction("kelto.locked", "unseal_key").error(), SecretItemError::access_denied);
  EXPECT_TRUE(store->exists_without_secret("kelto.locked", "unseal_key").value());
  // No display: the daemon's prompt cannot be shown and counts as dismissed.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(store->read("kelto.locked", "unseal_key").error(), SecretItemError::access_denied);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  g_object_unref(service);
}

}  // namespace
}  // namespace kelto::secret_service
