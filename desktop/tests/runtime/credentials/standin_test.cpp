#include <gtest/gtest.h>

#include "kelto_platform/private_folder.hpp"
#include "kelto_test_support/loopback_client.hpp"
#include "standin.hpp"

namespace kelto::credentials {
namespace {

using kelto::testing::Child;
using kelto::testing::eventually;
using kelto::testing::LoopbackConnection;
using kelto::testing::TempDir;

std::string http(std::uint16_t port, const std::string& request) {
  LoopbackConnection connection(port);
  EXPECT_TRUE(connection.connected());
  connection.send(request);
  return connection.read_all(std::chrono::seconds(5));
}

TEST(SecretStoreStandIn, TakesItsRootTokenFromTheStdinHandOff) {
  TempDir dir;
  ASSERT_TRUE(platform::write_atomic(dir / "handoff", R"({"KELTO_SECRET_STORE_ROOT_TOKEN":"root-from-stdin"})"));
  Child child(KELTO_SECRET_STORE_STANDIN, {"--listen", "127.0.0.1:0"}, {"KELTO_SECRET_HANDOFF=stdin-json-v1"},
              dir.path(), std::nullopt, dir / "handoff");
  ASSERT_TRUE(eventually([&] { return child.out().find('\n') != std::string::npos; })) << child.err();
  const std::string line = child.out();
  ASSERT_TRUE(line.starts_with("listening on http://127.0.0.1:")) << line;
  const auto port = static_cast<std::uint16_t>(std::stoul(line.substr(30)));
  EXPECT_EQ(line, "listening on http://127.0.0.1:" + std::to_string(port) + "\n");

  auto client = vault::LocalVault::from_endpoint(line.substr(13)).value();
  EXPECT_TRUE(client.request_inner("root-from-stdin", "GET", "/v1/standin/tokens", {}, vault::NotFound::error));
  auto other = client.request_inner("someone-else", "GET", "/v1/standin/tokens", {}, vault::NotFound::error);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "credential_vault_access_denied");
}

TEST(SecretStoreStandIn, RefusesARootTokenFileOthersCanRead) {
  TempDir dir;
  ASSERT_TRUE(platform::write_atomic(dir / "token", "root-in-a-shared-file", {.mode = 0644, .temporary_name = {}}));
  Child child(KELTO_SECRET_STORE_STANDIN, {"--listen", "127.0.0.1:0", "--root-token-file", (dir / "token").string()},
              {}, dir.path());
  EXPECT_EQ(child.wait(), 3);
  EXPECT_EQ(child.err().find("root-in-a-shared-file"), std::string::npos);
  EXPECT_TRUE(child.out().empty());
}

class StandInHttp : public ::testing::Test {
 protected:
  testing::StandIn store;
};

// The runtime's own way to hand a session over: a token for the role,
// response-wrapped.
TEST_F(StandInHttp, MintsWrappedGrantsForTheRole) {
  const std::string head = "POST /v1/auth/token/create/kelto-native-credentials-v1 HTTP/1.1\r\nHost: x\r\n"
                           "X-Vault-Token: " + store.root_token() + "\r\nX-Vault-Wrap-TTL: 60s\r\n"
                           "Content-Length: 0\r\n\r\n";
  const std::string answer = http(store.port(), head);
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  const auto body = json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
  ASSERT_TRUE(body);
  const auto* token = body->find("wrap_info")->find("token");
  ASSERT_NE(token, nullptr);
  auto session = vault::VaultSession::unwrap(store.endpoint(), token->as_string());
  EXPECT_TRUE(session) << session.error();

  const std::string other_role = "POST /v1/auth/token/create/other HTTP/1.1\r\nX-Vault-Token: " +
                                 store.root_token() + "\r\nX-Vault-Wrap-TTL: 60\r\nContent-Length: 0\r\n\r\n";
  EXPECT_TRUE(http(store.port(), other_role).starts_with("HTTP/1.1 400 "));
  // Only the root token creates tokens.
  const std::string unprivileged = "POST /v1/auth/token/create/kelto-native-credentials-v1 HTTP/1.0\r\n"
                                   "X-Vault-Token: nobody\r\nContent-Length: 0\r\n\r\n";
  EXPECT_TRUE(http(store.port(), unprivileged).starts_with("HTTP/1.0 403 "));
}

TEST_F(StandInHttp, AnswersOnceWithOneExactLengthAndCloses) {
  const std::string answer =
      http(store.port(), "GET /v1/auth/token/lookup-self HTTP/1.1\r\nX-Vault-Token: nobody\r\n\r\n");
  const auto blank = answer.find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos);
  const std::string head = answer.substr(0, blank);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 403 "));
  EXPECT_NE(head.find("\r\nConnection: close"), std::string::npos);
  const auto length = head.find("Content-Length: ");
  ASSERT_NE(length, std::string::npos);
  EXPECT_EQ(head.find("Content-Length: ", length + 1), std::string::npos);
  EXPECT_EQ(std::stoul(head.substr(length + 16)), answer.size() - blank - 4);

  // A head past its bound is not answered.
  const std::string oversized =
      "GET /v1/auth/token/lookup-self HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n";
  EXPECT_EQ(http(store.port(), oversized), "");
}

}  // namespace
}  // namespace kelto::credentials
