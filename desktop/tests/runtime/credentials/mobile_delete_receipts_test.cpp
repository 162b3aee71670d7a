#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelto_test_support/temp_dir.hpp"
#include "lifecycle_fixture.hpp"
#include "runtime/credentials/lifecycle/delete_status.hpp"
#include "runtime/credentials/lifecycle/mobile_delete_receipts.hpp"
#include "runtime/credentials/lifecycle/revocation_store.hpp"

namespace {

using namespace kelto::credentials::lifecycle;
using namespace kelto::credentials::lifecycle::testing;

constexpr char kStorage[] = "credential_mobile_delete_storage_unavailable";
constexpr std::string_view kPasswordDir = "credentials/mobile-delete-receipts";


MobileReceiptRow row(char digest, char account = 'c', std::uint64_t version = 3) {
  auto out = row_for(intent(digest, Action::remove, version, account));
  return out;
}

TEST(MobileDeleteReceipts, KindsAcceptTheirOwnRequests) {
  EXPECT_TRUE(MobileDeleteReceipts::accepts_kind("password", "password"));
  EXPECT_TRUE(MobileDeleteReceipts::accepts_kind("contact", "contact"));
  for (auto kind : kStructuredKinds) EXPECT_TRUE(MobileDeleteReceipts::accepts_kind("structured", kind));
  EXPECT_FALSE(MobileDeleteReceipts::accepts_kind("structured", "structured"));
  EXPECT_FALSE(MobileDeleteReceipts::accepts_kind("password", "contact"));
  EXPECT_FALSE(MobileDeleteReceipts::accepts_kind("payments", "payments"));
  kelto::testing::TempDir root;
  EXPECT_EQ(kStorage, code(MobileDeleteReceipts::open_kind(root.path(), "payments")));
}

TEST(MobileDeleteReceipts, AcceptOnceCompleteOnceAndRememberAcrossOpenings) {
  kelto::testing::TempDir root;
  auto store = MobileDeleteReceipts::open_kind(root.path(), "contact");
  ASSERT_TRUE(store);
  const auto first = row('a');
  EXPECT_EQ(ReceiptLookup::none, store->state_kind(first, "contact"));
  EXPECT_EQ(kStorage, code(store->state_kind(first, "password")));
  EXPECT_EQ(kStorage, code(store->accept_kind(first, "password")));
  EXPECT_EQ(first.request_digest, store->accept_kind(first, "contact"));
  EXPECT_EQ("credential_mobile_delete_request_replayed", code(store->accept_kind(first, "contact")));
  EXPECT_EQ(ReceiptLookup::accepted, store->state_kind(first, "contact"));
  EXPECT_EQ("credential_mobile_delete_request_conflict", code(store->state_kind(row('a', 'e'), "contact")));
  EXPECT_EQ("credential_mobile_delete_request_conflict", code(store->state_kind(row('a', 'c', 4), "contact")));
  EXPECT_EQ(kStorage, code(store->complete(hex('b'))));
  ASSERT_TRUE(store->complete(first.request_digest));
  ASSERT_TRUE(store->complete(first.request_digest)) << "repeatable";
  EXPECT_EQ(ReceiptLookup::deleted, store->state_kind(first, "contact"));
  auto malformed = row('b');
  malformed.pairing_hash = "x";
  EXPECT_EQ(kStorage, code(store->accept_kind(malformed, "contact")));

  auto reopened = MobileDeleteReceipts::open_kind(root.path(), "contact");
  ASSERT_TRUE(reopened) << code(reopened);
  EXPECT_EQ(ReceiptLookup::deleted, reopened->state_kind(first, "contact"));
  EXPECT_EQ((std::vector<std::string>{hex('a') + ".0.json", hex('a') + ".1.json"}),
            files(root / "credentials/mobile-contact-delete-receipts"));
}

TEST(MobileDeleteReceipts, OpeningRefusesJournalsThatDoNotAddUp) {
  const auto accepted = row('a');
  auto deleted = accepted;
  deleted.status = ReceiptState::deleted;
  auto other_deleted = row('a', 'e');
  other_deleted.status = ReceiptState::deleted;
  const std::string zero = hex('a') + ".0.json";
  const std::string one = hex('a') + ".1.json";
  auto array = kelto::json::write(accepted);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> records;
    bool opens;
  };
  const Case cases[] = {
      {"accepted and deleted", {{zero, kelto::json::write(accepted)}, {one, kelto::json::write(deleted)}}, true},
      {"array form",
       {{zero, "[1,\"" + hex('a') + "\",\"" + hex('1') + "\",\"" + hex('2') + "\",\"" + hex('9') + "\",\"" +
                   hex('c') + "\",3,\"accepted\"]"}},
       true},
      {"deleted without accepted", {{one, kelto::json::write(deleted)}}, false},
      {"deleted differs", {{zero, kelto::json::write(accepted)}, {one, kelto::json::write(other_deleted)}}, false},
      {"state number differs from status", {{one, kelto::json::write(accepted)}}, false},
      {"name of another digest", {{hex('b') + ".0.json", kelto::json::write(accepted)}}, false},
      {"unknown key", {{zero, array.substr(0, array.size() - 1) + ",\"x\":1}"}}, false},
      {"version 0", {{zero, kelto::json::write([&] {
                         auto r = accepted;
                         r.expected_version = 0;
                         return r;
                       }())}},
       false},
  };
  for (const auto& c : cases) {
    kelto::testing::TempDir root;
    for (const auto& [name, bytes] : c.records) put_raw(root.path(), kPasswordDir, name, bytes);
    EXPECT_EQ(c.opens, MobileDeleteReceipts::open_kind(root.path(), "password").has_value()) << c.name;
  }
  kelto::testing::TempDir upper;
  auto journal = kelto::platform::ContentFreeJournal::open(upper / kPasswordDir);
  ASSERT_TRUE(journal);
  std::FILE* f = std::fopen((upper / kPasswordDir / (std::string(64, 'A') + ".0.json")).c_str(), "w");
  ASSERT_NE(nullptr, f);
  std::fclose(f);
  EXPECT_EQ(kStorage, code(MobileDeleteReceipts::open_kind(upper.path(), "password")));
}

