#include <gtest/gtest.h>

#include "standin.hpp"
#include "runtime/credentials/vault/vault_session.hpp"

namespace kelto::credentials::vault {
namespace {

using testing::StandIn;

const std::string kA(64, 'a');
const std::string kB(64, '0');
const std::string kPath = kA + "/" + kB;
const std::string kStorePath = "/v1/cubbyhole/command-network/" + kPath;

KeyRecord key_record(std::string_view key = "-----BEGIN PRIVATE KEY-----\nx\n") {
  return KeyRecord{1, "-----BEGIN CERTIFICATE-----\ny\n", Secret::from(key).value()};
}

class CommandNetworkKeys : public ::testing::Test {
 protected:
  StandIn store;
  VaultSession session = store.open_session();
};

TEST_F(CommandNetworkKeys, KeyPathsAreTwoLowerCaseDigests) {
  EXPECT_TRUE(validate_command_network_path(kPath));
  const std::string bad[] = {std::string(64, 'A') + "/" + kB, kPath + "/" + kB, kPath + "/", "/" + kPath,
                             std::string(63, 'a') + "/" + kB, kA + kB, kA + "/" + std::string(64, 'g'), ""};
  store.clear_requests();
  for (const auto& path : bad) {
    SCOPED_TRACE(path);
    EXPECT_EQ(validate_command_network_path(path).error(), "credential_record_invalid");
    EXPECT_EQ(session.read_command_network_key(path).error(), "credential_record_invalid");
    EXPECT_EQ(session.write_command_network_key(path, key_record()).error(), "credential_record_invalid");
    EXPECT_EQ(session.delete_command_network_key(path).error(), "credential_record_invalid");
  }
  EXPECT_TRUE(store.requests().empty());
}

TEST_F(CommandNetworkKeys, WritesReadsAndDeletesInTheTokensOwnStorage) {
  auto absent = session.read_command_network_key(kPath);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  ASSERT_TRUE(session.write_command_network_key(kPath, key_record()));
  auto read = session.read_command_network_key(kPath);
  ASSERT_TRUE(read && *read) << (read ? "absent" : read.error().code());
  EXPECT_EQ((*read)->schema, 1);
  EXPECT_EQ((*read)->public_certificate, "-----BEGIN CERTIFICATE-----\ny\n");
  EXPECT_EQ((*read)->signing_key.reveal(), "-----BEGIN PRIVATE KEY-----\nx\n");

  // Another session's token does not see it; revoking the writer drops it.
  auto other = store.open_session();
  auto unseen = other.read_command_network_key(kPath);
  ASSERT_TRUE(unseen);
  EXPECT_FALSE(*unseen);

  ASSERT_TRUE(session.delete_command_network_key(kPath));
  auto gone = session.read_command_network_key(kPath);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);

  ASSERT_TRUE(session.write_command_network_key(kPath, key_record()));
  ASSERT_TRUE(session.revoke());
  auto after = session.read_command_network_key(kPath);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "credential_vault_access_denied");
}

TEST_F(CommandNetworkKeys, TheWrittenFormIsTheThreeMembersInOrder) {
  EXPECT_EQ(key_record("k\"").serialize(),
            R"({"schema":1,"public_certificate":"-----BEGIN CERTIFICATE-----\ny\n","signing_key":"k\""})");
}

TEST_F(CommandNetworkKeys, ReadsStoredRecordsStrictly) {
  auto answer = [](std::string_view record) {
    return R"({"status":200,"body":)" + json::quote(R"({"request_id":"r","data":)" + std::string(record) + "}") +
           "}";
  };
  struct Case {
    std::string record;
    bool readable;
  };
  const Case cases[] = {
      {R"({"schema":1,"public_certificate":"c","signing_key":"k"})", true},
      {R"([7,"c","k"])", true},
      {R"({"schema":1,"public_certificate":"c","signing_key":"k","x":1})", false},
      {R"({"schema":256,"public_certificate":"c","signing_key":"k"})", false},
      {R"({"schema":1,"public_certificate":"c","signing_key":""})", false},
      {R"({"schema":1,"public_certificate":"c"})", false},
      {R"({"schema":1,"schema":1,"public_certificate":"c","signing_key":"k"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    store.fault("GET", kStorePath, answer(c.record));
    auto read = session.read_command_network_key(kPath);
    if (c.readable) {
      EXPECT_TRUE(read && *read);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), "credential_vault_response_invalid");
    }
  }
}

TEST_F(CommandNetworkKeys, ANotFoundWriteOrDeleteIsAFailure) {
  store.fault("POST", kStorePath, R"({"status":404})");
  EXPECT_EQ(session.write_command_network_key(kPath, key_record()).error(), "credential_vault_unavailable");
  store.fault("DELETE", kStorePath, R"({"status":404})");
  EXPECT_EQ(session.delete_command_network_key(kPath).error(), "credential_vault_unavailable");

  // A delete the store accepted while the record stays is pending.
  ASSERT_TRUE(session.write_command_network_key(kPath, key_record()));
  store.fault("DELETE", kStorePath, R"({"status":204})");
  EXPECT_EQ(session.delete_command_network_key(kPath).error(), "credential_deletion_pending");
  store.fault("GET", kStorePath, R"({"status":200,"body":"{}"})");
  EXPECT_EQ(session.delete_command_network_key(kPath).error(), "credential_vault_response_invalid");
}

}  // namespace
}  // namespace kelto::credentials::vault
