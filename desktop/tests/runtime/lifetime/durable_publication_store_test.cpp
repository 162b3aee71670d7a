#include "runtime/lifetime/durable_publication_store.hpp"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kelto_test_support/temp_dir.hpp"
#include "runtime_store_schema.hpp"

namespace kelto::durable_publication_store {
namespace {

using namespace std::chrono_literals;

class PublicationStoreTest : public ::testing::Test {
 protected:
  PublicationStoreTest() {
    testing::create_empty_database(database_);
    context_.data_root = dir_.path();
    context_.clock = [this] { return now_.load(); };
  }

  PublicationRequest request(std::string run_id = "run-1") const {
    return PublicationRequest{.database_path = database_.string(),
                              .run_id = std::move(run_id),
                              .expected_state_version = 4,
                              .assistant_message_id = "msg-1",
                              .content_digest = std::string(64, 'c')};
  }

  testing::TempDir dir_;
  std::filesystem::path database_ = dir_ / "runs.sqlite3";
  std::atomic<std::int64_t> now_{1'700'000'000};
  StoreContext context_;
};

TEST_F(PublicationStoreTest, ALiveClaimRefusesEveryOtherClaimUntilItsLeaseEnds) {
  ASSERT_EQ(claim_publication(context_, request()), PublicationOutcome::claimed);
  EXPECT_EQ(testing::count_rows(database_, "desktop_publication_claims"), 1);

  now_ += 29;
  auto again = claim_publication(context_, request());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "durable_control_publication_already_claimed");
  // Other runs are independent.
  EXPECT_EQ(claim_publication(context_, request("run-2")), PublicationOutcome::claimed);

  // At exactly the lease end the old claim is swept.
  now_ += 1;
  EXPECT_EQ(claim_publication(context_, request()), PublicationOutcome::claimed);
  auto row = testing::select_row(database_, "desktop_publication_claims", "run_id", "run-1");
  ASSERT_TRUE(row);
  EXPECT_EQ(std::get<std::int64_t>(row->at("lease_expires_at")), now_.load() + 30);
}

TEST_F(PublicationStoreTest, ReleaseMatchesTheClaimExactly) {
  ASSERT_EQ(claim_publication(context_, request()), PublicationOutcome::claimed);

  struct Case {
    const char* what;
    void (*change)(PublicationRequest&);
  };
  const Case mismatches[] = {
      {"upper-case digest", [](PublicationRequest& r) { r.content_digest = std::string(64, 'C'); }},
      {"other version", [](PublicationRequest& r) { r.expected_state_version = 5; }},
      {"other message", [](PublicationRequest& r) { r.assistant_message_id = "msg-2"; }},
  };
  for (const auto& c : mismatches) {
    auto changed = request();
    c.change(changed);
    auto result = release_publication(context_, {changed, true});
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), "durable_control_publication_lease_mismatch") << c.what;
  }
  EXPECT_EQ(testing::count_rows(database_, "desktop_publication_claims"), 1);

  // An expired claim that no later claim swept is still releasable.
  now_ += 3600;
  EXPECT_EQ(release_publication(context_, {request(), false}), PublicationOutcome::rolled_back);
  auto second = release_publication(context_, {request(), true});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "durable_control_publication_lease_not_found");

  ASSERT_EQ(claim_publication(context_, request()), PublicationOutcome::claimed);
  EXPECT_EQ(release_publication(context_, {request(), true}), PublicationOutcome::committed);
  EXPECT_EQ(testing::count_rows(database_, "desktop_publication_claims"), 0);
}

