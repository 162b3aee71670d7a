#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <span>
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelto_test_support/temp_dir.hpp"
#include "lifecycle_fixture.hpp"
#include "runtime/credentials/lifecycle/revocation_store.hpp"

namespace {

using namespace kelto::credentials::lifecycle;
using namespace kelto::credentials::lifecycle::testing;
namespace fs = std::filesystem;

constexpr char kStorage[] = "credential_revocation_storage_unavailable";
constexpr std::string_view kDir = RevocationStore::kDirectory;


std::vector<std::string> head_ids(const RevocationStore& store) {
  std::vector<std::string> ids;
  auto heads = store.heads();
  if (!heads) return {"<" + std::string(heads.error().code()) + ">"};
  for (const auto& head : *heads) ids.push_back(head.operation_id);
  return ids;
}


TEST(RevocationIntent, NewIntentTakesTheOwnersDigestsAndAFreshOperation) {
  const auto owner_prefix = owner().prefix();
  ASSERT_TRUE(owner_prefix);
  auto made = RevocationIntent::create(owner(), hex('c'), 7, Action::remove, true);
  ASSERT_TRUE(made) << code(made);
  EXPECT_EQ(*owner_prefix + "/" + hex('c'), made->account_path());
  EXPECT_EQ(made->operation_id.size(), 64u);
  EXPECT_FALSE(made->supersedes_operation_id);
  EXPECT_FALSE(made->mobile_request_digest);
  EXPECT_EQ(made->operation_id + ".1.json", made->record_name());

  const kelto::EntropySource fixed = [](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), std::uint8_t{0xab});
    return true;
  };
  auto chosen = RevocationIntent::create(owner(), hex('c'), 7, Action::revoke, false, fixed);
  ASSERT_TRUE(chosen);
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  EXPECT_EQ(ab, chosen->operation_id);

  struct Case {
    const char* name;
    kelto::credentials::CredentialOwner owner;
    std::string credential;
    std::uint64_t version;
    Action action;
    bool confirmed;
    kelto::EntropySource entropy;
    std::string code;
  };
  const kelto::EntropySource broken = [](std::span<std::uint8_t>) { return false; };
  const Case cases[] = {
      {"upper-case id", owner(), std::string(63, 'c') + "C", 7, Action::revoke, false, fixed,
       "credential_version_conflict"},
      {"short id", owner(), hex('c').substr(1), 7, Action::revoke, false, fixed, "credential_version_conflict"},
      {"version 0", owner(), hex('c'), 0, Action::revoke, false, fixed, "credential_version_conflict"},
      {"version max", owner(), hex('c'), UINT64_MAX, Action::revoke, false, fixed, "credential_version_conflict"},
      {"bad owner", owner(" padded"), hex('c'), 7, Action::revoke, false, fixed, "credential_owner_invalid"},
      {"no entropy", owner(), hex('c'), 7, Action::revoke, false, broken, "credential_entropy_unavailable"},
      {"revocation confirmed", owner(), hex('c'), 7, Action::revoke, true, fixed, kStorage},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.code, code(RevocationIntent::create(c.owner, c.credential, c.version, c.action, c.confirmed,
                                                    c.entropy)))
        << c.name;
  }
}

