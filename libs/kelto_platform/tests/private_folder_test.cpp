// Owner-only folders and their files on a real file system.

#include "kelto_platform/private_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "kelto_core/files.hpp"
#include "kelto_test_support/child.hpp"
#include "kelto_test_support/temp_dir.hpp"

namespace kelto::platform {
namespace {

namespace fs = std::filesystem;
using kelto::testing::read_file;
using kelto::testing::TempDir;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::size_t entries(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}));
}

TEST(PrivateFolder, OpenOrCreateMakesMissingLevelsPrivateAndFixesAnOpenFolder) {
  TempDir dir;
  auto nested = dir / "a" / "b";
  auto made = PrivateFolder::open_or_create(nested);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->path(), nested);
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(nested), 0700u);
  // An existing folder of ours that others may write into is made private.
  ::chmod(nested.c_str(), 0777);
  ASSERT_TRUE(PrivateFolder::open_or_create(nested));
  EXPECT_EQ(mode_of(nested), 0700u);
}

TEST(PrivateFolder, LinksAndForeignFoldersAreRefused) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // The folder itself is never a link.
  EXPECT_EQ(PrivateFolder::open_or_create(dir / "link").error(), folder_code::kInvalid);
  // Below a linked ancestor: followed when allowed, refused otherwise.
  EXPECT_TRUE(PrivateFolder::open_or_create(dir / "link" / "x", Links::follow));
  EXPECT_EQ(PrivateFolder::create_missing(dir / "link" / "y", Links::refuse).error(), folder_code::kInvalid);
  EXPECT_FALSE(fs::exists(dir / "real" / "y"));
  EXPECT_EQ(PrivateFolder::open_child(dir / "link", "z").error(), folder_code::kInvalid);
  // A child that is a link is refused too.
  fs::create_directory_symlink(dir / "real", dir / "real" / "inner");
  EXPECT_EQ(PrivateFolder::open_child(dir / "real", "inner").error(), folder_code::kInvalid);
  std::ofstream(dir / "file") << "x";
  EXPECT_EQ(PrivateFolder::open_or_create(dir / "file").error(), folder_code::kInvalid);
  EXPECT_EQ(PrivateFolder::create_missing(dir / "file").error(), folder_code::kInvalid);
  EXPECT_EQ(PrivateFolder::open_child(dir / "file", "c").error(), folder_code::kInvalid);
}

TEST(PrivateFolder, AFolderOfAnotherUserIsRefused) {
  TempDir dir;
  fs::create_directories(dir / "theirs");
  if (::chown((dir / "theirs").c_str(), 65534, 65534) != 0 || ::geteuid() == 65534) {
    GTEST_SKIP() << "cannot give a folder to another user here";
  }
  EXPECT_EQ(PrivateFolder::open_or_create(dir / "theirs").error(), folder_code::kInvalid);
  EXPECT_EQ(PrivateFolder::open_child(dir.path(), "theirs").error(), folder_code::kInvalid);
  // Merely anchoring a folder leaves its owner and mode alone.
  EXPECT_TRUE(PrivateFolder::open_existing(dir / "theirs", Links::refuse));
}

TEST(PrivateFolder, NamesAndMissingParents) {
  TempDir dir;
  const std::string_view bad_names[] = {"", ".", "..", "a/b", "a\\b", std::string_view("a\0b", 3)};
  for (std::string_view bad : bad_names) {
    EXPECT_EQ(PrivateFolder::open_child(dir.path(), bad).error(), folder_code::kNameInvalid) << bad;
  }
  EXPECT_EQ(PrivateFolder::open_child(dir / "missing", "c").error(), folder_code::kNotFound);
  EXPECT_EQ(PrivateFolder::create_missing(dir / "bad\xff" / "c").error(), folder_code::kNameInvalid);
  // Creating leaves an existing folder as it is.
  fs::create_directories(dir / "shared");
  ::chmod((dir / "shared").c_str(), 0755);
  ASSERT_TRUE(PrivateFolder::create_missing(dir / "shared"));
  EXPECT_EQ(mode_of(dir / "shared"), 0755u);
  ASSERT_TRUE(PrivateFolder::create_missing(dir / "shared" / "new"));
  EXPECT_EQ(mode_of(dir / "shared" / "new"), 0700u);
}

