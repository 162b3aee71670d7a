// The desktop's crash-safe files and the wake-up store, each written by a
// child that stops itself at a step of the write and is killed there with
// SIGKILL: a reader then finds the old state or the new one, never a torn or
// empty file, at most one temporary, and the next write (or the store's next
// answer) works and clears what the killed writer left.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <string>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_test_support/child.hpp"
#include "kelto_test_support/stopping_child.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "runtime_store_schema.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;
using kelto::testing::read_file;
using kelto::testing::StoppingChild;
using kelto::testing::TempDir;

int write_to_end(const std::vector<std::string>& args) { return StoppingChild::run(KELTO_DESKTOP_WRITER_HOST, args); }

std::size_t temporaries_in(const fs::path& folder) {
  std::size_t found = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().find(".tmp") != std::string::npos) ++found;
  }
  return found;
}

nlink_t links_of(const fs::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 ? st.st_nlink : 0;
}

bool is_token(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// ------------------------------------------------------------ files

struct FileCase {
  const char* writer;  // "status", "token" or "lease"
  const char* step;
  bool new_in_place;
};

constexpr FileCase kFileCases[] = {
    {"status", "temporary_written", false}, {"status", "temporary_synced", false},
    {"status", "placed", true},             {"status", "folder_synced", true},
    {"token", "temporary_written", false},  {"token", "temporary_synced", false},
    {"token", "placed", true},              {"token", "folder_synced", true},
    {"lease", "temporary_written", false},  {"lease", "temporary_synced", false},
    {"lease", "placed", true},              {"lease", "folder_synced", true},
};

// The host's arguments for one write of the case's file, and the file.
struct FileWrite {
  std::vector<std::string> args;
  fs::path file;
};

FileWrite file_write(const std::string& writer, const std::string& step, const fs::path& folder,
                     const std::string& stage) {
  if (writer == "status") return {{writer, step, (folder / "status.json").string(), stage}, folder / "status.json"};
  if (writer == "token") return {{writer, step, (folder / "token").string()}, folder / "token"};
  return {{writer, step, folder.string()}, folder / "vault.json"};
}

std::string stage_of(const std::string& status) {
  auto parsed = json::parse(status);
  if (!parsed || !parsed->is_object() || parsed->find("stage") == nullptr) return "<torn>";
  return parsed->find("stage")->as_string();
}

TEST(DesktopWriterKill, StatusTokenAndLeaseFilesSurviveAKilledWriter) {
  for (const auto& c : kFileCases) {
    SCOPED_TRACE(std::string(c.writer) + " killed at " + c.step);
    TempDir dir;
    const auto folder = dir / "state";
    const std::string writer = c.writer;
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    if (writer == "status") {
      ASSERT_EQ(write_to_end(file_write(writer, "none", folder, "old").args), 0);
    }

    auto write = file_write(writer, c.step, folder, "new");
    StoppingChild child(KELTO_DESKTOP_WRITER_HOST, write.args);
    ASSERT_TRUE(child.stopped()) << "exit " << child.exit_code();
    child.kill();

    const auto content = read_file(write.file);
    if (writer == "status") {
      EXPECT_EQ(stage_of(content), c.new_in_place ? "new" : "old");
    } else if (!c.new_in_place) {
      EXPECT_FALSE(fs::exists(write.file));
    } else if (writer == "token") {
      EXPECT_TRUE(is_token(content));
    } else {
      EXPECT_TRUE(json::parse(content).has_value()) << content;
    }
    EXPECT_LE(temporaries_in(folder), 1u);

    // The next write works (a lease in place is never replaced; a token in
    // place is the one used) and clears the temporary.
    const int next = write_to_end(file_write(writer, "none", folder, "next").args);
    EXPECT_EQ(next, writer == "lease" && c.new_in_place ? 1 : 0);
    if (writer == "status") {
      EXPECT_EQ(stage_of(read_file(write.file)), "next");
    }
    if (writer == "token") {
      EXPECT_TRUE(is_token(read_file(write.file)));
      if (c.new_in_place) {
        EXPECT_EQ(read_file(write.file), content);
      }
    }
    EXPECT_EQ(links_of(write.file), 1u);
    EXPECT_EQ(temporaries_in(folder), 0u);
  }
}

// ------------------------------------------------------------ wake-up store

struct StoreCase {
  const char* writer;  // "claim" or "outcome"
  const char* step;
  bool committed;  // the kill comes after the commit reached the log
};

constexpr StoreCase kStoreCases[] = {
    {"claim", "sql_before_write", false},   {"claim", "sql_written", false},
    {"claim", "sql_before_sync", true},     {"claim", "sql_synced", true},
    {"outcome", "sql_before_write", false}, {"outcome", "sql_written", false},
    {"outcome", "sql_before_sync", true},   {"outcome", "sql_synced", true},
};

std::string run_status(const fs::path& database) {
  auto row = kelto::testing::select_row(database, "wake_up_runs", "wake_up_run_id", "wur-000000000000000000000001");
  if (!row) return "<missing>";
  return std::get<std::string>(row->at("status"));
}

std::string integrity(const fs::path& database) {
  SQLite::Database db(database.string(), SQLite::OPEN_READWRITE);
  return db.execAndGet("PRAGMA integrity_check").getString();
}

TEST(DesktopWriterKill, TheWakeUpStoreOpensAndAnswersAfterAWriterKilledInsideItsTransaction) {
  for (const auto& c : kStoreCases) {
    SCOPED_TRACE(std::string(c.writer) + " killed at " + c.step);
    TempDir dir;
    const auto database = dir / "wake_ups.sqlite3";
    kelto::testing::create_wake_up_database(database);
    kelto::testing::insert_row(database, "wake_ups", kelto::testing::default_wake_up(), {});
    kelto::testing::insert_row(database, "wake_up_runs", kelto::testing::default_wake_up_run(), {});
    const std::string writer = c.writer;
    const std::string before = writer == "claim" ? "queued" : "running";
    const std::string after = writer == "claim" ? "running" : "succeeded";
    if (writer == "outcome") {
      ASSERT_EQ(write_to_end({"claim", "none", dir.path().string(), database.string()}), 0);
    }
    ASSERT_EQ(run_status(database), before);

    StoppingChild child(KELTO_DESKTOP_WRITER_HOST, {writer, c.step, dir.path().string(), database.string()});
    ASSERT_TRUE(child.stopped()) << "exit " << child.exit_code();
    child.kill();

    EXPECT_EQ(integrity(database), "ok");
    EXPECT_EQ(run_status(database), c.committed ? after : before);
    // The store answers the same request again: done now, or refused as
    // already done; either way the run ends in the new state.
    const int again = write_to_end({writer, "none", dir.path().string(), database.string()});
    EXPECT_TRUE(again == 0 || (again == 1 && c.committed)) << again;
    EXPECT_EQ(run_status(database), after);
    EXPECT_EQ(integrity(database), "ok");
  }
}

}  // namespace
}  // namespace kelto
