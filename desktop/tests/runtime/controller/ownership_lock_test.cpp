#include "runtime/controller/ownership_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "kelto_test_support/temp_dir.hpp"

namespace kelto::runtime::controller {
namespace {

// Runs `body` in a forked child that reports on a pipe and then waits to be
// killed, so the lock it took stays held by another process.
struct ForkedHolder {
  pid_t pid = -1;
  char verdict = '?';
  ~ForkedHolder() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

ForkedHolder hold_in_child(const std::filesystem::path& path) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  ForkedHolder holder;
  holder.pid = ::fork();
  if (holder.pid == 0) {
    ::close(fds[0]);
    auto lock = RuntimeOwnershipLock::acquire_at(path, "runtime_session_already_owned");
    char verdict = lock ? 'y' : 'n';
    (void)::write(fds[1], &verdict, 1);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  (void)::read(fds[0], &holder.verdict, 1);
  ::close(fds[0]);
  return holder;
}

TEST(OwnershipLock, ContentionAcrossProcessesAndRelease) {
  testing::TempDir dir;
  auto path = dir / "state" / "runtime-ownership" / "packaged.lock";
  {
    auto holder = hold_in_child(path);
    ASSERT_EQ(holder.verdict, 'y');
    EXPECT_EQ(RuntimeOwnershipLock::acquire_at(path, "runtime_session_already_owned").error(),
              "runtime_session_already_owned");
  }  // the holder is killed: its lock goes with it
  auto lock = RuntimeOwnershipLock::acquire_at(path, "runtime_session_already_owned");
  ASSERT_TRUE(lock);
  struct stat st {};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(OwnershipLock, SecondAcquisitionInOneProcessIsBusyUntilReleased) {
  testing::TempDir dir;
  auto path = dir / "x.lock";
  {
    std::ofstream(path) << "content";
  }
  auto first = RuntimeOwnershipLock::acquire_at(path, "busy_one");
  ASSERT_TRUE(first);
  EXPECT_EQ(RuntimeOwnershipLock::acquire_at(path, "busy_two").error(), "busy_two");
  first->release();
  ASSERT_TRUE(RuntimeOwnershipLock::acquire_at(path, "busy_one"));
  std::ifstream in(path);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "content");  // opened without truncation
}

TEST(OwnershipLock, RefusesADirectoryOthersCanReplaceOrALinkedLockFile) {
  testing::TempDir dir;
  // A lock directory that is a link to somewhere else is not ours to trust.
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "runtime-ownership");
  EXPECT_EQ(RuntimeOwnershipLock::acquire_at(dir / "runtime-ownership" / "a.lock", "busy").error(),
            "runtime_ownership_lock_unavailable");
  // A lock file that is a link is refused too.
  std::filesystem::create_directories(dir / "own");
  std::filesystem::create_symlink(dir / "target", dir / "own" / "b.lock");
  EXPECT_EQ(RuntimeOwnershipLock::acquire_at(dir / "own" / "b.lock", "busy").error(),
            "runtime_ownership_lock_unavailable");
  // An existing directory of ours that others may write into is made private.
  std::filesystem::create_directories(dir / "open");
  ::chmod((dir / "open").c_str(), 0777);
  ASSERT_TRUE(RuntimeOwnershipLock::acquire_at(dir / "open" / "c.lock", "busy"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(OwnershipLock, DefaultPathsAndTheSourceInstanceLock) {
  testing::TempDir dir;
  auto env = Environment::from_entries({"KELTO_APP_STATE_DIR=" + (dir / "new").string(),
                                        "HOME=" + (dir / "home").string()});
  EXPECT_EQ(default_runtime_lock_path(env, true), dir / "new" / "runtime-ownership" / "packaged.lock");
  EXPECT_EQ(default_runtime_lock_path(env, false), dir / "new" / "runtime-ownership" / "source.lock");
  EXPECT_EQ(source_desktop_app_state_root(env).value(),
            dir / "home" / ".local" / "share" / "kelto-dev");

  auto first = SourceDesktopInstanceLock::acquire(env);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(std::filesystem::exists(dir / "new" / "runtime-ownership" / "source-desktop-instance.lock"));
  EXPECT_EQ(SourceDesktopInstanceLock::acquire(env).error(), "source_desktop_instance_already_running");

  auto without_home = Environment::from_entries({"KELTO_APP_STATE_DIR=" + (dir / "new").string()});
  EXPECT_EQ(SourceDesktopInstanceLock::acquire(without_home).error(),
            "source_desktop_instance_lock_unavailable");
}

}  // namespace
}  // namespace kelto::runtime::controller
