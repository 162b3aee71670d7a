// The profile purge journal: its record form, the opening rules over the
// records an interrupted purge may leave, and the bound on concurrent
// purges.

#include <gtest/gtest.h>

#include <cstdio>

#include "kelto_test_support/temp_dir.hpp"
#include "lifecycle_fixture.hpp"
#include "runtime/credentials/lifecycle/profile_purge_store.hpp"

namespace kelto::credentials::lifecycle {
namespace {

using testing::code;
using testing::files;
using testing::hex;
using testing::put_raw;

constexpr char kStorage[] = "credential_revocation_storage_unavailable";
constexpr std::string_view kDir = ProfilePurgeStore::kDirectory;

ProfilePurgeIntent purge(char profile, char operation, bool confirmed = false) {
  return ProfilePurgeIntent{hex(profile), hex(operation), 1, confirmed};
}

std::string body(const ProfilePurgeIntent& intent) { return json::write(intent); }

TEST(ProfilePurgeIntent, RecordHasFourKeysInOrderAndTheReaderIsStrict) {
  const auto intent = purge('1', 'a', true);
  EXPECT_EQ(body(intent), R"({"schema_version":1,"profile_hash":")" + hex('1') + R"(","operation_id":")" + hex('a') +
                              R"(","confirmed_forget_rotation":true})");
  EXPECT_EQ(intent.record_name(), hex('a') + ".1.json");
  EXPECT_EQ(purge('1', 'a').record_name(), hex('a') + ".0.json");
  EXPECT_EQ(read_purge_intent(R"([1,")" + hex('1') + R"(",")" + hex('a') + R"(",true])").value(), intent);

  const std::string p = hex('1');
  const std::string o = hex('a');
  const std::string unreadable[] = {
      R"({"schema_version":1,"profile_hash":")" + p + R"(","operation_id":")" + o + R"("})",
      R"({"schema_version":1,"profile_hash":")" + p + R"(","operation_id":")" + o +
          R"(","confirmed_forget_rotation":false,"extra":1})",
      R"({"schema_version":1,"schema_version":1,"profile_hash":")" + p + R"(","operation_id":")" + o +
          R"(","confirmed_forget_rotation":false})",
      R"({"schema_version":1,"profile_hash":")" + p + R"(","operation_id":")" + o +
          R"(","confirmed_forget_rotation":"no"})",
      R"({"schema_version":2,"profile_hash":")" + p + R"(","operation_id":")" + o +
          R"(","confirmed_forget_rotation":false})",
      R"({"schema_version":1,"profile_hash":")" + std::string(64, 'A') + R"(","operation_id":")" + o +
          R"(","confirmed_forget_rotation":false})",
      R"({"schema_version":1,"profile_hash":")" + p + R"(","operation_id":")" + std::string(63, 'a') +
          R"(","confirmed_forget_rotation":false})",
      R"([1,")" + p + R"(",")" + o + R"("])",
      "",
  };
  for (const auto& text : unreadable) {
    SCOPED_TRACE(text);
    EXPECT_EQ(code(read_purge_intent(text)), kStorage);
  }
}

TEST(ProfilePurgeStore, OpeningKeepsOneIntentPerProfileWithTheConfirmedRecordWinning) {
  kelto::testing::TempDir root;
  put_raw(root.path(), kDir, purge('1', 'a').record_name(), body(purge('1', 'a')));
  put_raw(root.path(), kDir, purge('1', 'a', true).record_name(), body(purge('1', 'a', true)));
  put_raw(root.path(), kDir, purge('2', 'b').record_name(), body(purge('2', 'b')));
  auto store = ProfilePurgeStore::open(root.path()).value();
  ASSERT_EQ(store.intents().size(), 2u);
  EXPECT_EQ(store.intents().at(hex('1')), purge('1', 'a', true));
  EXPECT_EQ(store.intents().at(hex('2')), purge('2', 'b'));

  // Finishing removes both records of the operation and only them.
  ASSERT_TRUE(store.finish(purge('1', 'a', true)));
  EXPECT_EQ(files(root / kDir), std::vector<std::string>{hex('b') + ".0.json"});
  EXPECT_FALSE(store.intents().contains(hex('1')));
  EXPECT_TRUE(ProfilePurgeStore::open(root.path()).value().intents().contains(hex('2')));
}

TEST(ProfilePurgeStore, AJournalItCannotTrustFailsTheWholeOpening) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> records;
  };
  const Case cases[] = {
      {"name of another operation", {{hex('c') + ".0.json", body(purge('1', 'a'))}}},
      {"name with the wrong confirmation", {{hex('a') + ".1.json", body(purge('1', 'a'))}}},
      {"two operations of one profile",
       {{hex('a') + ".0.json", body(purge('1', 'a'))}, {hex('b') + ".1.json", body(purge('1', 'b', true))}}},
      {"unreadable record", {{hex('a') + ".0.json", "{}"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelto::testing::TempDir root;
    for (const auto& [name, bytes] : c.records) put_raw(root.path(), kDir, name, bytes);
    EXPECT_EQ(code(ProfilePurgeStore::open(root.path())), kStorage);
  }
}

TEST(ProfilePurgeStore, HoldsAtMost1024ProfilesButAHeldProfileCanStillBeConfirmed) {
  kelto::testing::TempDir root;
  auto store = ProfilePurgeStore::open(root.path()).value();
  auto numbered = [](int i, bool confirmed = false) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016x", i);
    return ProfilePurgeIntent{std::string(48, '1') + digits, std::string(48, 'a') + digits, 1, confirmed};
  };
  // Held in memory only: the bound is on what the store holds, whatever
  // made it hold it.
  for (int i = 0; i < 1024; ++i) store.intents().emplace(numbered(i).profile_hash, numbered(i));
  EXPECT_EQ(code(store.persist(numbered(1024))), kStorage);
  EXPECT_TRUE(files(root / kDir).empty());
  ASSERT_TRUE(store.persist(numbered(7, true)));
  EXPECT_TRUE(store.intents().at(numbered(7).profile_hash).confirmed_forget_rotation);
  EXPECT_EQ(files(root / kDir), std::vector<std::string>{numbered(7, true).record_name()});

  EXPECT_EQ(code(store.persist(ProfilePurgeIntent{hex('1'), hex('A'), 1, false})), kStorage);
}

}  // namespace
}  // namespace kelto::credentials::lifecycle