TEST(PrivateFolder, LockFilesExcludeOtherProcessesUntilReleased) {
  TempDir dir;
  auto folder = PrivateFolder::open_or_create(dir / "locks").value();
  auto child_can_lock = [&] {
    pid_t pid = ::fork();
    if (pid == 0) _exit(folder.try_lock("owner.lock") ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  {
    auto held = folder.try_lock("owner.lock");
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(mode_of(dir / "locks" / "owner.lock"), 0600u);
    EXPECT_FALSE(child_can_lock());
    // Every acquisition opens its own descriptor: busy within one process too.
    EXPECT_EQ(folder.try_lock("owner.lock").error(), folder_code::kBusy);
  }
  EXPECT_TRUE(child_can_lock());
  fs::create_symlink(dir / "target", dir / "locks" / "linked.lock");
  EXPECT_EQ(folder.try_lock("linked.lock").error(), folder_code::kInvalid);
  EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST(PrivateFolder, AtomicWriteReplacesOwnerOnlyAndLeavesNoTemporary) {
  TempDir dir;
  auto target = dir / "status.json";
  ASSERT_TRUE(write_atomic(target, "old"));
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_atomic(target, "new contents"));
  EXPECT_EQ(read_file(target), "new contents");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries(dir.path()), 1u);
  EXPECT_EQ(write_atomic(dir / "missing" / "f", "x").error(), folder_code::kIoFailed);

  auto folder = PrivateFolder::open_existing(dir.path(), Links::refuse).value();
  // A rename that fails (a folder in the way) takes its temporary with it.
  fs::create_directories(dir / "busy" / "inside");
  EXPECT_EQ(folder.write_atomic("busy", "x").error(), folder_code::kIoFailed);
  EXPECT_EQ(entries(dir.path()), 2u);
  // The caller's temporary name, created exclusively.
  std::ofstream(dir / ".taken.tmp") << "someone else's";
  EXPECT_EQ(folder.write_atomic("status.json", "x", {.temporary_name = ".taken.tmp"}).error(),
            folder_code::kTemporaryUnavailable);
  EXPECT_EQ(read_file(dir / ".taken.tmp"), "someone else's");
  ASSERT_TRUE(folder.write_atomic("status.json", "given", {.mode = 0640, .temporary_name = ".mine.tmp"}));
  EXPECT_EQ(read_file(target), "given");
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_FALSE(fs::exists(dir / ".mine.tmp"));
}

TEST(PrivateFolder, PublishNeverReplacesAFile) {
  TempDir dir;
  auto folder = PrivateFolder::open_or_create(dir / "leases").value();
  ASSERT_TRUE(folder.publish("lease.json", "first", ".lease.1.tmp"));
  EXPECT_EQ(folder.publish("lease.json", "second", ".lease.2.tmp").error(), folder_code::kExists);
  EXPECT_EQ(read_file(dir / "leases" / "lease.json"), "first");
  EXPECT_EQ(mode_of(dir / "leases" / "lease.json"), 0600u);
  EXPECT_EQ(entries(dir / "leases"), 1u);
}

TEST(PrivateFolder, RotatingLogKeepsOnePreviousGenerationUnderTheCap) {
  TempDir dir;
  auto folder = PrivateFolder::open_existing(dir.path(), Links::refuse).value();
  const Rotation small{.max_bytes = 100, .chunk_bytes = 16};
  ASSERT_TRUE(folder.append_rotating("app.log", std::string(90, 'a'), small));
  for (const char* name : {"app.log", "app.log.previous", "app.log.lock"}) {
    EXPECT_EQ(mode_of(dir / name), 0600u) << name;
  }
  // Exactly at the cap stays; one byte more rotates first.
  ASSERT_TRUE(folder.append_rotating("app.log", std::string(10, 'b'), small));
  EXPECT_EQ(read_file(dir / "app.log").size(), 100u);
  ASSERT_TRUE(folder.append_rotating("app.log", "c", small));
  EXPECT_EQ(read_file(dir / "app.log.previous"), std::string(90, 'a') + std::string(10, 'b'));
  EXPECT_EQ(read_file(dir / "app.log"), "c");
  // Chunk by chunk: the chunk that would pass the cap rotates again, and
  // the previous generation is replaced, never added to.
  ASSERT_TRUE(folder.append_rotating("app.log", std::string(100, 'd'), small));
  EXPECT_EQ(read_file(dir / "app.log.previous"), "c" + std::string(96, 'd'));
  EXPECT_EQ(read_file(dir / "app.log"), std::string(4, 'd'));
  EXPECT_EQ(entries(dir.path()), 3u);
  // A file that grew past the cap behind the writer's back keeps its tail.
  std::ofstream(dir / "app.log.previous") << "head" << std::string(100, 'z');
  ASSERT_TRUE(folder.append_rotating("app.log", {}, small));
  EXPECT_EQ(read_file(dir / "app.log.previous"), std::string(100, 'z'));
}

TEST(PrivateFolder, RotatingLogRefusesLinksABusyLockAndASwappedFolder) {
  TempDir dir;
  fs::create_directories(dir / "logs");
  auto folder = PrivateFolder::open_existing(dir / "logs", Links::refuse).value();
  fs::create_symlink(dir / "target", dir / "logs" / "linked.log");
  EXPECT_EQ(folder.append_rotating("linked.log", "x").error(), folder_code::kInvalid);
  EXPECT_FALSE(fs::exists(dir / "target"));

  ASSERT_TRUE(folder.append_rotating("busy.log", "first"));
  UniqueFd lock(::open((dir / "logs" / "busy.log.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(folder.append_rotating("busy.log", "lost").error(), folder_code::kBusy);
  lock.reset();
  EXPECT_EQ(read_file(dir / "logs" / "busy.log"), "first");

  // The path now names another folder: nothing more is written.
  fs::rename(dir / "logs", dir / "moved");
  fs::create_directories(dir / "logs");
  EXPECT_EQ(folder.append_rotating("busy.log", "late").error(), folder_code::kInvalid);
  EXPECT_EQ(read_file(dir / "moved" / "busy.log"), "first");
}

TEST(SignalSafe, PrivateChildAndLockReportTheirErrors) {
  TempDir dir;
  signal_safe::FolderError error{};
  UniqueFd folder(signal_safe::open_private_child(dir.path().c_str(), "incidents", error));
  ASSERT_TRUE(folder);
  EXPECT_EQ(error, signal_safe::FolderError::none);
  EXPECT_EQ(mode_of(dir / "incidents"), 0700u);
  UniqueFd held(signal_safe::lock_file_at(folder.get(), ".lock", error));
  ASSERT_TRUE(held);
  EXPECT_EQ(signal_safe::lock_file_at(folder.get(), ".lock", error), -1);
  EXPECT_EQ(error, signal_safe::FolderError::busy);
  EXPECT_EQ(signal_safe::open_private_child((dir / "none").c_str(), "x", error), -1);
  EXPECT_EQ(error, signal_safe::FolderError::not_found);
}

}  // namespace
}  // namespace kelto::platform
