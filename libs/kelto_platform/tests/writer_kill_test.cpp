// Writers killed part-way: a child process runs one real write, stops itself
// at a step of it, and is killed there with SIGKILL. What it leaves must be
// the old file or the new one, at most one temporary, and the next write
// must clear that temporary.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelto_platform/private_folder.hpp"
#include "kelto_test_support/child.hpp"
#include "kelto_test_support/stopping_child.hpp"
#include "kelto_test_support/temp_dir.hpp"

namespace kelto::platform {
namespace {

namespace fs = std::filesystem;
using kelto::testing::read_file;
using kelto::testing::TempDir;

using kelto::testing::StoppingChild;

// A writer child of the host, stopped at `step` (or ended).
class Writer : public StoppingChild {
 public:
  Writer(const std::string& writer, const std::string& step, const fs::path& folder, const std::string& name,
         const std::string& bytes)
      : StoppingChild(KELTO_WRITER_HOST, {writer, step, folder.string(), name, bytes}) {}
};

int write_to_end(const std::string& writer, const fs::path& folder, const std::string& name, const std::string& bytes) {
  return StoppingChild::run(KELTO_WRITER_HOST, {writer, "none", folder.string(), name, bytes});
}

std::vector<std::string> temporaries_of(const fs::path& folder, const std::string& name) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    auto entry_name = entry.path().filename().string();
    if (entry_name.starts_with("." + name + ".tmp-")) found.push_back(entry_name);
  }
  return found;
}

nlink_t links_of(const fs::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 ? st.st_nlink : 0;
}

struct Case {
  const char* writer;
  const char* step;
  bool new_in_place;  // the kill comes after the new file is in place
};

// Replacing a file (the old one exists) and publishing one (nothing there).
constexpr Case kFileCases[] = {
    {"atomic", "temporary_written", false}, {"atomic", "temporary_synced", false},
    {"atomic", "placed", true},             {"atomic", "folder_synced", true},
    {"publish", "temporary_written", false}, {"publish", "temporary_synced", false},
    {"publish", "placed", true},             {"publish", "folder_synced", true},
};

TEST(WriterKill, AKilledWriterLeavesTheOldFileOrTheNewAndTheNextWriteClearsItsTemporary) {
  const std::string old_bytes = R"({"stage":"old"})";
  const std::string new_bytes = R"({"stage":"new","padding":")" + std::string(4096, 'n') + "\"}";
  for (const auto& c : kFileCases) {
    SCOPED_TRACE(std::string(c.writer) + " killed at " + c.step);
    TempDir dir;
    const bool replacing = std::string_view(c.writer) == "atomic";
    const auto target = dir / "status.json";
    if (replacing) {
      ASSERT_EQ(write_to_end(c.writer, dir.path(), "status.json", old_bytes), 0);
    }

    Writer writer(c.writer, c.step, dir.path(), "status.json", new_bytes);
    ASSERT_TRUE(writer.stopped()) << "exit " << writer.exit_code();
    writer.kill();

    if (c.new_in_place) {
      EXPECT_EQ(read_file(target), new_bytes);
    } else if (replacing) {
      EXPECT_EQ(read_file(target), old_bytes);
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
    EXPECT_LE(temporaries_of(dir.path(), "status.json").size(), 1u);

    // The next write clears what the killed one left; a published file stays
    // as it is and has one link again.
    const int next = write_to_end(c.writer, dir.path(), "status.json", "next");
    if (replacing || !c.new_in_place) {
      EXPECT_EQ(next, 0);
      EXPECT_EQ(read_file(target), "next");
    } else {
      EXPECT_EQ(next, 1);
      EXPECT_EQ(read_file(target), new_bytes);
    }
    EXPECT_EQ(links_of(target), 1u);
    EXPECT_TRUE(temporaries_of(dir.path(), "status.json").empty());
  }
}

TEST(WriterKill, TheTemporaryOfAWriterStillAtWorkIsNotCleared) {
  for (const char* writer_kind : {"atomic", "publish"}) {
    SCOPED_TRACE(writer_kind);
    TempDir dir;
    Writer slow(writer_kind, "temporary_synced", dir.path(), "lease.json", "slow");
    ASSERT_TRUE(slow.stopped());
    // Another write of the same file meanwhile must not take the first one's
    // temporary from under it.
    ASSERT_EQ(write_to_end("atomic", dir.path(), "lease.json", "quick"), 0);
    EXPECT_EQ(temporaries_of(dir.path(), "lease.json").size(), 1u);
    const bool publishing = std::string_view(writer_kind) == "publish";
    EXPECT_EQ(slow.resume(), publishing ? 1 : 0);  // a publication never replaces
    EXPECT_EQ(read_file(dir / "lease.json"), publishing ? "quick" : "slow");
    EXPECT_TRUE(temporaries_of(dir.path(), "lease.json").empty());
  }
}

TEST(WriterKill, ALogKilledWhileRotatingKeepsEveryRecordWhole) {
  const std::string first(40, 'a');
  const std::string second(40, 'b');
  const std::string third(40, 'c');
  for (const char* step : {"log_rotating", "log_rotated"}) {
    SCOPED_TRACE(step);
    TempDir dir;
    ASSERT_EQ(write_to_end("log", dir.path(), "startup.log", first), 0);
    Writer writer("log", step, dir.path(), "startup.log", second);
    ASSERT_TRUE(writer.stopped()) << "exit " << writer.exit_code();
    writer.kill();
    // The first record is whole under one of the two names, the other name
    // is empty or missing.
    auto log = read_file(dir / "startup.log");
    auto previous = read_file(dir / "startup.log.previous");
    EXPECT_EQ(log + previous, first);

    ASSERT_EQ(write_to_end("log", dir.path(), "startup.log", third), 0);
    EXPECT_EQ(read_file(dir / "startup.log"), third);
    EXPECT_EQ(read_file(dir / "startup.log.previous"), first);
  }
}

}  // namespace
}  // namespace kelto::platform
