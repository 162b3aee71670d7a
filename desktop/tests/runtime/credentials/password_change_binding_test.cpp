// The keys of password-change bindings beside their logins, and their
// destruction with a login or an owner, over the stand-in store.

#include <gtest/gtest.h>

#include <cstdio>

#include "credential_record_fixture.hpp"
#include "runtime/credentials/password_change_binding/bindings.hpp"
#include "standin.hpp"

namespace kelto::credentials::password_change_binding {
namespace {

const std::string P(64, '1');
const std::string O(64, '2');
const std::string kId(64, 'a');
const std::string kAccounts = "profiles/" + P + "/owners/" + O + "/accounts";
const std::string kBindings = "profiles/" + P + "/owners/" + O + "/password-change-bindings";

std::string code(const Status& status) { return status ? "" : status.error().code(); }
template <class T>
std::string code(const Result<T>& result) {
  return result ? "" : result.error().code();
}

TEST(BindingKeys, MirrorTheAccountKeyAndRefuseEveryOtherShape) {
  EXPECT_EQ(binding_path_from_account(kAccounts + "/" + kId).value(), kBindings + "/" + kId);
  EXPECT_EQ(binding_prefix_from_accounts(kAccounts).value(), kBindings);
  const std::string bad[] = {
      "",
      kId,
      kAccounts + "/" + std::string(64, 'A'),
      kAccounts + "/" + std::string(63, 'a'),
      kAccounts + "/" + kId + "/",
      kAccounts + "/",
      "profiles/" + P + "/owners/" + O + "/contacts/" + kId,
      "profiles/" + std::string(63, '1') + "/owners/" + O + "/accounts/" + kId,
      "profiles/" + P + "/owner/" + O + "/accounts/" + kId,
      "x/profiles/" + P + "/owners/" + O + "/accounts/" + kId,
      "profiles/" + P + "/owners/" + O + "/x/accounts/" + kId,
  };
  for (const auto& key : bad) {
    SCOPED_TRACE(key);
    EXPECT_EQ(code(binding_path_from_account(key)), "credential_binding_invalid");
  }
  EXPECT_EQ(code(binding_prefix_from_accounts(kAccounts + "/")), "credential_binding_invalid");
  EXPECT_EQ(code(binding_prefix_from_accounts("profiles/" + P + "/owners/" + O)), "credential_binding_invalid");
}

class OwnerBindings : public ::testing::Test {
 protected:
  void seed_bindings(int count, int first = 0) {
    std::string keys;
    for (int i = first; i < first + count; ++i) {
      char name[17];
      std::snprintf(name, sizeof name, "%016x", i);
      keys += (keys.empty() ? "\"" : ",\"") + kBindings + "/" + std::string(48, '0') + name + "\"";
    }
    store.seed(R"({"keys":[)" + keys + "]}");
  }

  testing::StandIn store;
  vault::VaultSession session = store.open_session();
};

TEST_F(OwnerBindings, ListingIsBoundedAndEveryEntryMustBeABindingName) {
  EXPECT_TRUE(owner_bindings_absent(session, kAccounts).value());
  seed_bindings(1024);
  EXPECT_EQ(owner_binding_paths(session, kAccounts).value().size(), 1024u);
  EXPECT_EQ(owner_binding_paths(session, kAccounts).value().front(), kBindings + "/" + std::string(64, '0'));
  seed_bindings(1, 1024);
  EXPECT_EQ(code(owner_binding_paths(session, kAccounts)), "credential_catalog_limit");
  EXPECT_EQ(code(destroy_owner_bindings(session, kAccounts)), "credential_catalog_limit");

  testing::StandIn other;
  auto fresh = other.open_session();
  // A sub-folder lists with its trailing slash.
  other.seed(R"({"keys":[")" + kBindings + "/" + kId + R"(/nested"]})");
  EXPECT_EQ(code(owner_binding_paths(fresh, kAccounts)), "credential_binding_invalid");
  EXPECT_EQ(code(owner_bindings_absent(fresh, kAccounts)), "credential_binding_invalid");
}

TEST_F(OwnerBindings, DestroyingRemovesTheLoginsBindingOrTheOwnersAndNothingElse) {
  const std::string login = kAccounts + "/" + kId;
  const std::string other_owner =
      "profiles/" + P + "/owners/" + std::string(64, '3') + "/password-change-bindings/" + kId;
  store.seed(R"({"keys":[")" + login + R"(",")" + other_owner + R"("],"versions":3})");

  // A login without a binding: nothing is asked to be destroyed.
  store.clear_requests();
  ASSERT_TRUE(destroy_for_account_path(session, login));
  for (const auto& request : store.requests_to(kBindings)) EXPECT_EQ(request.method, "GET");
  EXPECT_TRUE(session.metadata_exists(login).value());

  seed_bindings(3);
  store.seed(R"({"keys":[")" + kBindings + "/" + kId + R"("],"versions":4})");
  ASSERT_TRUE(destroy_for_account_path(session, login));
  EXPECT_FALSE(session.metadata_exists(kBindings + "/" + kId).value());
  EXPECT_EQ(owner_binding_paths(session, kAccounts).value().size(), 3u);

  ASSERT_TRUE(destroy_owner_bindings(session, kAccounts));
  EXPECT_TRUE(owner_bindings_absent(session, kAccounts).value());
  EXPECT_TRUE(session.metadata_exists(login).value());
  EXPECT_TRUE(session.metadata_exists(other_owner).value());
}

TEST_F(OwnerBindings, ADestroyWhoseReplyIsLostCountsWhenTheKeyIsGone) {
  seed_bindings(1);
  const std::string key = kBindings + "/" + std::string(64, '0');
  // The store deletes the key but the answer says it failed.
  store.fault("DELETE", "/v1/kelto-credentials-v1/metadata/" + key, R"({"action":"reply_lost"})");
  EXPECT_TRUE(destroy_binding_key(session, key));
  EXPECT_FALSE(session.metadata_exists(key).value());

  seed_bindings(1);
  store.fault("DELETE", "/v1/kelto-credentials-v1/metadata/" + key, R"({"status":500})");
  EXPECT_NE(code(destroy_binding_key(session, key)), "");
  EXPECT_TRUE(session.metadata_exists(key).value());
}

}  // namespace
}  // namespace kelto::credentials::password_change_binding
