#include <gtest/gtest.h>

#include <limits>

#include "kelto_test_support/scripted_peer.hpp"
#include "standin.hpp"
#include "runtime/credentials/secret.hpp"
#include "runtime/credentials/vault/typed_records.hpp"

namespace kelto::credentials::vault {
namespace {

using testing::StandIn;

// A record type of the tests' own: a label and a secret.
struct Note {
  std::string label;
  Secret secret;
  static constexpr auto keys =
      json::keys(json::required("label", &Note::label), json::required("secret", &Note::secret));
};

Note note(std::string label, std::string_view secret) { return Note{std::move(label), Secret::from(secret).value()}; }

class TypedRecords : public ::testing::Test {
 protected:
  StandIn store;
  VaultSession session = store.open_session();
  const std::string data_path = "/v1/kelto-credentials-v1/data/notes/one";
};

TEST_F(TypedRecords, CreateReplaceAndReadBackByVersion) {
  auto absent = session.read<Note>("notes/one");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  auto created = session.write("notes/one", 0, note("first", "s1"));
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(*created, 1u);
  auto replaced = session.write("notes/one", 1, note("second", "s2"));
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(*replaced, 2u);

  auto read = session.read<Note>("notes/one");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->version, 2u);
  EXPECT_EQ((*read)->data.label, "second");
  EXPECT_EQ((*read)->data.secret.reveal(), "s2");
}

TEST(TypedRecordWrite, TheBodyIsOptionsThenTheRecordsOwnJson) {
  kelto::testing::ScriptedPeer peer;
  auto session = testing::peer_session(peer);
  peer.push({"HTTP/1.1 200 OK\r\n\r\n{\"data\":{\"version\":1}}"});
  ASSERT_TRUE(session.write("notes/one", 0, Note{"z\"a", Secret::from(std::string_view("s")).value()}));
  const std::string request = peer.requests().back();
  EXPECT_TRUE(request.starts_with("POST /v1/kelto-credentials-v1/data/notes/one HTTP/1.0\r\n")) << request;
  EXPECT_TRUE(request.ends_with("\r\n\r\n{\"options\":{\"cas\":0},\"data\":{\"label\":\"z\\\"a\",\"secret\":\"s\"}}"))
      << request;
}

TEST_F(TypedRecords, CheckAndSetRefusesTheLoserOfARace) {
  ASSERT_TRUE(session.write("notes/one", 0, note("a", "s")));
  auto second_create = session.write("notes/one", 0, note("b", "s"));
  ASSERT_FALSE(second_create);
  EXPECT_EQ(second_create.error(), "credential_vault_version_conflict");

  // Two sessions that read version 1: one replaces it, the other loses.
  auto other = store.open_session();
  ASSERT_TRUE(other.write("notes/one", 1, note("c", "s")));
  auto stale = session.write("notes/one", 1, note("d", "s"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "credential_vault_version_conflict");

  store.clear_requests();
  auto maximum = session.write("notes/one", std::numeric_limits<std::uint64_t>::max(), note("e", "s"));
  ASSERT_FALSE(maximum);
  EXPECT_EQ(maximum.error(), "credential_version_conflict");
  EXPECT_TRUE(store.requests().empty());
}

TEST_F(TypedRecords, AWriteWhoseReplyWasLostIsUnknownButApplied) {
  store.fault("POST", data_path, R"({"action":"reply_lost"})");
  auto lost = session.write("notes/one", 0, note("a", "s"));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "credential_vault_outcome_unknown");
  // Reading again tells what happened.
  auto read = session.read<Note>("notes/one");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->version, 1u);
}

