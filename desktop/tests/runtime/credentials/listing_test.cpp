#include <gtest/gtest.h>

#include "manual_clock.hpp"
#include "standin.hpp"
#include "runtime/credentials/vault/vault_session.hpp"

namespace kelto::credentials::vault {
namespace {

using namespace std::chrono_literals;
using testing::StandIn;

class Listing : public ::testing::Test {
 protected:
  void seed(std::string_view key, std::uint64_t versions) {
    store.seed(R"({"keys":[")" + std::string(key) + R"("],"versions":)" + std::to_string(versions) +
               R"(,"data":{"v":1}})");
  }
  std::string metadata_answer(std::string_view data) {
    return R"({"status":200,"body":)" + json::quote(R"({"data":)" + std::string(data) + "}") + "}";
  }

  StandIn store;
  VaultSession session = store.open_session();
};

TEST_F(Listing, ListsChildrenAsTheStoreGivesThem) {
  store.seed(R"({"keys":["p/a","p/b/c","p/b/d","q/e"]})");
  auto listed = session.list("p");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, (std::vector<std::string>{"a", "b/"}));
  auto folder = session.list("p/b/");
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, (std::vector<std::string>{"c", "d"}));

  auto never_written = session.list("nothing/here");
  ASSERT_TRUE(never_written);
  EXPECT_TRUE(never_written->empty());

  store.fault("LIST", "/v1/kelto-credentials-v1/metadata/p", R"({"status":200,"body":"{\"data\":{}}"})");
  auto without_keys = session.list("p");
  ASSERT_FALSE(without_keys);
  EXPECT_EQ(without_keys.error(), "credential_vault_response_invalid");
}

TEST_F(Listing, MetadataOutlivesADeletedValue) {
  seed("k", 2);
  auto exists = session.metadata_exists("k");
  ASSERT_TRUE(exists && *exists);
  auto missing = session.metadata_exists("other");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // Soft-delete the current value: the record reads as absent, the key
  // still exists.
  ASSERT_TRUE(store.client().request_inner(store.root_token(), "DELETE", "/v1/kelto-credentials-v1/data/k", {},
                                           NotFound::absent));
  auto still = session.metadata_exists("k");
  ASSERT_TRUE(still && *still);
}

TEST_F(Listing, DestroysOldVersionsInBatchesOf512) {
  struct Case {
    std::uint64_t current;
    std::vector<std::string> batches;  // first..last of each destroy body
  };
  const Case cases[] = {
      {0, {}},
      {1, {}},
      {2, {"[1]"}},
      {513, {"1..512"}},
      {514, {"1..512", "[513]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    const std::string key = "d/" + std::to_string(c.current);
    if (c.current > 0) seed(key, c.current);
    store.clear_requests();
    ASSERT_TRUE(session.destroy_versions(key, c.current));
    const auto sent = store.requests();
    if (c.batches.empty()) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), c.batches.size() + 1);
    for (std::size_t i = 0; i < c.batches.size(); ++i) {
      const auto& body = sent[i].body;
      EXPECT_EQ(sent[i].path, "/v1/kelto-credentials-v1/destroy/" + key);
      if (c.batches[i].starts_with("[")) {
        EXPECT_EQ(body, R"({"versions":)" + c.batches[i] + "}");
      } else {
        EXPECT_TRUE(body.starts_with(R"({"versions":[1,2,3,)")) << body.substr(0, 40);
        EXPECT_TRUE(body.ends_with(",511,512]}"));
      }
    }
    EXPECT_EQ(sent.back().method, "GET");
    EXPECT_EQ(sent.back().path, "/v1/kelto-credentials-v1/metadata/" + key);
    auto destroyed = session.versions_destroyed_through(key, c.current, c.current - 1);
    ASSERT_TRUE(destroyed && *destroyed);
  }
}

TEST_F(Listing, DestroyingNothingSendsNothingEvenWhenARenewalIsDue) {
  testing::ManualClock clock;
  auto due = store.open_session(clock.options());
  clock.advance(61s);
  store.clear_requests();
  EXPECT_TRUE(due.destroy_versions("k", 1));
  EXPECT_TRUE(store.requests().empty());
}

