#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "kelto_platform/content_free_journal.hpp"
#include "kelto_platform/private_file.hpp"
#include "kelto_test_support/temp_dir.hpp"

namespace kelto::platform {
namespace {

namespace fs = std::filesystem;
using Step = ContentFreeJournal::PublishStep;

const std::string kName = std::string(64, 'a') + ".0.json";

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

void write_file(const fs::path& path, const std::string& bytes, mode_t mode = 0600) {
  std::ofstream(path) << bytes;
  ::chmod(path.c_str(), mode);
}

TEST(ContentFreeJournal, OpensOnlyAbsolutePathsWithoutParentSteps) {
  testing::TempDir dir;
  for (const fs::path& bad : {fs::path("relative/journal"), dir / "a" / ".." / "journal"}) {
    auto opened = ContentFreeJournal::open(bad);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), private_file::kInvalidState);
  }
  EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST(ContentFreeJournal, CreatesMissingFoldersPrivateAndNarrowsAnOpenOne) {
  testing::TempDir dir;
  auto deep = dir / "one" / "two" / "journal";
  ASSERT_TRUE(ContentFreeJournal::open(deep));
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_EQ(mode_of(dir / "one"), 0700u);

  auto open_folder = dir / "open";
  fs::create_directory(open_folder);
  ::chmod(open_folder.c_str(), 0755);
  ASSERT_TRUE(ContentFreeJournal::open(open_folder));
  EXPECT_EQ(mode_of(open_folder), 0700u);

  fs::create_directory_symlink(open_folder, dir / "link");
  EXPECT_FALSE(ContentFreeJournal::open(dir / "link"));
}

TEST(ContentFreeJournal, PublishesWriteOnceRecordsOfBoundedSize) {
  testing::TempDir dir;
  auto journal = ContentFreeJournal::open(dir / "j").value();
  EXPECT_FALSE(journal.publish(kName, ""));
  EXPECT_FALSE(journal.publish(kName, std::string(4097, 'x')));
  EXPECT_EQ(journal.read(kName).value(), std::nullopt);

  const std::string full(4096, 'x');
  ASSERT_TRUE(journal.publish(kName, full));
  EXPECT_EQ(journal.read(kName).value(), full);
  EXPECT_EQ(mode_of(dir / "j" / kName), 0600u);
  ASSERT_TRUE(journal.publish(kName, full));  // the same bytes again
  auto other = journal.publish(kName, "other");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), private_file::kInvalidState);
  EXPECT_EQ(journal.read(kName).value(), full);
  EXPECT_EQ(entries(dir / "j"), 1u);  // no temporary left
}

TEST(ContentFreeJournal, RefusesNamesOutsideTheRecordForm) {
  testing::TempDir dir;
  auto journal = ContentFreeJournal::open(dir / "j").value();
  for (const std::string& name : {std::string(64, 'A') + ".0.json", std::string(64, 'a') + ".2.json",
                                 std::string(63, 'a') + ".0.json", std::string(64, 'g') + ".1.json",
                                 std::string(64, 'a') + ".0.jso", std::string("../") + std::string(61, 'a') + ".0.json"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(journal.read(name));
    EXPECT_FALSE(journal.publish(name, "x"));
    EXPECT_FALSE(journal.remove(name));
  }
}

TEST(ContentFreeJournal, ListsRecordsSortedSkippingTemporariesAndRefusingForeignEntries) {
  testing::TempDir dir;
  auto journal = ContentFreeJournal::open(dir / "j").value();
  const std::string later = std::string(64, 'a') + ".1.json";
  const std::string earlier = std::string(64, '0') + ".0.json";
  ASSERT_TRUE(journal.publish(later, "b"));
  ASSERT_TRUE(journal.publish(earlier, "a"));
  write_file(dir / "j" / ("." + later + ".tmp-" + std::string(32, 'f')), "left over");
  EXPECT_EQ(journal.names().value(), (std::vector<std::string>{earlier, later}));

  for (const std::string& foreign : {std::string("notes.txt"), "." + later + ".tmp-" + std::string(31, 'f'),
                                    std::string(64, 'A') + ".0.json", std::string("\xff\xfe")}) {
    SCOPED_TRACE(foreign);
    write_file(dir / "j" / foreign, "x");
    EXPECT_FALSE(journal.names());
    EXPECT_TRUE(fs::exists(dir / "j" / foreign));  // never deleted
    fs::remove(dir / "j" / foreign);
  }
}

TEST(ContentFreeJournal, RemovesRecordsAndAcceptsAbsentOnes) {
  testing::TempDir dir;
  auto journal = ContentFreeJournal::open(dir / "j").value();
  EXPECT_TRUE(journal.remove(kName));
  ASSERT_TRUE(journal.publish(kName, "x"));
  EXPECT_TRUE(journal.remove(kName));
  EXPECT_FALSE(fs::exists(dir / "j" / kName));
  EXPECT_EQ(journal.read(kName).value(), std::nullopt);
}

TEST(ContentFreeJournal, RecordsAndFoldersNotAsPublishedFailAndStayUnrepaired) {
  testing::TempDir dir;
  auto path = dir / "j";
  auto journal = ContentFreeJournal::open(path).value();
  ASSERT_TRUE(journal.publish(kName, "x"));

  ::chmod((path / kName).c_str(), 0644);
  EXPECT_FALSE(journal.read(kName));
  EXPECT_FALSE(journal.publish(kName, "x"));
  EXPECT_EQ(mode_of(path / kName), 0644u);
  ::chmod((path / kName).c_str(), 0600);

  // A second link that is not a temporary of the record is never removed.
  ::link((path / kName).c_str(), (dir / "elsewhere").c_str());
  auto linked = journal.read(kName);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), private_file::kLinkCountUnstable);
  EXPECT_FALSE(journal.remove(kName));
  fs::remove(dir / "elsewhere");

  const std::string other = std::string(64, 'b') + ".0.json";
  fs::create_symlink(path / kName, path / other);
  EXPECT_FALSE(journal.read(other));
  fs::remove(path / other);

  ::chmod(path.c_str(), 0755);
  EXPECT_FALSE(journal.read(kName));
  EXPECT_FALSE(journal.names());
  ::chmod(path.c_str(), 0700);
  fs::rename(path, dir / "moved");
  fs::create_directory(path, dir / "moved");
  ::chmod(path.c_str(), 0700);
  EXPECT_FALSE(journal.read(kName));
}