TEST(RevocationIntent, RecordFormReadsBackAndRefusesWhatBreaksTheRules) {
  auto phone = intent('a', Action::remove);
  phone.mobile_request_digest = phone.operation_id;
  phone.supersedes_operation_id = hex('b');
  EXPECT_EQ("{\"schema_version\":1,\"profile_hash\":\"" + hex('1') + "\",\"owner_hash\":\"" + hex('2') +
                "\",\"credential_id\":\"" + hex('c') + "\",\"expected_version\":3,\"operation_id\":\"" + hex('a') +
                "\",\"supersedes_operation_id\":\"" + hex('b') +
                "\",\"action\":\"delete\",\"confirmed_forget_rotation\":false,\"mobile_request_digest\":\"" +
                hex('a') + "\"}",
            phone.body());
  EXPECT_EQ(phone, read_intent(phone.body()));
  const auto plain = intent('a');
  EXPECT_NE(plain.body().find("\"supersedes_operation_id\":null"), std::string::npos);

  const std::string head = "\"schema_version\":1,\"profile_hash\":\"" + hex('1') + "\",\"owner_hash\":\"" +
                           hex('2') + "\",\"credential_id\":\"" + hex('c') + "\",\"expected_version\":3,";
  const std::string array = "[1,\"" + hex('1') + "\",\"" + hex('2') + "\",\"" + hex('c') + "\",3,\"" + hex('a') +
                            "\",null,\"revoke\",false,null]";
  EXPECT_EQ(plain, read_intent("{" + head + "\"operation_id\":\"" + hex('a') +
                               "\",\"action\":\"revoke\",\"confirmed_forget_rotation\":false}"));
  EXPECT_EQ(plain, read_intent(array));

  auto with = [&](auto change) {
    auto copy = phone;
    change(copy);
    return copy.body();
  };
  const std::pair<const char*, std::string> refused[] = {
      {"extra key", plain.body().substr(0, plain.body().size() - 1) + ",\"note\":null}"},
      {"key twice", "{" + head + "\"expected_version\":3,\"operation_id\":\"" + hex('a') +
                        "\",\"action\":\"revoke\",\"confirmed_forget_rotation\":false}"},
      {"upper-case digit", with([](auto& i) { i.owner_hash[5] = 'A'; })},
      {"schema 2", with([](auto& i) { i.schema_version = 2; })},
      {"version 0", with([](auto& i) { i.expected_version = 0; })},
      {"version max", with([](auto& i) { i.expected_version = UINT64_MAX; })},
      {"revocation confirmed", with([](auto& i) {
         i.action = Action::revoke;
         i.mobile_request_digest.reset();
         i.confirmed_forget_rotation = true;
       })},
      {"phone digest differs", with([](auto& i) { i.mobile_request_digest = hex('d'); })},
      {"phone revocation", with([](auto& i) { i.action = Action::revoke; })},
      {"supersedes itself", with([](auto& i) { i.supersedes_operation_id = i.operation_id; })},
      {"missing action", "{" + head + "\"operation_id\":\"" + hex('a') + "\",\"confirmed_forget_rotation\":false}"},
      {"short array", array.substr(0, array.size() - 6) + "]"},
      {"not json", "{"},
  };
  for (const auto& [name, bytes] : refused) EXPECT_EQ(kStorage, code(read_intent(bytes))) << name;
}

TEST(RevocationHeads, ConsistencyRules) {
  const auto revoke = intent('a', Action::revoke, 3);
  const auto remove = intent('a', Action::remove, 3);
  struct Case {
    const char* name;
    std::vector<RevocationIntent> intents;
    std::vector<std::string> heads;  // empty with `fails`
    bool fails = false;
  };
  auto other_login = superseding('b', revoke, Action::remove, 4);
  other_login.credential_id = hex('e');
  auto cycle_a = superseding('a', intent('b'), Action::revoke, 3);
  auto cycle_b = superseding('b', intent('a'), Action::revoke, 3);
  const Case cases[] = {
      {"empty", {}, {}},
      {"revocation to deletion at one version", {revoke, superseding('b', revoke, Action::remove, 3)}, {hex('b')}},
      {"newer version", {remove, superseding('b', remove, Action::remove, 5)}, {hex('b')}},
      {"superseded operation already gone", {superseding('b', revoke, Action::remove, 3)}, {hex('b')}},
      {"two logins", {revoke, intent('b', Action::revoke, 3, 'e')}, {hex('a'), hex('b')}},
      {"two supersede one", {revoke, superseding('b', revoke, Action::remove, 4), superseding('d', revoke, Action::remove, 5)},
       {}, true},
      {"deletion replaced by revocation", {remove, superseding('b', remove, Action::revoke, 4)}, {}, true},
      {"revocation replaces revocation at one version", {revoke, superseding('b', revoke, Action::revoke, 3)}, {}, true},
      {"deletion replaces deletion at one version", {remove, superseding('b', remove, Action::remove, 3)}, {}, true},
      {"older version", {revoke, superseding('b', revoke, Action::remove, 2)}, {}, true},
      {"other login", {revoke, other_login}, {}, true},
      {"two heads on one login", {revoke, intent('b', Action::remove, 4)}, {}, true},
      {"cycle", {cycle_a, cycle_b}, {}, true},
      {"cycle beside a head", {cycle_a, cycle_b, intent('d', Action::revoke, 3, 'e')}, {}, true},
  };
  for (const auto& c : cases) {
    std::map<std::string, RevocationIntent, std::less<>> map;
    for (const auto& i : c.intents) map.emplace(i.operation_id, i);
    auto heads = heads_of(map);
    if (c.fails) {
      EXPECT_EQ(kStorage, code(heads)) << c.name;
      continue;
    }
    ASSERT_TRUE(heads) << c.name;
    std::vector<std::string> ids;
    for (const auto& h : *heads) ids.push_back(h.operation_id);
    EXPECT_EQ(c.heads, ids) << c.name;
  }
}

