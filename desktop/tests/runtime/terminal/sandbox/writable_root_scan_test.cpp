#include "runtime/terminal/sandbox/writable_root_scan.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "kelto_test_support/temp_dir.hpp"

namespace kelto::writable_root_scan {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

void make_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  ASSERT_LT(text.size(), sizeof(address.sun_path));
  std::copy(text.begin(), text.end(), address.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

std::vector<std::pair<fs::path, HazardKind>> kinds(const ScanOutcome& outcome) {
  std::vector<std::pair<fs::path, HazardKind>> out;
  for (const auto& hazard : outcome.hazards) out.emplace_back(hazard.path, hazard.kind);
  return out;
}

std::vector<std::string> codes(const ScanOutcome& outcome) {
  std::vector<std::string> out;
  for (const auto& finding : outcome.findings()) out.push_back(finding.code);
  return out;
}

TEST(WritableRootScan, FindsLinksOutPipesAndSocketsButNotLinksKeptInside) {
  testing::TempDir dir;
  const fs::path ws = dir / "ws";
  touch(dir / "outside.txt");
  fs::create_directories(ws / "deep");
  fs::create_hard_link(dir / "outside.txt", ws / "deep" / "linked-out");
  touch(ws / "a.txt");
  fs::create_hard_link(ws / "a.txt", ws / "deep" / "a-again");
  ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);
  make_socket(ws / "sock");
  fs::create_symlink("/etc/passwd", ws / "link-to-etc");
  touch(ws / "plain");

  const auto outcome = scan_with_mount_points(ws, {});
  EXPECT_TRUE(outcome.complete);
  EXPECT_EQ(kinds(outcome), (std::vector<std::pair<fs::path, HazardKind>>{
                                {ws / "deep" / "linked-out", HazardKind::shared_file},
                                {ws / "pipe", HazardKind::named_pipe},
                                {ws / "sock", HazardKind::socket}}));
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "outside.txt").c_str(), &st), 0);
  EXPECT_EQ(outcome.hazards[0].inode, st.st_ino);
  EXPECT_EQ(codes(outcome), std::vector<std::string>{"terminal_project_links_restricted"});
  const std::string linked = (ws / "deep" / "linked-out").string();
  const std::string pipe = (ws / "pipe").string();
  const std::string sock = (ws / "sock").string();
  EXPECT_EQ(hazard_rules(outcome),
            "(deny file-write* (literal \"" + linked + "\")) (deny file-write* (literal \"" + pipe +
                "\")) (deny network-outbound (literal \"" + pipe + "\")) (deny file-write* (literal \"" + sock +
                "\")) (deny network-outbound (literal \"" + sock + "\")) ");
}

TEST(WritableRootScan, KnownMountPointsAndOddRootsAndDevices) {
  testing::TempDir dir;
  const fs::path ws = dir / "ws";
  fs::create_directories(ws / "mounted" / "inner");
  touch(ws / "mounted" / "inner" / "never-seen.sock");
  touch(ws / "file-mount");
  const auto known = scan_with_mount_points(ws, {ws / "mounted", ws / "file-mount"});
  EXPECT_EQ(kinds(known), (std::vector<std::pair<fs::path, HazardKind>>{{ws / "file-mount", HazardKind::mount_point},
                                                                        {ws / "mounted", HazardKind::mount_point}}));
  EXPECT_EQ(hazard_rules(known), "(deny file-write* (subpath \"" + (ws / "file-mount").string() +
                                     "\")) (deny file-write* (subpath \"" + (ws / "mounted").string() + "\")) ");

  const auto missing = scan_with_mount_points(dir / "missing", {});
  EXPECT_FALSE(missing.complete);
  EXPECT_TRUE(missing.hazards.empty());
  EXPECT_EQ(codes(missing), std::vector<std::string>{"terminal_project_scan_incomplete"});

  const auto file = scan_with_mount_points(ws / "file-mount", {});
  EXPECT_TRUE(file.complete);
  EXPECT_TRUE(file.findings().empty());

  // /dev holds character devices of its own.
  const auto devices = scan_with_mount_points("/dev", {});
  EXPECT_TRUE(std::any_of(devices.hazards.begin(), devices.hazards.end(), [](const Hazard& h) {
    return h.path == "/dev/null" && h.kind == HazardKind::device;
  }));
}

