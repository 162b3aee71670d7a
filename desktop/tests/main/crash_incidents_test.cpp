// Crash incident records on real files: their form, the eight slots, the
// seven-day retention and the panic hook they chain into.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "kelto_platform/panic.hpp"
#include "kelto_test_support/child.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "main/startup/crash_incidents.hpp"

namespace kelto {
namespace {

constexpr std::string_view kSession = "00112233445566778899aabbccddeeff";

timespec at(long seconds, long nanos = 0) { return timespec{seconds, nanos}; }

void set_mtime(const std::filesystem::path& p, timespec when) {
  timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::filesystem::path slot(const testing::TempDir& dir, int n) {
  return dir / "crash-incidents" / ("incident-" + std::to_string(n) + ".json");
}

TEST(CrashIncidents, ARecordCarriesSixSortedKeysAndNoContent) {
  testing::TempDir dir;
  ASSERT_TRUE(crash_incidents::record_at(dir.path(), kSession, "native_panic", at(1700000000)));
  auto text = testing::read_file(slot(dir, 0));
  const std::string head = R"({"category":"native_panic","created_at":1700000000,"incident_id":")";
  const std::string tail = R"(","owner":null,"session_id":"00112233445566778899aabbccddeeff","version":1})";
  ASSERT_EQ(text.size(), head.size() + 32 + tail.size()) << text;
  EXPECT_TRUE(text.starts_with(head) && text.ends_with(tail)) << text;
  EXPECT_EQ(text.substr(head.size(), 32).find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "crash-incidents").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(slot(dir, 0).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Every incident gets its own identifier.
  ASSERT_TRUE(crash_incidents::record_at(dir.path(), kSession, "native_panic", at(1700000001)));
  EXPECT_NE(testing::read_file(slot(dir, 1)).substr(head.size(), 32), text.substr(head.size(), 32));
}

TEST(CrashIncidents, ANinthIncidentReplacesTheOldestOfEightRecentOnes) {
  testing::TempDir dir;
  long now = 1700000000;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(crash_incidents::record_at(dir.path(), kSession, "native_panic", at(now)));
  for (int i = 0; i < 8; ++i) set_mtime(slot(dir, i), at(now - 100 + (i == 5 ? -50 : i)));
  ASSERT_TRUE(crash_incidents::record_at(dir.path(), kSession, "native_panic", at(now)));
  std::ifstream in(slot(dir, 5));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\"created_at\":1700000000"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(slot(dir, 5).c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, now - 10);  // the new file
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir / "crash-incidents")) {
    files += e.path().filename().string().starts_with("incident-");
  }
  EXPECT_EQ(files, 8);
}

TEST(CrashIncidents, ExactlySevenDaysOldStaysAndAFutureTimeIsRecent) {
  testing::TempDir dir;
  long now = 1700000000;
  ASSERT_TRUE(crash_incidents::record_at(dir.path(), kSession, "native_panic", at(now)));
  ASSERT_TRUE(crash_incidents::record_at(dir.path(), kSession, "native_panic", at(now)));
  ASSERT_TRUE(crash_incidents::record_at(dir.path(), kSession, "native_panic", at(now)));
  set_mtime(slot(dir, 0), at(now + 3600));                            // in the future: recent
  set_mtime(slot(dir, 1), at(now - crash_incidents::kRetentionSeconds));  // exactly 7 days: stays
  set_mtime(slot(dir, 2), at(now - crash_incidents::kRetentionSeconds - 1));  // older: goes
  auto before1 = testing::read_file(slot(dir, 1));
  ASSERT_TRUE(crash_incidents::record_at(dir.path(), kSession, "native_panic", at(now, 0)));
  EXPECT_EQ(testing::read_file(slot(dir, 1)), before1);
  struct stat st {};
  ASSERT_EQ(::stat(slot(dir, 2).c_str(), &st), 0);
  EXPECT_NE(st.st_mtim.tv_sec, now - crash_incidents::kRetentionSeconds - 1);  // reused
  EXPECT_FALSE(std::filesystem::exists(slot(dir, 3)));
}

TEST(CrashIncidents, SlotsHeldByFoldersOrLinksAreNeverUsed) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "crash-incidents");
  ::chmod((dir / "crash-incidents").c_str(), 0700);
  auto outside = dir / "outside";
  std::ofstream(outside) << "keep";
  for (int i = 0; i < 8; ++i) {
    if (i % 2 == 0) {
      std::filesystem::create_directory(slot(dir, i));
    } else {
      std::filesystem::create_symlink(outside, slot(dir, i));
    }
  }
  EXPECT_EQ(crash_incidents::record_at(dir.path(), kSession, "native_panic", at(1700000000)),
            std::unexpected(Reason("crash_incident_would_block")));
  EXPECT_EQ(testing::read_file(outside), "keep");
}

TEST(CrashIncidents, AnotherWriterHoldingTheLockLosesThisIncident) {
  testing::TempDir dir;
  ASSERT_TRUE(crash_incidents::record_at(dir.path(), kSession, "native_panic", at(1700000000)));
  int fd = ::open((dir / "crash-incidents" / ".lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(crash_incidents::record_at(dir.path(), kSession, "native_panic", at(1700000000)),
            std::unexpected(Reason("crash_incident_busy")));
  ::close(fd);
  EXPECT_FALSE(crash_incidents::record_at(dir / "missing", kSession, "native_panic", at(1)));
}

TEST(CrashIncidents, TheRecorderRunsBeforeThePreviousHookForEveryPanic) {
  testing::TempDir dir;
  auto original = panic::take_hook();
  std::vector<std::string> seen;
  panic::set_hook([&](const panic::Info& info) { seen.emplace_back(info.message); });
  ASSERT_TRUE(crash_incidents::install(dir.path()));
  panic::report(panic::Info{"secret message that must not be stored", "worker"});
  panic::set_hook(original);
  EXPECT_EQ(seen, std::vector<std::string>{"secret message that must not be stored"});
  auto text = testing::read_file(slot(dir, 0));
  EXPECT_NE(text.find("\"category\":\"native_panic\""), std::string::npos);
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace kelto
