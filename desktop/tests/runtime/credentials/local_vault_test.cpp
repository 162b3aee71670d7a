#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kelto_test_support/scripted_peer.hpp"
#include "runtime/credentials/vault/local_vault.hpp"

namespace kelto::credentials::vault {
namespace {

using kelto::testing::ScriptedPeer;
using Step = ScriptedPeer::Step;

TEST(SecretStoreEndpoint, AcceptsOnlyLoopbackHttpWithAPort) {
  struct Case {
    const char* endpoint;
    const char* host;  // the Host header's value; null: refused
  };
  const Case cases[] = {
      {"http://127.0.0.1:8200/", "127.0.0.1:8200"},
      {"http://127.0.0.1:8200", "127.0.0.1:8200"},
      {"HTTP://127.0.0.1:8200/", "127.0.0.1:8200"},
      {"http://127.42.0.9:1/", "127.42.0.9:1"},
      {"http://127.1:8200/", "127.0.0.1:8200"},
      {"http://0x7f.0.0.1:8200/", "127.0.0.1:8200"},
      {"http://2130706433:8200/", "127.0.0.1:8200"},
      {"http://0177.0.0.1:8200/", "127.0.0.1:8200"},
      {"http://[::1]:8200/", "[::1]:8200"},
      {"http://[0:0:0:0:0:0:0:1]:8200/", "[::1]:8200"},
      {"https://127.0.0.1:8200/", nullptr},
      {"http://localhost:8200/", nullptr},
      {"http://127.0.0.1/", nullptr},
      {"http://127.0.0.1:80/", nullptr},
      {"http://127.0.0.1:0/", nullptr},
      {"http://127.0.0.1:8200/v1", nullptr},
      {"http://127.0.0.1:8200/?", nullptr},
      {"http://127.0.0.1:8200/#", nullptr},
      {"http://user@127.0.0.1:8200/", nullptr},
      {"http://:pw@127.0.0.1:8200/", nullptr},
      {"http://[::ffff:127.0.0.1]:8200/", nullptr},
      {"http://10.0.0.1:8200/", nullptr},
      {"http://128.0.0.1:8200/", nullptr},
      {"http://127.0.0.256:8200/", nullptr},
      {"http://127.0.0.1.5:8200/", nullptr},
      {"http://[::2]:8200/", nullptr},
      {"http://127.0.0.1:65536/", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto address = accept_endpoint(c.endpoint);
    if (c.host == nullptr) {
      ASSERT_FALSE(address);
      EXPECT_EQ(address.error(), "credential_vault_endpoint_invalid");
    } else {
      ASSERT_TRUE(address) << address.error();
      EXPECT_EQ(address->text(), c.host);
    }
  }
}

class LocalVaultPeer : public ::testing::Test {
 protected:
  LocalVault client(ExchangeLimits limits = {}) {
    return LocalVault(LoopbackAddress{false, 0x7F000001, peer.port()}, limits);
  }
  ScriptedPeer peer;
};

TEST_F(LocalVaultPeer, WritesTheHeadByteForByte) {
  peer.push({"HTTP/1.0 204 No Content\r\n\r\n"});
  auto got = client().request_inner("tok", "LIST", "/v1/kelto-credentials-v1/metadata/a/", "{\"x\":1}",
                                    NotFound::absent);
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(*got);
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0],
            "LIST /v1/kelto-credentials-v1/metadata/a/ HTTP/1.0\r\n"
            "Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"
            "X-Vault-Token: tok\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 7\r\n"
            "Connection: close\r\n"
            "\r\n"
            "{\"x\":1}");
}

TEST_F(LocalVaultPeer, RefusesBadRequestsBeforeConnecting) {
  struct Case {
    std::string method, path, token;
    std::size_t body_size;
    const char* code;
  };
  const Case cases[] = {
      {"PUT", "/v1/a", "t", 0, "credential_vault_request_invalid"},
      {"get", "/v1/a", "t", 0, "credential_vault_request_invalid"},
      {"GET", "/v1/a b", "t", 0, "credential_vault_request_invalid"},
      {"GET", "/v2/a", "t", 0, "credential_vault_request_invalid"},
      {"GET", "/v1", "t", 0, "credential_vault_request_invalid"},
      {"GET", "/v1/\xc3\xa9", "t", 0, "credential_vault_request_invalid"},
      {"GET", "/v1/a", "", 0, "credential_vault_request_invalid"},
      {"GET", "/v1/a", std::string(4097, 't'), 0, "credential_vault_request_invalid"},
      {"GET", "/v1/a", "t\x7f", 0, "credential_vault_request_invalid"},
      {"POST", "/v1/a", "t", kMaxBodyBytes + 1, "credential_record_too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto got = client().request_inner(c.token, c.method, c.path, std::string(c.body_size, 'x'), NotFound::absent);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.code);
  }
  EXPECT_EQ(peer.connections(), 0u);

  // The edges that pass are sent.
  peer.set_default({"HTTP/1.1 204 No Content\r\n\r\n"});
  EXPECT_TRUE(client().request_inner("t", "GET", "/v1/", {}, NotFound::absent));
  EXPECT_TRUE(client().request_inner(std::string(4096, 't'), "POST", "/v1/a", std::string(kMaxBodyBytes, 'x'),
                                     NotFound::absent));
  EXPECT_EQ(peer.connections(), 2u);
}

// Every answer the decoder must refuse or map, from a raw peer.
TEST_F(LocalVaultPeer, DecodesRawAnswersAsTheStatusTableSays) {
  const std::string big_body(kMaxBodyBytes + 1, ' ');
  struct Case {
    const char* name;
    std::string reply;
    NotFound not_found;
    const char* code;  // null: success
    bool value = false;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const Case cases[] = {
      {"empty object", ok + "Content-Length: 2\r\n\r\n{}", NotFound::absent, nullptr, true},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\n{}", NotFound::absent, nullptr, true},
      {"no reason phrase", "HTTP/1.1 200\r\n\r\n{}", NotFound::absent, nullptr, true},
      {"trailing white space", ok + "\r\n{} \t\r\n", NotFound::absent, nullptr, true},
      {"length too long", ok + "Content-Length: 3\r\n\r\n{}", NotFound::absent, "credential_vault_response_invalid"},
      {"length twice", ok + "Content-Length: 2\r\ncontent-length: 2\r\n\r\n{}", NotFound::absent,
       "credential_vault_response_invalid"},
      {"length not a number", ok + "Content-Length: two\r\n\r\n{}", NotFound::absent,
       "credential_vault_response_invalid"},
      {"space before the colon", ok + "Content-Length : 9\r\n\r\n{}", NotFound::absent, nullptr, true},
      {"line without colon", ok + "Server\r\n\r\n{}", NotFound::absent, "credential_vault_response_invalid"},
      {"chunked", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", NotFound::absent,
       "credential_vault_response_invalid"},
      {"HTTP/2", "HTTP/2 200 OK\r\n\r\n{}", NotFound::absent, "credential_vault_response_invalid"},
      {"status not a number", "HTTP/1.1 2x0 OK\r\n\r\n{}", NotFound::absent, "credential_vault_response_invalid"},
      {"status over 16 bits", "HTTP/1.1 65736 OK\r\n\r\n{}", NotFound::absent, "credential_vault_response_invalid"},
      {"no blank line", ok + "Content-Length: 2\r\n", NotFound::absent, "credential_vault_response_invalid"},
      {"head past 16 KiB", ok + "X: " + std::string(16400, 'a') + "\r\n\r\n{}", NotFound::absent,
       "credential_vault_response_invalid"},
      {"head not UTF-8", ok + "X: \xff\r\n\r\n{}", NotFound::absent, "credential_vault_response_invalid"},
      {"body too large", ok + "\r\n" + big_body, NotFound::absent, "credential_vault_response_invalid"},
      {"answer past the cap", ok + "\r\n" + std::string(kMaxAnswerBytes, ' '), NotFound::absent,
       "credential_vault_response_invalid"},
      {"body not JSON", ok + "\r\n{", NotFound::absent, "credential_vault_response_invalid"},
      {"two JSON values", ok + "\r\n{}{}", NotFound::absent, "credential_vault_response_invalid"},
      {"three bytes", "HTT", NotFound::absent, "credential_vault_response_invalid"},
      {"closed without a byte", "", NotFound::absent, "credential_vault_response_invalid"},
      {"204 empty", "HTTP/1.1 204 No Content\r\n\r\n", NotFound::absent, nullptr, false},
      {"204 with a body", "HTTP/1.1 204 No Content\r\n\r\nx", NotFound::absent, "credential_vault_unavailable"},
      {"404 absent", "HTTP/1.1 404 Not Found\r\n\r\n{\"errors\":[]}", NotFound::absent, nullptr, false},
      {"404 as error", "HTTP/1.1 404 Not Found\r\n\r\n", NotFound::error, "credential_vault_unavailable"},
      {"400", "HTTP/1.1 400 Bad\r\n\r\n", NotFound::absent, "credential_vault_version_conflict"},
      {"409", "HTTP/1.1 409 Conflict\r\n\r\n", NotFound::absent, "credential_vault_version_conflict"},
      {"412", "HTTP/1.1 412 Failed\r\n\r\n", NotFound::absent, "credential_vault_version_conflict"},
      {"401", "HTTP/1.1 401 No\r\n\r\n", NotFound::absent, "credential_vault_access_denied"},
      {"403", "HTTP/1.1 403 Forbidden\r\n\r\n", NotFound::absent, "credential_vault_access_denied"},
      {"500", "HTTP/1.1 500 Error\r\n\r\n", NotFound::absent, "credential_vault_unavailable"},
      {"503", "HTTP/1.1 503 Busy\r\n\r\n", NotFound::absent, "credential_vault_unavailable"},
      {"201", "HTTP/1.1 201 Created\r\n\r\n{}", NotFound::absent, "credential_vault_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.push({c.reply});
    auto got = client().request_inner("t", "GET", "/v1/x", {}, c.not_found);
    if (c.code == nullptr) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.value);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.code);
    }
  }
}

struct Answer {
  std::uint64_t n = 0;
  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("n", &Answer::n));
};