class RevocationStoreTest : public ::testing::Test {
 protected:
  RevocationStore open() {
    auto store = RevocationStore::open(root.path());
    EXPECT_TRUE(store) << code(store);
    return std::move(*store);
  }
  fs::path dir() const { return root / kDir; }

  kelto::testing::TempDir root;
};

TEST_F(RevocationStoreTest, LoadingMergesTheTwoRecordsOfOneOperationAndRefusesForeignOnes) {
  auto unconfirmed = intent('a', Action::remove);
  auto confirmed = unconfirmed;
  confirmed.confirmed_forget_rotation = true;
  put_raw(root.path(), kDir, unconfirmed.record_name(), unconfirmed.body());
  put_raw(root.path(), kDir, confirmed.record_name(), confirmed.body());
  {
    auto store = open();
    ASSERT_EQ(1u, store.intents().size());
    EXPECT_EQ(confirmed, store.intents().begin()->second);
  }

  struct Case {
    const char* name;
    std::string file;
    std::string bytes;
  };
  auto differs = confirmed;
  differs.expected_version = 4;
  const Case broken[] = {
      {"records of one operation differ", differs.record_name(), differs.body()},
      {"confirmed body under the unconfirmed name", intent('b', Action::remove).record_name(),
       [] {
         auto i = intent('b', Action::remove);
         i.confirmed_forget_rotation = true;
         return i.body();
       }()},
      {"body of another operation", intent('b').record_name(), intent('d').body()},
      {"foreign file", "notes.txt", "x"},
      {"unreadable body", intent('b').record_name(), "[]"},
      {"phone deletion without its receipt", intent('b', Action::remove).record_name(),
       [] {
         auto i = intent('b', Action::remove, 3, 'e');
         i.mobile_request_digest = i.operation_id;
         return i.body();
       }()},
      {"two heads on one login", intent('b').record_name(), intent('b', Action::revoke, 9).body()},
  };
  for (const auto& c : broken) {
    kelto::testing::TempDir other;
    put_raw(other.path(), kDir, unconfirmed.record_name(), unconfirmed.body());
    if (c.file == "notes.txt") {
      std::ofstream(other / kDir / c.file) << c.bytes;
    } else {
      put_raw(other.path(), kDir, c.file, c.bytes);
    }
    const auto before = files(other / kDir);
    EXPECT_EQ(kStorage, code(RevocationStore::open(other.path()))) << c.name;
    EXPECT_EQ(before, files(other / kDir)) << c.name << ": never repaired";
  }
  EXPECT_EQ(kStorage, code(RevocationStore::open("relative/root")));
  std::ofstream(root / "file") << "x";
  EXPECT_EQ(kStorage, code(RevocationStore::open(root / "file")));
}

TEST_F(RevocationStoreTest, PersistIsWriteOnceAndBoundedByOperations) {
  auto store = open();
  const auto first = intent('a');
  ASSERT_TRUE(store.persist(first));
  EXPECT_TRUE(store.persist(first)) << "a retried request";
  auto changed = first;
  changed.expected_version = 4;
  EXPECT_EQ(kStorage, code(store.persist(changed)));
  EXPECT_EQ(first, store.intents().at(first.operation_id)) << "the map still mirrors the disk";
  EXPECT_EQ(std::vector<std::string>{first.record_name()}, files(dir()));

  auto invalid = first;
  invalid.schema_version = 2;
  EXPECT_EQ(kStorage, code(store.persist(invalid)));
  // Written, but it breaks the consistency rules: reported, record kept.
  EXPECT_EQ(kStorage, code(store.persist(intent('b', Action::revoke, 5))));
  EXPECT_EQ(2u, files(dir()).size());
}

TEST_F(RevocationStoreTest, AtMostTheLimitOfOperations) {
  auto store = open();
  for (std::size_t i = 0; i < RevocationStore::kMaxIntents; ++i) {
    char id[65];
    std::snprintf(id, sizeof id, "%064zx", i);
    auto one = intent('a', Action::remove, 3, 'c');
    one.operation_id = id;
    one.credential_id = id;  // one login each
    ASSERT_TRUE(store.persist(one)) << i;
  }
  auto extra = intent('f', Action::remove, 3, 'f');
  EXPECT_EQ(kStorage, code(store.persist(extra)));
  auto confirmed = store.intents().begin()->second;
  confirmed.confirmed_forget_rotation = true;
  EXPECT_TRUE(store.persist(confirmed));
  auto reopened = open();
  EXPECT_EQ(RevocationStore::kMaxIntents, reopened.intents().size());
  EXPECT_TRUE(reopened.intents().begin()->second.confirmed_forget_rotation);
}