TEST(MobileDeleteReceipts, AtMostTheLimitOfRows) {
  kelto::testing::TempDir root;
  auto store = MobileDeleteReceipts::open_kind(root.path(), "password");
  ASSERT_TRUE(store);
  for (std::size_t i = 0; i < MobileDeleteReceipts::kMaxRows; ++i) {
    auto one = row('a');
    char id[65];
    std::snprintf(id, sizeof id, "%064zx", i);
    one.request_digest = id;
    ASSERT_TRUE(store->accept_kind(one, "password")) << i;
  }
  EXPECT_EQ(kStorage, code(store->accept_kind(row('f'), "password")));
  EXPECT_TRUE(MobileDeleteReceipts::open_kind(root.path(), "password"));
}

class DeleteStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = RevocationStore::open(root.path());
    ASSERT_TRUE(opened) << code(opened);
    store.emplace(std::move(*opened));
  }
  kelto::testing::TempDir root;
  std::optional<RevocationStore> store;
};

TEST_F(DeleteStatusTest, SavedLoginFollowsTheJournaledDeletion) {
  auto phone = intent('a', Action::remove);
  phone.mobile_request_digest = phone.operation_id;
  const auto receipt = row_for(phone);
  auto status = [&] {
    auto answer = password_delete_status(&*store, receipt, "req-1");
    return answer ? answer->status + "/" + answer->reason_code : code(answer);
  };
  EXPECT_EQ("not_found/credential_mobile_delete_not_found", status());
  ASSERT_TRUE(store->receipts(ReceiptFamily::password).accept_kind(receipt, "password"));
  EXPECT_EQ("not_started/credential_mobile_delete_not_started", status());
  ASSERT_TRUE(store->persist(phone));
  EXPECT_EQ("pending/credential_deletion_pending", status());
  ASSERT_TRUE(store->finish_verified(phone));
  EXPECT_EQ("deleted/credential_deleted", status());
  EXPECT_EQ((MobileDeleteStatus{"req-1", "deleted", "credential_deleted"}),
            password_delete_status(&*store, receipt, "req-1"));
  EXPECT_EQ("{\"requestId\":\"req-1\",\"status\":\"deleted\",\"reasonCode\":\"credential_deleted\"}",
            kelto::json::write(*password_delete_status(&*store, receipt, "req-1")));
  EXPECT_EQ("credential_mobile_delete_request_conflict",
            code(password_delete_status(&*store, row('a', 'e'), "req-1")));
  EXPECT_EQ("credential_revocation_storage_unavailable", code(password_delete_status(nullptr, receipt, "req-1")));
}