TEST_F(Listing, AFailedBatchStopsDestruction) {
  seed("k", 514);
  store.fault("POST", "/v1/kelto-credentials-v1/destroy/k", R"({"status":200,"body":"{}"})");
  store.fault("POST", "/v1/kelto-credentials-v1/destroy/k", R"({"status":503})");
  store.clear_requests();
  // The first fault answers the first batch without destroying: the hook
  // replaces the store's answer.
  auto failed = session.destroy_versions("k", 514);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "credential_vault_unavailable");
  EXPECT_EQ(store.requests_to("/metadata/").size(), 0u);
}

TEST_F(Listing, DestructionNoticesAnotherWriter) {
  seed("k", 3);
  // Another writer adds a version between the caller's write and the
  // confirmation.
  store.fault("POST", "/v1/kelto-credentials-v1/destroy/k", R"({"action":"reply_lost"})");
  auto lost = session.destroy_versions("k", 3);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "credential_vault_outcome_unknown");
  seed("k", 1);
  auto moved = session.destroy_versions("k", 3);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "credential_version_conflict");
}

TEST_F(Listing, ChecksDestroyedVersionsByTheMetadata) {
  const std::string path = "/v1/kelto-credentials-v1/metadata/k";
  struct Case {
    const char* name;
    std::string data;
    const char* code;  // null: the result
    bool destroyed = false;
  };
  const Case cases[] = {
      {"all destroyed", R"({"current_version":3,"versions":{"1":{"destroyed":true},"2":{"destroyed":true}}})",
       nullptr, true},
      {"one readable", R"({"current_version":3,"versions":{"1":{"destroyed":true},"2":{"destroyed":false}}})",
       nullptr, false},
      {"above the last is ignored",
       R"({"current_version":3,"versions":{"2":{"destroyed":true},"3":{"destroyed":false}}})", nullptr, true},
      {"gone versions count as destroyed", R"({"current_version":3,"versions":{}})", nullptr, true},
      {"repeated key keeps the last",
       R"({"current_version":3,"versions":{"1":{"destroyed":false},"1":{"destroyed":true}}})", nullptr, true},
      {"array form", R"([3,{"1":[true]}])", nullptr, true},
      {"other version", R"({"current_version":4,"versions":{}})", "credential_version_conflict"},
      {"version 0 listed", R"({"current_version":3,"versions":{"0":{"destroyed":true}}})",
       "credential_vault_response_invalid"},
      {"above current", R"({"current_version":3,"versions":{"4":{"destroyed":true}}})",
       "credential_vault_response_invalid"},
      {"not a number", R"({"current_version":3,"versions":{"x":{"destroyed":true}}})",
       "credential_vault_response_invalid"},
      {"no destroyed flag", R"({"current_version":3,"versions":{"1":{}}})", "credential_vault_response_invalid"},
      {"no versions", R"({"current_version":3})", "credential_vault_response_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.fault("GET", path, metadata_answer(c.data));
    auto destroyed = session.versions_destroyed_through("k", 3, 2);
    if (c.code != nullptr) {
      ASSERT_FALSE(destroyed);
      EXPECT_EQ(destroyed.error(), c.code);
    } else {
      ASSERT_TRUE(destroyed) << destroyed.error();
      EXPECT_EQ(*destroyed, c.destroyed);
    }
  }
  // "+7" counts as version 7.
  store.fault("GET", path, metadata_answer(R"({"current_version":9,"versions":{"+7":{"destroyed":false}}})"));
  auto plus = session.versions_destroyed_through("k", 9, 7);
  ASSERT_TRUE(plus);
  EXPECT_FALSE(*plus);

  auto no_metadata = session.versions_destroyed_through("never", 1, 0);
  ASSERT_FALSE(no_metadata);
  EXPECT_EQ(no_metadata.error(), "credential_deletion_pending");
}

TEST_F(Listing, RemovesAKeyAndConfirms) {
  seed("k", 2);
  ASSERT_TRUE(session.destroy("k"));
  auto exists = session.metadata_exists("k");
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
  EXPECT_TRUE(session.destroy("k"));  // already gone: no failure

  seed("k", 1);
  store.fault("DELETE", "/v1/kelto-credentials-v1/metadata/k", R"({"status":204})");
  auto pending = session.destroy("k");
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error(), "credential_deletion_pending");

  store.clear_requests();
  store.fault("DELETE", "/v1/kelto-credentials-v1/metadata/k", R"({"status":500})");
  auto failed = session.destroy("k");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "credential_vault_unavailable");
  EXPECT_EQ(store.requests().size(), 1u);
}

}  // namespace
}  // namespace kelto::credentials::vault