TEST_F(PublicationStoreTest, RequestRulesAreTestedInOrderBeforeTheFileIsTouched) {
  struct Case {
    const char* what;
    void (*change)(PublicationRequest&);
    std::string_view code;
  };
  const Case cases[] = {
      {"relative path and empty run id",
       [](PublicationRequest& r) {
         r.database_path = "runs.sqlite3";
         r.run_id.clear();
       },
       "durable_control_publication_database_invalid"},
      {"path with a newline", [](PublicationRequest& r) { r.database_path += "\n"; },
       "durable_control_publication_database_invalid"},
      {"path of 4097 bytes",
       [](PublicationRequest& r) { r.database_path = "/" + std::string(4096, 'a'); },
       "durable_control_publication_database_invalid"},
      {"empty run id", [](PublicationRequest& r) { r.run_id.clear(); },
       "durable_control_run_id_invalid"},
      {"run id of 257 bytes", [](PublicationRequest& r) { r.run_id = std::string(257, 'r'); },
       "durable_control_run_id_invalid"},
      {"message id with DEL", [](PublicationRequest& r) { r.assistant_message_id = "m\x7f"; },
       "durable_control_publication_identifier_invalid"},
      {"digest of 63", [](PublicationRequest& r) { r.content_digest.pop_back(); },
       "durable_control_publication_digest_invalid"},
      {"digest not hex", [](PublicationRequest& r) { r.content_digest[10] = 'g'; },
       "durable_control_publication_digest_invalid"},
      {"version beyond i64",
       [](PublicationRequest& r) { r.expected_state_version = std::uint64_t{1} << 63; },
       "durable_control_publication_state_version_invalid"},
  };
  for (const auto& c : cases) {
    auto changed = request();
    c.change(changed);
    auto claimed = claim_publication(context_, changed);
    ASSERT_FALSE(claimed) << c.what;
    EXPECT_EQ(claimed.error(), c.code) << c.what;
    auto released = release_publication(context_, {changed, true});
    ASSERT_FALSE(released) << c.what;
    EXPECT_EQ(released.error(), c.code) << c.what;
  }
  // Nothing was created in the database either.
  SQLite::Database db(database_.string());
  EXPECT_FALSE(db.tableExists("desktop_publication_claims"));

  auto upper = request();
  upper.content_digest = std::string(64, 'F');
  EXPECT_EQ(claim_publication(context_, upper), PublicationOutcome::claimed);
}

TEST_F(PublicationStoreTest, AMissingFileIsUnavailableAndNotCreated) {
  auto missing = request();
  missing.database_path = (dir_ / "missing.sqlite3").string();
  auto result = claim_publication(context_, missing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "durable_control_publication_database_unavailable");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.sqlite3"));
}

TEST_F(PublicationStoreTest, AWriterHoldingTheDatabaseBrieflyIsWaitedFor) {
  SQLite::Database holder(database_.string(), SQLite::OPEN_READWRITE);
  holder.exec("BEGIN IMMEDIATE");
  std::jthread release([&] {
    std::this_thread::sleep_for(300ms);
    holder.exec("COMMIT");
  });
  EXPECT_EQ(claim_publication(context_, request()), PublicationOutcome::claimed);
}

TEST_F(PublicationStoreTest, RacingClaimsOnSeparateConnectionsGrantExactlyOne) {
  constexpr int kWorkers = 8;
  std::atomic<int> claimed{0};
  std::atomic<int> refused{0};
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < kWorkers; ++i) {
      workers.emplace_back([&] {
        auto result = claim_publication(context_, request());
        if (result) {
          ++claimed;
        } else if (result.error() == "durable_control_publication_already_claimed") {
          ++refused;
        }
      });
    }
  }
  EXPECT_EQ(claimed.load(), 1);
  EXPECT_EQ(refused.load(), kWorkers - 1);
}

TEST_F(PublicationStoreTest, ATableOfTheWrongShapeIsASchemaFailure) {
  {
    SQLite::Database db(database_.string(), SQLite::OPEN_READWRITE);
    db.exec(
        "CREATE TABLE desktop_publication_claims (run_id TEXT PRIMARY KEY, "
        "expected_state_version TEXT, assistant_message_id TEXT, content_digest TEXT, "
        "lease_expires_at INTEGER)");
    db.exec("INSERT INTO desktop_publication_claims VALUES ('run-1', 'four', 'msg-1', '" +
            std::string(64, 'c') + "', 1)");
  }
  auto result = release_publication(context_, {request(), true});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "durable_control_publication_schema_invalid");
}

}  // namespace
}  // namespace kelto::durable_publication_store