TEST_F(RevocationStoreTest, FinishRemovesTheChainOldestFirst) {
  auto store = open();
  const auto revoke = intent('a', Action::revoke, 3);
  const auto remove = superseding('b', revoke, Action::remove, 3);
  auto confirmed = remove;
  confirmed.confirmed_forget_rotation = true;
  const auto later = superseding('d', remove, Action::remove, 5);
  for (const auto& i : {revoke, remove, confirmed, later}) ASSERT_TRUE(store.persist(i));
  EXPECT_EQ(std::vector<std::string>{hex('d')}, head_ids(store));
  EXPECT_EQ(4u, files(dir()).size());

  std::vector<std::vector<std::string>> after;
  store.set_step_hook([&] { after.push_back(files(dir())); });
  ASSERT_TRUE(store.finish(later));
  EXPECT_TRUE(store.intents().empty());
  EXPECT_TRUE(files(dir()).empty());
  ASSERT_EQ(6u, after.size()) << "two removals per operation";
  EXPECT_EQ((std::vector<std::string>{remove.record_name(), confirmed.record_name(), later.record_name()}), after[0])
      << "the oldest record went first";

  // Older operations already finished, and an operation with only its
  // unconfirmed record.
  ASSERT_TRUE(store.persist(superseding('e', revoke, Action::remove, 4)));
  ASSERT_TRUE(store.finish(store.intents().begin()->second));
  EXPECT_TRUE(files(dir()).empty());
}

TEST_F(RevocationStoreTest, CancelDeleteRestoresTheRevocationItReplaced) {
  auto store = open();
  const auto revoke = intent('a', Action::revoke, 3);
  const auto remove = superseding('b', revoke, Action::remove, 3);
  const auto again = superseding('d', remove, Action::remove, 4);
  for (const auto& i : {revoke, remove, again}) ASSERT_TRUE(store.persist(i));

  EXPECT_TRUE(store.cancel_delete(revoke)) << "a revocation is not cancelled";
  EXPECT_EQ(3u, store.intents().size());
  ASSERT_TRUE(store.cancel_delete(again));
  EXPECT_EQ(std::vector<std::string>{hex('a')}, head_ids(store));
  EXPECT_EQ(std::vector<std::string>{revoke.record_name()}, files(dir()));

  // A confirmed deletion stays.
  auto confirmed = superseding('e', revoke, Action::remove, 3);
  confirmed.confirmed_forget_rotation = true;
  ASSERT_TRUE(store.persist(confirmed));
  EXPECT_TRUE(store.cancel_delete(confirmed));
  EXPECT_EQ(std::vector<std::string>{hex('e')}, head_ids(store));
}

TEST_F(RevocationStoreTest, PendingDeleteFindsOnlyTheUnconfirmedHead) {
  auto store = open();
  auto made = RevocationIntent::create(owner(), hex('c'), 3, Action::remove, false);
  ASSERT_TRUE(made);
  ASSERT_TRUE(store.persist(*made));
  const auto& id = made->operation_id;
  EXPECT_EQ(*made, store.pending_delete(owner(), hex('c'), 3, id));
  EXPECT_EQ("credential_version_conflict", code(store.pending_delete(owner(), hex('c'), 4, id)));
  EXPECT_EQ("credential_version_conflict", code(store.pending_delete(owner(), hex('c'), 3, hex('0'))));
  EXPECT_EQ("credential_version_conflict", code(store.pending_delete(owner("profile-2"), hex('c'), 3, id)));
  EXPECT_EQ("credential_reference_invalid", code(store.pending_delete(owner(), "C", 3, id)));
  EXPECT_EQ("credential_owner_invalid", code(store.pending_delete(owner(""), hex('c'), 3, id)));
  auto confirmed = *made;
  confirmed.confirmed_forget_rotation = true;
  ASSERT_TRUE(store.persist(confirmed));
  EXPECT_EQ("credential_version_conflict", code(store.pending_delete(owner(), hex('c'), 3, id)));
}