TEST(WritableRootScan, APartialWalkDropsSharedFilesAndReportsIncomplete) {
  testing::TempDir dir;
  const fs::path ws = dir / "ws";
  fs::create_directories(ws);
  ASSERT_EQ(::mkfifo((ws / "0-pipe").c_str(), 0600), 0);
  touch(dir / "outside");
  fs::create_hard_link(dir / "outside", ws / "0-link");
  // 32,769 listed items in all: one more than the walk may list.
  for (int i = 0; i < 32'766; ++i) {
    const int fd = ::open((ws / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto full = scan_with_mount_points(ws, {});
  ASSERT_TRUE(full.complete);
  EXPECT_EQ(full.hazards.size(), 2u);

  touch(ws / "one-more");
  const auto outcome = scan_with_mount_points(ws, {});
  EXPECT_FALSE(outcome.complete);
  // The listing order decides what was seen before the limit; a pipe that
  // was seen keeps its rule, a link never does.
  for (const auto& hazard : outcome.effective_hazards()) EXPECT_NE(hazard.kind, HazardKind::shared_file);
  EXPECT_EQ(codes(outcome).back(), "terminal_project_scan_incomplete");
}

TEST(WritableRootScan, MoreThanSixtyFourHazardsWriteNoRules) {
  testing::TempDir dir;
  const fs::path ws = dir / "ws";
  fs::create_directories(ws);
  for (int i = 0; i < 65; ++i) make_socket(ws / ("s" + std::to_string(i)));
  const auto outcome = scan_with_mount_points(ws, {});
  EXPECT_EQ(outcome.hazards.size(), 65u);
  EXPECT_EQ(hazard_rules(outcome), "");
  EXPECT_EQ(codes(outcome), std::vector<std::string>{"terminal_project_links_unprotected"});
  fs::remove(ws / "s64");
  EXPECT_NE(hazard_rules(scan_with_mount_points(ws, {})), "");
}

// A file system mounted inside the workspace, made in a user and mount
// namespace of the test's own (a child process, so the test's namespaces
// stay as they were).
TEST(WritableRootScan, AMountedFileSystemIsAMountPointAndNotEntered) {
  testing::TempDir dir;
  const fs::path ws = dir / "ws";
  fs::create_directories(ws / "mnt");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount("tmpfs", (ws / "mnt").c_str(), "tmpfs", 0, "size=64k") != 0) ::_exit(77);
    if (::mkfifo((ws / "mnt" / "pipe-inside").c_str(), 0600) != 0) ::_exit(3);
    const auto outcome = scan_with_mount_points(ws, {});
    const bool as_expected = outcome.complete && outcome.hazards.size() == 1 &&
                             outcome.hazards[0].path == ws / "mnt" &&
                             outcome.hazards[0].kind == HazardKind::mount_point;
    ::_exit(as_expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "user namespaces are not available here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PatternEntries, FindsEnvironmentFilesAndHookFoldersOfAnyRepository) {
  testing::TempDir dir;
  const fs::path ws = dir / "ws";
  fs::create_directories(ws / ".git" / "hooks");
  fs::create_directories(ws / ".git" / "worktrees" / "w1" / "hooks");
  fs::create_directories(ws / "sub" / ".git" / "modules" / "m" / "modules" / "n" / "hooks");
  fs::create_directories(ws / "hooks");
  fs::create_directories(ws / ".git" / "worktrees" / "hooks");
  touch(ws / ".env");
  touch(ws / "a" / ".env.production");
  touch(ws / "a" / ".environment");
  touch(ws / "a" / "x.env");
  fs::create_symlink(ws / ".env", ws / "a" / ".env.link");
  const auto found = find_pattern_entries({ws, ws / "a"});
  EXPECT_TRUE(found.complete);
  EXPECT_EQ(found.environment_files, (std::vector<fs::path>{ws / ".env", ws / "a" / ".env.production"}));
  EXPECT_EQ(found.git_hook_folders,
            (std::vector<fs::path>{ws / ".git" / "hooks", ws / ".git" / "worktrees" / "w1" / "hooks",
                                   ws / "sub" / ".git" / "modules" / "m" / "modules" / "n" / "hooks"}));
  const auto partial = find_pattern_entries({ws}, {.max_entries = 3, .time_limit = kScanTimeLimit});
  EXPECT_FALSE(partial.complete);
}

TEST(LaunchScans, ANewerOutcomeReplacesTheOlderAndIsTakenOnce) {
  const fs::path key = "/scan-key/a";
  auto older = std::make_shared<const ScanOutcome>(ScanOutcome{.hazards = {}, .complete = false});
  auto newer = std::make_shared<const ScanOutcome>(ScanOutcome{.hazards = {}, .complete = true});
  record_launch_scan(key, older);
  record_launch_scan("/scan-key/a/", newer);  // a trailing separator is another key
  record_launch_scan(key, newer);
  EXPECT_EQ(take_launch_scan(key), newer);
  EXPECT_EQ(take_launch_scan(key), nullptr);
  EXPECT_EQ(take_launch_scan("/scan-key/a/"), newer);

  for (int i = 0; i < 65; ++i) record_launch_scan("/scan-key/" + std::to_string(i), newer);
  EXPECT_EQ(take_launch_scan("/scan-key/0"), nullptr);
  EXPECT_EQ(take_launch_scan("/scan-key/1"), newer);
  EXPECT_EQ(take_launch_scan("/scan-key/64"), newer);
}

}  // namespace
}  // namespace kelto::writable_root_scan