TEST_F(TypedRecords, ReadsAnswersByTheEnvelopeRules) {
  const std::string record = R"({"label":"l","secret":"s"})";
  auto body = [](const std::string& answer) {
    return R"({"status":200,"body":)" + json::quote(answer) + "}";
  };
  struct Case {
    const char* name;
    std::string fault;
    const char* code;  // null: read, with `version`
    std::uint64_t version = 0;
  };
  const Case cases[] = {
      {"extra members everywhere",
       body(R"({"x":1,"data":{"y":[],"data":)" + record + R"(,"metadata":{"version":4,"destroyed":false}}})"),
       nullptr, 4},
      {"metadata first", body(R"({"data":{"metadata":{"version":5},"data":)" + record + "}}"), nullptr, 5},
      {"array forms", body(R"([[)" + record + R"(,[6]]])"), nullptr, 6},
      {"version 0", body(R"({"data":{"data":)" + record + R"(,"metadata":{"version":0}}})"), nullptr, 0},
      {"data twice", body(R"({"data":{},"data":{"data":)" + record + R"(,"metadata":{"version":1}}})"),
       "credential_vault_response_invalid"},
      {"no version", body(R"({"data":{"data":)" + record + R"(,"metadata":{}}})"),
       "credential_vault_response_invalid"},
      {"version negative", body(R"({"data":{"data":)" + record + R"(,"metadata":{"version":-1}}})"),
       "credential_vault_response_invalid"},
      {"garbage after", body(R"({"data":{"data":)" + record + R"(,"metadata":{"version":1}}} x)"),
       "credential_vault_response_invalid"},
      {"record refused", body(R"({"data":{"data":{"label":"l","secret":""},"metadata":{"version":1}}})"),
       "credential_vault_response_invalid"},
      {"record with an unknown member",
       body(R"({"data":{"data":{"label":"l","secret":"s","x":1},"metadata":{"version":1}}})"),
       "credential_vault_response_invalid"},
      {"404 with metadata", R"({"status":404,"body":"{\"data\":{\"data\":null,\"metadata\":{\"version\":3}}}"})",
       nullptr},
      {"204", R"({"status":204})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.fault("GET", data_path, c.fault);
    auto read = session.read<Note>("notes/one");
    if (c.code != nullptr) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.code);
    } else if (std::string_view(c.name).starts_with("404") || std::string_view(c.name) == "204") {
      ASSERT_TRUE(read) << read.error();
      EXPECT_FALSE(*read);
    } else {
      ASSERT_TRUE(read && *read) << (read ? "absent" : read.error().code());
      EXPECT_EQ((*read)->version, c.version);
      EXPECT_EQ((*read)->data.secret.reveal(), "s");
    }
  }
}

TEST_F(TypedRecords, AWriteMustBeAnsweredWithTheNextVersion) {
  struct Case {
    const char* fault;
    const char* code;
  };
  const Case cases[] = {
      {R"({"status":200,"body":"{\"data\":{\"version\":3}}"})", "credential_vault_outcome_unknown"},
      {R"({"status":200,"body":"{\"data\":{}}"})", "credential_vault_response_invalid"},
      {R"({"status":404})", "credential_vault_response_invalid"},
      {R"({"status":204})", "credential_vault_response_invalid"},
      {R"({"status":412})", "credential_vault_version_conflict"},
      {R"({"status":403})", "credential_vault_access_denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    store.fault("POST", data_path, c.fault);
    auto written = session.write("notes/one", 0, note("a", "s"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.code);
  }
}

TEST_F(TypedRecords, RefusesKeysTheStoreWouldReadOtherwise) {
  const char* keys[] = {"a b", "a?b", "a#b", "a%2e", "a//b", "/a", "a/", "a/./b", "a/../b", "..", "", "\xc3\xa9",
                        "a\tb"};
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    auto read = session.read<Note>(key);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "credential_vault_request_invalid");
    auto written = session.write(key, 0, note("a", "s"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "credential_vault_request_invalid");
  }
  store.clear_requests();
  auto folder = session.list("notes/");
  EXPECT_TRUE(folder) << folder.error();
}

TEST_F(TypedRecords, AccessIsDeniedWhenTheTokenLosesItsPolicy) {
  auto minted = store.mint();
  auto own = VaultSession::unwrap(store.endpoint(), minted.wrapping_token);
  ASSERT_TRUE(own);
  store.set_token(R"({"accessor":")" + minted.accessor + R"(","policies":[]})");
  auto read = own->read<Note>("notes/one");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "credential_vault_access_denied");
}

}  // namespace
}  // namespace kelto::credentials::vault
