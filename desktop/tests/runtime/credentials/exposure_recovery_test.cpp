#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>

#include "exposure_fixture.hpp"
#include "kelto_core/sha256.hpp"

namespace kelto::credentials::exposure {
namespace {

using testing::ExposureStores;
using testing::ref;
using testing::website;

const std::string kShapedKey =
    "profiles/" + std::string(64, 'a') + "/owners/" + std::string(64, 'b') + "/exposures/" + std::string(64, 'c');

TEST(ExposureDigest, IsTheDigestOfAKeyOfExactlyTheRightShape) {
  ASSERT_EQ(kShapedKey.size(), 220u);
  // Computed once with sha256sum over the key's characters.
  EXPECT_EQ(exposure_digest(kShapedKey).value(), "1ab9bd45aae17f4f104467c2e182ed34529a75764647815a6a16602cf8c9d498");
  std::string upper = kShapedKey;
  upper.back() = 'C';
  for (const std::string& bad : {kShapedKey + "/", kShapedKey + "/" + std::string(64, 'd'), upper,
                                 "/" + kShapedKey, kShapedKey.substr(1), std::string()}) {
    EXPECT_EQ(exposure_digest(bad).error(), kExposureUnverified) << bad;
  }
  std::string renamed = kShapedKey;
  renamed.replace(renamed.find("owners"), 6, "owner5");
  EXPECT_EQ(exposure_digest(renamed).error(), kExposureUnverified);
}

class Recovery : public ExposureStores {
 protected:
  void write_journal_file(const std::string& name, std::string_view bytes) {
    std::filesystem::create_directories(journal());
    std::ofstream(journal() / name, std::ios::binary) << bytes;
    ::chmod((journal() / name).c_str(), 0600);
  }
  std::string journal_name(std::string_view key) { return exposure_digest(key).value() + ".0.json"; }
};

TEST_F(Recovery, AnEmptyOrAbsentJournalAllowsCapturesAtOnce) {
  auto opened = reopen();
  ASSERT_TRUE(opened);
  EXPECT_TRUE(registry->check_capture());
  EXPECT_TRUE(std::filesystem::is_directory(journal()));
  opened.reset();
  EXPECT_TRUE(reopen());
  EXPECT_TRUE(registry->check_capture());
  EXPECT_EQ(registry->generation(), 2u);
}

TEST_F(Recovery, RootsThatAreRelativeOrClimbAreRefused) {
  for (const std::filesystem::path& bad : {std::filesystem::path("vault"), root / ".." / "vault"}) {
    auto fresh = std::make_shared<ExposureRegistry>();
    EXPECT_EQ(ExposureRecoveryStore::open(bad, fresh).error(), kExposureStorageUnavailable) << bad;
    EXPECT_TRUE(fresh->check_capture());
  }
}

TEST_F(Recovery, AJournalledExposureKeepsCapturesRefusedUntilRestored) {
  auto first = reopen();
  ASSERT_TRUE(fill(*first, 1, website()));
  first.reset();

  auto restarted = reopen();
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->tracked_count(), 1u);
  EXPECT_EQ(registry->check_capture("https://other.example").error(), kCaptureProtected);
  EXPECT_EQ(registry->check_native_capture("macos:com.example.any").error(), kCaptureProtected);
  ASSERT_TRUE(restarted->restore(session));
  EXPECT_TRUE(registry->check_capture("https://other.example"));
  EXPECT_EQ(registry->check_capture("https://example.com").error(), kCaptureProtected);
  EXPECT_EQ(registry->protection_snapshot().value().entries, std::vector<std::string>{"https://example.com"});
  // A later restoration re-protects and finishes again.
  ASSERT_TRUE(restarted->restore(session));
  EXPECT_TRUE(registry->check_capture("https://other.example"));
}

TEST_F(Recovery, AJournalledExposureMissingFromTheStoreKeepsTheRestorationUnfinished) {
  write_journal_file(journal_name(key(1)), kExposurePossible);
  auto restarted = reopen();
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->restore(session).error(), kExposureUnverified);
  EXPECT_EQ(registry->check_capture().error(), kCaptureProtected);
  // Once the record is there, the next activation's restoration succeeds.
  ASSERT_TRUE(session.write(key(1), 0, ExposureRecord{1, website(), std::nullopt, false}));
  ASSERT_TRUE(restarted->restore(session));
  EXPECT_TRUE(registry->check_capture("https://other.example"));
}