TEST_F(RevocationStoreTest, PhoneDeletionsNeedTheirReceiptAndCloseIt) {
  auto store = open();
  auto phone = intent('a', Action::remove);
  phone.mobile_request_digest = phone.operation_id;
  EXPECT_EQ(kStorage, code(store.persist(phone)));
  auto& receipts = store.receipts(ReceiptFamily::password);
  auto row = row_for(phone);
  row.expected_version = 9;
  ASSERT_TRUE(receipts.accept_kind(row, "password"));
  EXPECT_EQ(kStorage, code(store.persist(phone))) << "receipt of another version";

  kelto::testing::TempDir other;
  auto second = RevocationStore::open(other.path());
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->receipts(ReceiptFamily::password).accept_kind(row_for(phone), "password"));
  ASSERT_TRUE(second->persist(phone));
  ASSERT_TRUE(RevocationStore::open(other.path())) << "loads with its receipt";
  ASSERT_TRUE(second->finish_verified(phone));
  EXPECT_TRUE(second->intents().empty());
  EXPECT_TRUE(second->receipts(ReceiptFamily::password).completed(phone.operation_id));
}

// Each run forks a child that performs `steps` on the store and is killed at
// its n-th journal step; a store opened afterwards must load and show the
// state before or after the interrupted step's operation.
class RevocationCrashTest : public RevocationStoreTest {
 protected:
  using Steps = std::function<bool(RevocationStore&)>;

  // Returns the number of runs that were cut short.
  int kill_at_every_step(const Steps& prepare, const Steps& steps,
                         const std::function<void(const RevocationStore&, bool finished)>& check) {
    for (int n = 1;; ++n) {
      kelto::testing::TempDir run;
      {
        auto store = RevocationStore::open(run.path());
        if (!store || !prepare(*store)) {
          ADD_FAILURE() << "prepare failed";
          return n;
        }
      }
      const pid_t child = ::fork();
      if (child == 0) {
        auto store = RevocationStore::open(run.path());
        if (!store) ::_exit(2);
        int seen = 0;
        store->set_step_hook([&] {
          if (++seen == n) ::raise(SIGKILL);
        });
        ::_exit(steps(*store) ? 0 : 3);
      }
      int status = 0;
      EXPECT_EQ(child, ::waitpid(child, &status, 0));
      const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      if (!killed) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << n;
      }
      auto reopened = RevocationStore::open(run.path());
      EXPECT_TRUE(reopened) << "killed at step " << n << ": " << code(reopened);
      if (reopened) check(*reopened, !killed);
      if (!killed) return n - 1;
    }
  }
};

TEST_F(RevocationCrashTest, EveryInterruptedChangeLeavesALoadableJournal) {
  const auto revoke = intent('a', Action::revoke, 3);
  const auto remove = superseding('b', revoke, Action::remove, 3);
  auto confirmed = remove;
  confirmed.confirmed_forget_rotation = true;
  auto phone = superseding('d', remove, Action::remove, 4);
  phone.mobile_request_digest = phone.operation_id;

  const int cut = kill_at_every_step(
      [](RevocationStore&) { return true; },
      [&](RevocationStore& s) -> bool {
        return s.persist(revoke) && s.persist(remove) && s.persist(confirmed) &&
               s.receipts(ReceiptFamily::password).accept_kind(row_for(phone), "password") && s.persist(phone) &&
               s.finish_verified(phone);
      },
      [&](const RevocationStore& s, bool finished) {
        const auto heads = head_ids(s);
        EXPECT_LE(heads.size(), 1u);
        if (finished) {
          EXPECT_TRUE(s.intents().empty());
        }
        // A head, once recorded, is only ever the newest persisted intent.
        if (s.intents().contains(phone.operation_id)) {
          EXPECT_EQ(std::vector<std::string>{hex('d')}, heads);
        }
      });
  EXPECT_GT(cut, 20) << "every publish and removal was interrupted somewhere";

  kill_at_every_step(
      [&](RevocationStore& s) -> bool { return s.persist(revoke) && s.persist(remove); },
      [&](RevocationStore& s) -> bool { return s.cancel_delete(remove).has_value(); },
      [&](const RevocationStore& s, bool finished) {
        const bool cancelled = !s.intents().contains(remove.operation_id);
        EXPECT_EQ(std::vector<std::string>{cancelled ? hex('a') : hex('b')}, head_ids(s));
        if (finished) {
          EXPECT_TRUE(cancelled);
        }
      });
}

}  // namespace
