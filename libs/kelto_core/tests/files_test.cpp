#include "kelto_core/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "kelto_test_support/temp_dir.hpp"

namespace kelto::files {
namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(WriteAtomic, ReplacesTheTargetOwnerOnlyAndLeavesNoTemporary) {
  testing::TempDir dir;
  auto target = dir / "status.json";
  ASSERT_TRUE(write_atomic(target, "old"));
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_atomic(target, "new contents"));
  EXPECT_EQ(read_bounded(target, 100).value(), "new contents");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(WriteAtomic, FailsCleanlyWhenTheDirectoryIsMissing) {
  testing::TempDir dir;
  auto result = write_atomic(dir / "missing" / "f", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "file_write_failed");
}

TEST(EnsurePrivateDirectory, CreatesMissingLevels0700) {
  testing::TempDir dir;
  auto nested = dir / "a" / "b";
  ASSERT_TRUE(ensure_private_directory(nested));
  EXPECT_EQ(mode_of(nested), 0700u);
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_TRUE(ensure_private_directory(nested));  // existing is fine
  std::ofstream(dir / "file") << "x";
  EXPECT_EQ(ensure_private_directory(dir / "file").error(), "file_directory_unavailable");
}

TEST(ReadBounded, RefusesWhatIsTooLargeOrNotARegularFile) {
  testing::TempDir dir;
  std::ofstream(dir / "f") << "12345";
  EXPECT_EQ(read_bounded(dir / "f", 5).value(), "12345");
  EXPECT_EQ(read_bounded(dir / "f", 4).error(), "file_too_large");
  EXPECT_EQ(read_bounded(dir / "none", 4).error(), "file_not_found");
  EXPECT_EQ(read_bounded(dir.path(), 4).error(), "file_not_regular");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_bounded(dir / "fifo", 4).error(), "file_not_regular");
}

TEST(LockFile, ExcludesOtherProcessesUntilReleased) {
  testing::TempDir dir;
  auto path = dir / "owner.lock";
  auto child_can_lock = [&] {
    pid_t pid = ::fork();
    if (pid == 0) _exit(LockFile::try_acquire(path) ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  {
    auto held = LockFile::try_acquire(path);
    ASSERT_TRUE(held);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_FALSE(child_can_lock());
    auto busy = LockFile::acquire(path, std::chrono::milliseconds(30));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "file_lock_busy");
  }
  EXPECT_TRUE(child_can_lock());
}

}  // namespace
}  // namespace kelto::files
