// Process control on real process trees: sessions started with setsid,
// zombies left unreaped, processes killed by the memory watch.

#include "kelto_platform/process_control.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kelto_test_support/temp_dir.hpp"

namespace kelto::platform {
namespace {
namespace fs = std::filesystem;

// A shell leading a session of its own, its output on a pipe; killed with
// its whole session when the test ends.
class Session {
 public:
  explicit Session(const std::string& script) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", script};
    options.environment = Environment::from_entries({"PATH=/usr/bin:/bin"});
    options.new_session = true;
    options.stdout_mode = Stdio::pipe;
    options.stderr_mode = Stdio::null;
    auto child = spawn(options);
    EXPECT_TRUE(child);
    if (child) {
      pid_ = child->pid;
      out_ = std::move(child->stdout_pipe);
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  // The next line the session prints.
  std::string line() {
    std::string text;
    char c = 0;
    while (::read(out_.get(), &c, 1) == 1 && c != '\n') text.push_back(c);
    return text;
  }

  // Reaps the leader and ends what it left in its group.
  void reap() {
    ::waitpid(pid_, nullptr, 0);
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd out_;
};

bool alive(pid_t pid) {
  auto stat = read_process_stat(pid);
  return stat && !stat->zombie();
}

bool wait_until_gone(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    if (!alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST(ProcessControl, ListsEveryProcessOnceInOrder) {
  auto ids = process_ids();
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_TRUE(std::ranges::is_sorted(*ids));
  EXPECT_EQ(std::ranges::adjacent_find(*ids), ids->end());
  EXPECT_GE(ids->front(), 2);
  EXPECT_NE(std::ranges::find(*ids, ::getpid()), ids->end());
}

TEST(ProcessControl, CapturesOnlyAnotherLiveSessionLeader) {
  for (pid_t pid : {0, 1, ::getpid()}) {
    auto captured = capture_session_leader(pid);
    ASSERT_FALSE(captured) << pid;
    EXPECT_EQ(captured.error(), "process_anchor_invalid") << pid;
  }
  Session session("echo $$; sleep 30 & echo $!; wait");
  ASSERT_EQ(session.line(), std::to_string(session.pid()));
  const pid_t member = std::stoi(session.line());
  EXPECT_EQ(capture_session_leader(member).error(), "process_anchor_invalid");
  auto leader = capture_session_leader(session.pid());
  ASSERT_TRUE(leader) << leader.error();
  EXPECT_TRUE(verify_process_anchor(*leader));
}

TEST(ProcessControl, AStaleAnchorIsNeverActedOn) {
  Session session("echo ready; sleep 30 & wait");
  ASSERT_EQ(session.line(), "ready");
  auto leader = capture_session_leader(session.pid());
  ASSERT_TRUE(leader);
  ProcessAnchor stale = *leader;
  stale.start.microseconds += 1;
  EXPECT_EQ(verify_process_anchor(stale).error(), "process_anchor_invalid");
  EXPECT_EQ(signal_anchored(stale, SIGKILL).error(), "process_anchor_invalid");
  EXPECT_TRUE(alive(session.pid()));
  EXPECT_TRUE(signal_anchored(*leader, SIGKILL));
  EXPECT_TRUE(wait_until_gone(session.pid()));
  // A process that has gone counts as signalled.
  session.reap();
  EXPECT_TRUE(signal_anchored(*leader, SIGTERM));
}

TEST(ProcessControl, AnExitedLeaderStillVerifiesAndStaysUnreaped) {
  Session session("exec sleep 0.2");
  auto leader = anchor_of(session.pid());
  ASSERT_TRUE(leader);
  for (int i = 0; i < 1000 && alive(session.pid()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_FALSE(alive(session.pid()));
  EXPECT_TRUE(verify_process_anchor(*leader));
  EXPECT_TRUE(exited_unreaped_child(session.pid()));
  EXPECT_TRUE(verify_process_anchor(*leader));
  session.reap();
  EXPECT_FALSE(verify_process_anchor(*leader));
}

TEST(ProcessControl, LiveChildrenAreThoseNotRecordedAsIdle) {
  // The session's only other process is recorded as idle: nothing runs.
  Session idle("sleep 30 & echo $!; wait");
  const pid_t helper = std::stoi(idle.line());
  auto leader = capture_session_leader(idle.pid());
  ASSERT_TRUE(leader);
  auto helper_anchor = anchor_of(helper);
  ASSERT_TRUE(helper_anchor);
  const ProcessAnchor idle_helpers[] = {*helper_anchor};
  EXPECT_EQ(has_live_children(*leader, idle_helpers).value(), false);
  EXPECT_EQ(has_live_children(*leader, {}).value(), true);

  // A member that exited and was never reaped is no live child.
  Session zombie("true & echo started; exec sleep 30");
  ASSERT_EQ(zombie.line(), "started");
  auto zombie_leader = capture_session_leader(zombie.pid());
  ASSERT_TRUE(zombie_leader);
  Result<bool> answer = true;
  for (int i = 0; i < 500; ++i) {
    answer = has_live_children(*zombie_leader, {});
    if (answer && !*answer) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_FALSE(*answer);
}

TEST(ProcessControl, ReadsAProcessExecutableSizeAndOwner) {
  EXPECT_EQ(executable_path(::getpid()).value(), fs::read_symlink("/proc/self/exe"));
  EXPECT_GT(resident_bytes(::getpid()).value(), 0U);
  EXPECT_EQ(process_uid(::getpid()).value(), ::geteuid());
  EXPECT_FALSE(resident_bytes(0));
}

TEST(ProcessControl, AShellExecutableMustBeAPrivateExecutableFile) {
  testing::TempDir dir;
  auto make = [&](const char* name, const std::string& text, mode_t mode) {
    const fs::path path = dir / name;
    std::ofstream(path) << text;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  };
  EXPECT_TRUE(network_host_file(make("good", "#!/bin/sh\n", 0755)));
  const fs::path refused[] = {
      make("empty", "", 0755),
      make("plain", "#!/bin/sh\n", 0644),
      make("group-writable", "#!/bin/sh\n", 0775),
      make("world-writable", "#!/bin/sh\n", 0757),
  };
  for (const auto& path : refused) EXPECT_FALSE(network_host_file(path)) << path;
  fs::create_symlink(dir / "good", dir / "link");
  EXPECT_FALSE(network_host_file(dir / "link"));

  // A replaced executable has another identity.
  auto before = network_host_file(dir / "good").value();
  make("good.new", "#!/bin/sh\n", 0755);
  fs::rename(dir / "good.new", dir / "good");
  EXPECT_NE(network_host_file(dir / "good").value(), before);
}

TEST(ProcessControl, SystemShellIsTheTargetOfTheRootOwnedLink) {
  struct stat info {};
  if (::lstat("/bin/sh", &info) != 0 || !S_ISLNK(info.st_mode) || info.st_uid != 0) {
    GTEST_SKIP() << "/bin/sh is no root-owned link here";
  }
  auto target = system_shell_target();
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(*target, fs::canonical("/bin/sh"));
  EXPECT_NE(*target, fs::path("/bin/sh"));

  // A link in a folder others may write to is refused, as is a file that is
  // no link at all.
  testing::TempDir dir;
  fs::create_symlink(*target, dir / "sh");
  EXPECT_FALSE(system_shell_target("/tmp/../" + (dir / "sh").string(), ::geteuid()));
  EXPECT_FALSE(system_shell_target(*target, 0));
}

TEST(ProcessControl, MemoryWatchKillsTheLargestMemberOnly) {
  testing::TempDir dir;
  // About 24 MB held by a member shell while it waits on a small child.
  const fs::path big = dir / "big.sh";
  std::ofstream(big) << "x=$(head -c 24000000 /dev/zero | tr '\\000' a)\necho big $$\nsleep 30\n";
  Session session("sh " + big.string() + " & sleep 30 & echo small $!; wait");
  pid_t small = 0;
  pid_t large = 0;
  for (int i = 0; i < 2; ++i) {
    const std::string line = session.line();
    (line.starts_with("big ") ? large : small) = std::stoi(line.substr(line.find(' ') + 1));
  }
  ASSERT_GT(small, 0);
  ASSERT_GT(large, 0);
  auto leader = capture_session_leader(session.pid());
  ASSERT_TRUE(leader);
  MemoryWatchAnchor watch(*leader);

  EXPECT_EQ(watch.enforce(std::numeric_limits<std::uint64_t>::max()).value(), false);
  EXPECT_TRUE(alive(large));
  EXPECT_EQ(watch.enforce(1).value(), true);
  EXPECT_TRUE(wait_until_gone(large));
  EXPECT_TRUE(alive(small));
  EXPECT_TRUE(alive(session.pid()));
}

}  // namespace
}  // namespace kelto::platform