TEST_F(DeleteStatusTest, RecordRequestsCompleteOnceTheRecordIsGone) {
  const auto receipt = row('b');
  bool exists = true;
  int asked = 0;
  const RecordStillExists probe = [&]() -> kelto::Result<bool> {
    ++asked;
    return exists;
  };
  auto status = [&](ReceiptFamily family, std::string_view kind) {
    auto answer = record_delete_status(&*store, family, receipt, kind, "req-2", probe);
    return answer ? answer->status + "/" + answer->reason_code : code(answer);
  };
  EXPECT_EQ("not_found/credential_mobile_delete_not_found", status(ReceiptFamily::structured, "travel"));
  EXPECT_EQ(kStorage, status(ReceiptFamily::structured, "contact"));
  ASSERT_TRUE(store->receipts(ReceiptFamily::structured).accept_kind(receipt, "travel"));
  EXPECT_EQ("pending/credential_deletion_pending", status(ReceiptFamily::structured, "travel"));
  exists = false;
  EXPECT_EQ("deleted/credential_deleted", status(ReceiptFamily::structured, "travel"));
  const int before = asked;
  EXPECT_EQ("deleted/credential_deleted", status(ReceiptFamily::structured, "travel"));
  EXPECT_EQ(before, asked) << "a deleted receipt answers without looking at the record";
  EXPECT_TRUE(RevocationStore::open(root.path())->receipts(ReceiptFamily::structured).completed(hex('b')));

  const RecordStillExists failing = []() -> kelto::Result<bool> { return kelto::fail("credential_vault_session_unavailable"); };
  ASSERT_TRUE(store->receipts(ReceiptFamily::contact).accept_kind(receipt, "contact"));
  EXPECT_EQ("credential_vault_session_unavailable",
            code(record_delete_status(&*store, ReceiptFamily::contact, receipt, "contact", "req-2", failing)));
  EXPECT_EQ("credential_revocation_storage_unavailable",
            code(record_delete_status(nullptr, ReceiptFamily::contact, receipt, "contact", "req-2", probe)));
}

TEST_F(DeleteStatusTest, PurgingAProfileForgetsItsReceiptsInEveryStore) {
  const auto mine = row('a');
  auto other = row('b');
  other.profile_hash = hex('7');
  ASSERT_TRUE(store->receipts(ReceiptFamily::password).accept_kind(mine, "password"));
  ASSERT_TRUE(store->receipts(ReceiptFamily::password).complete(mine.request_digest));
  ASSERT_TRUE(store->receipts(ReceiptFamily::contact).accept_kind(mine, "contact"));
  ASSERT_TRUE(store->receipts(ReceiptFamily::structured).accept_kind(mine, "payments"));
  ASSERT_TRUE(store->receipts(ReceiptFamily::structured).accept_kind(other, "payments"));
  for (auto family : {ReceiptFamily::password, ReceiptFamily::contact, ReceiptFamily::structured}) {
    ASSERT_TRUE(store->receipts(family).remove_profile(hex('1')));
  }
  EXPECT_EQ("not_found", password_delete_status(&*store, mine, "r")->status);
  auto reopened = RevocationStore::open(root.path());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(ReceiptLookup::none, reopened->receipts(ReceiptFamily::password).state_kind(mine, "password"));
  EXPECT_EQ(ReceiptLookup::none, reopened->receipts(ReceiptFamily::contact).state_kind(mine, "contact"));
  EXPECT_EQ(ReceiptLookup::none, reopened->receipts(ReceiptFamily::structured).state_kind(mine, "payments"));
  EXPECT_EQ(ReceiptLookup::accepted, reopened->receipts(ReceiptFamily::structured).state_kind(other, "payments"));
}

}  // namespace