// A publisher killed at each step of its publication: the record is then
// absent or whole, a later reader gets it, and it can be published again.
TEST(ContentFreeJournal, APublisherKilledAtAnyStepLeavesARecordThatReadsAndRepublishes) {
  for (auto step : {Step::temporary_created, Step::temporary_synced, Step::linked, Step::temporary_removed,
                    Step::folder_synced}) {
    SCOPED_TRACE(static_cast<int>(step));
    testing::TempDir dir;
    auto path = dir / "j";
    ASSERT_TRUE(ContentFreeJournal::open(path));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto journal = ContentFreeJournal::open(path);
      if (!journal) ::_exit(3);
      journal->set_step_hook([step](Step at) {
        if (at == step) ::kill(::getpid(), SIGKILL);
      });
      (void)journal->publish(kName, "the record");
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto journal = ContentFreeJournal::open(path).value();
    auto read = journal.read(kName);
    ASSERT_TRUE(read) << read.error();
    const bool linked = step != Step::temporary_created && step != Step::temporary_synced;
    if (linked) {
      EXPECT_EQ(read->value(), "the record");
    } else {
      EXPECT_EQ(*read, std::nullopt);
    }
    EXPECT_TRUE(journal.publish(kName, "the record"));
    EXPECT_EQ(journal.read(kName).value(), "the record");
    EXPECT_TRUE(journal.names());
  }
}

TEST(ContentFreeJournal, TwoProcessesRacingOneRecordLeaveExactlyOne) {
  testing::TempDir dir;
  auto path = dir / "j";
  ASSERT_TRUE(ContentFreeJournal::open(path));
  for (int round = 0; round < 20; ++round) {
    const std::string name = std::string(63, 'c') + std::to_string(round % 10) + (round < 10 ? ".0.json" : ".1.json");
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t children[2];
    for (int i = 0; i < 2; ++i) {
      children[i] = ::fork();
      ASSERT_GE(children[i], 0);
      if (children[i] == 0) {
        char byte;
        ::close(go[1]);
        (void)::read(go[0], &byte, 1);
        auto journal = ContentFreeJournal::open(path);
        if (!journal) ::_exit(3);
        ::_exit(journal->publish(name, i == 0 ? "first" : "second") ? 0 : 1);
      }
    }
    ::close(go[0]);
    ::close(go[1]);  // both start together
    int succeeded = 0;
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_NE(WEXITSTATUS(status), 3);
      if (WEXITSTATUS(status) == 0) ++succeeded;
    }
    EXPECT_EQ(succeeded, 1);
    auto journal = ContentFreeJournal::open(path).value();
    auto stored = journal.read(name).value();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(*stored == "first" || *stored == "second");
  }
  auto journal = ContentFreeJournal::open(path).value();
  EXPECT_EQ(journal.names().value().size(), 20u);
  EXPECT_EQ(entries(path), 20u);
}

}  // namespace
}  // namespace kelto::platform