TEST_F(Recovery, AForeignNameOrContentMakesTheStoreUnusable) {
  const std::string digest = exposure_digest(key(1)).value();
  std::string upper = digest;
  upper[0] = 'A';
  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case cases[] = {
      {digest + ".0.json", std::string(kExposurePossible) + "\n"},
      {digest + ".0.json", R"({"schema_version":1,"status":"exposure_possible" })"},
      {digest + ".1.json", std::string(kExposurePossible)},
      {(digest[0] == 'a' ? "b" : "a") + digest.substr(1) + ".0.json", "{}"},
      {"notes.txt", "x"},
  };
  // An upper-case name is not even a journal record: the listing refuses it.
  write_journal_file(upper + ".0.json", kExposurePossible);
  auto fresh = std::make_shared<ExposureRegistry>();
  EXPECT_EQ(ExposureRecoveryStore::open(root, fresh).error(), kExposureStorageUnavailable);
  EXPECT_EQ(fresh->check_capture().error(), kCaptureProtected);
  for (const auto& c : cases) {
    std::filesystem::remove_all(journal());
    write_journal_file(c.name, c.bytes);
    fresh = std::make_shared<ExposureRegistry>();
    EXPECT_EQ(ExposureRecoveryStore::open(root, fresh).error(), kExposureStorageUnavailable) << c.name;
    EXPECT_EQ(fresh->check_capture().error(), kCaptureProtected) << c.name;
  }
  std::filesystem::remove_all(journal());
  write_journal_file(journal_name(key(1)), kExposurePossible);
  EXPECT_EQ(reopen()->tracked_count(), 1u);
}

TEST_F(Recovery, RememberIsIdempotentAndTheJournalHoldsAtMost4096) {
  auto recovery = reopen();
  ASSERT_TRUE(recovery->remember(key(1)));
  ASSERT_TRUE(recovery->remember(key(1)));
  EXPECT_EQ(recovery->tracked_count(), 1u);
  EXPECT_EQ(journal_records(), 1u);
  EXPECT_EQ(recovery->remember("profiles/x").error(), kExposureUnverified);

  for (unsigned n = 2; n <= kMaxTrackedExposures; ++n) write_journal_file(journal_name(key(n)), kExposurePossible);
  recovery = reopen();
  ASSERT_TRUE(recovery);
  EXPECT_EQ(recovery->tracked_count(), kMaxTrackedExposures);
  EXPECT_EQ(recovery->can_track(key(5000)).error(), kExposureStorageUnavailable);
  EXPECT_EQ(recovery->remember(key(5000)).error(), kExposureStorageUnavailable);
  EXPECT_TRUE(recovery->can_track(key(7)));
  EXPECT_TRUE(recovery->remember(key(7)));
  ASSERT_TRUE(recovery->forget_verified(key(7)));
  EXPECT_TRUE(recovery->can_track(key(5000)));
  // Forgetting what is already gone succeeds.
  EXPECT_TRUE(recovery->forget_verified(key(7)));
}

TEST_F(Recovery, VerifyCatalogNeedsEveryTrackedKey) {
  auto recovery = reopen();
  ASSERT_TRUE(recovery->remember(key(1)));
  ASSERT_TRUE(recovery->remember(key(2)));
  EXPECT_TRUE(recovery->verify_catalog({key(1), key(2), key(3)}));
  EXPECT_EQ(recovery->verify_catalog({key(1), key(3)}).error(), kExposureUnverified);
  EXPECT_EQ(recovery->verify_catalog({key(1), key(2), "profiles/x"}).error(), kExposureUnverified);
}

// A fill in a child process killed at one step of the journal's publication,
// that is after the exposure record is in the store; then a restart.
class Crash : public Recovery, public ::testing::WithParamInterface<platform::ContentFreeJournal::PublishStep> {};

TEST_P(Crash, AFillKilledBetweenTheStoreAndTheJournalIsProtectedAgainByTheRestoration) {
  auto recovery = reopen();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto stop = GetParam();
    recovery->set_publish_hook([stop](platform::ContentFreeJournal::PublishStep step) {
      if (step == stop) ::raise(SIGKILL);
    });
    (void)fill(*recovery, 1, website());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  recovery.reset();
  EXPECT_EQ(version_of(key(1)), 1u);

  auto restarted = reopen();
  ASSERT_TRUE(restarted);
  const bool journalled = GetParam() >= platform::ContentFreeJournal::PublishStep::linked;
  EXPECT_EQ(restarted->tracked_count(), journalled ? 1u : 0u);
  EXPECT_EQ(registry->check_capture().has_value(), !journalled);
  ASSERT_TRUE(restarted->restore(session));
  EXPECT_EQ(registry->check_capture("https://example.com").error(), kCaptureProtected);
  EXPECT_TRUE(registry->check_capture("https://other.example"));
  // The next fill reuses the record the killed one wrote.
  ASSERT_TRUE(fill(*restarted, 1, website()));
  EXPECT_EQ(version_of(key(1)), 1u);
  EXPECT_EQ(restarted->tracked_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Steps, Crash,
                         ::testing::Values(platform::ContentFreeJournal::PublishStep::temporary_created,
                                           platform::ContentFreeJournal::PublishStep::linked,
                                           platform::ContentFreeJournal::PublishStep::folder_synced),
                         [](const auto& info) {
                           switch (info.param) {
                             case platform::ContentFreeJournal::PublishStep::temporary_created:
                               return std::string("TemporaryCreated");
                             case platform::ContentFreeJournal::PublishStep::linked:
                               return std::string("Linked");
                             default:
                               return std::string("FolderSynced");
                           }
                         });

}  // namespace
}  // namespace kelto::credentials::exposure