TEST_F(LocalVaultPeer, ReadsTheTypedAnswerOnlyOn200) {
  peer.push({"HTTP/1.1 200 OK\r\n\r\n{\"n\":7,\"other\":[1]}"});
  peer.push({"HTTP/1.1 200 OK\r\n\r\n{\"n\":\"7\"}"});
  peer.push({"HTTP/1.1 404 Not Found\r\n\r\n{\"n\":7}"});
  auto read = client().request<Answer>("t", "GET", "/v1/x");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->n, 7u);
  auto refused = client().request<Answer>("t", "GET", "/v1/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "credential_vault_response_invalid");
  auto absent = client().request<Answer>("t", "GET", "/v1/x");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST_F(LocalVaultPeer, ABrokenConnectionLeavesTheOutcomeUnknown) {
  peer.push({"HTTP/1.1 200 OK\r\n\r\n{", Step::End::reset});
  auto reset = client().request_inner("t", "POST", "/v1/x", "{}", NotFound::absent);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error(), "credential_vault_outcome_unknown");

  // A store that never closes: the deadline ends the exchange.
  peer.push({"HTTP/1.1 200 OK\r\n\r\n{}", Step::End::stall});
  const auto start = std::chrono::steady_clock::now();
  auto stalled = client({.deadline = std::chrono::milliseconds(300)}).request_inner("t", "GET", "/v1/x", {},
                                                                                    NotFound::absent);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "credential_vault_outcome_unknown");
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
}

TEST_F(LocalVaultPeer, TheRealDeadlineIsFiveSeconds) {
  peer.push({"", Step::End::stall});
  const auto start = std::chrono::steady_clock::now();
  auto stalled = client().request_inner("t", "GET", "/v1/x", {}, NotFound::absent);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "credential_vault_outcome_unknown");
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::milliseconds(5300));
}

TEST(LocalVault, NoStoreListeningIsUnavailable) {
  // A port that was just free: nothing listens there.
  std::uint16_t port = 0;
  {
    ScriptedPeer peer;
    port = peer.port();
  }
  LocalVault vault(LoopbackAddress{false, 0x7F000001, port}, {});
  auto got = vault.request_inner("t", "GET", "/v1/x", {}, NotFound::absent);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "credential_vault_unavailable");
}

}  // namespace
}  // namespace kelto::credentials::vault
