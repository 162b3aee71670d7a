#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "kelto_test_support/temp_dir.hpp"
#include "runtime/lifetime/runtime_database.hpp"
#include "runtime_store_schema.hpp"

namespace kelto::runtime_database {
namespace {

namespace fs = std::filesystem;

TEST(DatabasePathText, LengthBytesAndAbsoluteness) {
  EXPECT_TRUE(valid_path_text("/a"));
  EXPECT_TRUE(valid_path_text("/" + std::string(4095, 'a')));
  EXPECT_TRUE(valid_path_text("/data/caf\xc3\xa9.sqlite3"));
  EXPECT_FALSE(valid_path_text(""));
  EXPECT_FALSE(valid_path_text("/" + std::string(4096, 'a')));
  EXPECT_FALSE(valid_path_text("relative/db.sqlite3"));
  EXPECT_FALSE(valid_path_text("/data/a\tb"));
  EXPECT_FALSE(valid_path_text("/data/a\x7f"));
}

class ConfineTest : public ::testing::Test {
 protected:
  ConfineTest() {
    fs::create_directories(root_ / "runs");
    fs::create_directories(outside_);
    testing::create_empty_database(root_ / "runs" / "db.sqlite3");
    testing::create_empty_database(outside_ / "other.sqlite3");
  }

  testing::TempDir dir_;
  fs::path root_ = dir_ / "data";
  fs::path outside_ = dir_ / "elsewhere";
};

TEST_F(ConfineTest, OnlyRegularFilesThatResolveInsideTheRootAreOpened) {
  fs::create_symlink(outside_ / "other.sqlite3", root_ / "runs" / "escape.sqlite3");
  fs::create_symlink(outside_, root_ / "linked-dir");
  fs::create_symlink(root_ / "runs" / "db.sqlite3", root_ / "alias.sqlite3");
  fs::create_symlink(root_ / "runs" / "gone.sqlite3", root_ / "dangling.sqlite3");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);

  struct Case {
    fs::path path;
    std::optional<PathRefusal> refusal;  // nothing: accepted
  };
  const Case cases[] = {
      {root_ / "runs" / "db.sqlite3", std::nullopt},
      {root_ / "runs" / ".." / "runs" / "db.sqlite3", std::nullopt},
      {root_ / "alias.sqlite3", std::nullopt},  // a link that stays inside
      {root_ / "runs" / "escape.sqlite3", PathRefusal::not_permitted},
      {root_ / "linked-dir" / "other.sqlite3", PathRefusal::not_permitted},
      {root_ / ".." / "elsewhere" / "other.sqlite3", PathRefusal::not_permitted},
      {outside_ / "other.sqlite3", PathRefusal::not_permitted},
      {root_, PathRefusal::not_permitted},
      {root_ / "runs", PathRefusal::not_permitted},
      {root_ / "fifo", PathRefusal::not_permitted},
      {root_ / "dangling.sqlite3", PathRefusal::not_permitted},
      {root_ / "runs" / "missing.sqlite3", PathRefusal::missing},
      {outside_ / "missing.sqlite3", PathRefusal::not_permitted},
  };
  for (const auto& c : cases) {
    auto result = confine(root_, c.path.string());
    if (!c.refusal) {
      ASSERT_TRUE(result) << c.path;
      EXPECT_EQ(*result, fs::canonical(root_ / "runs" / "db.sqlite3")) << c.path;
    } else {
      ASSERT_FALSE(result) << c.path;
      EXPECT_EQ(result.error(), *c.refusal) << c.path;
    }
  }
}

TEST_F(ConfineTest, TheRootMayItselfBeALinkButMustBeAnAbsoluteDirectory) {
  fs::create_symlink(root_, dir_ / "root-link");
  EXPECT_TRUE(confine(dir_ / "root-link", (root_ / "runs" / "db.sqlite3").string()));
  EXPECT_TRUE(confine(root_, (dir_ / "root-link" / "runs" / "db.sqlite3").string()));
  EXPECT_FALSE(confine("data", (root_ / "runs" / "db.sqlite3").string()));
  EXPECT_FALSE(confine(root_ / "runs" / "db.sqlite3", (root_ / "runs" / "db.sqlite3").string()));
  EXPECT_FALSE(confine(dir_ / "no-root", (root_ / "runs" / "db.sqlite3").string()));
}

TEST_F(ConfineTest, OpenNeverCreatesAFileAndRefusesNonDatabases) {
  EXPECT_FALSE(Connection::open(root_ / "runs" / "new.sqlite3", OpenOptions{}));
  EXPECT_FALSE(fs::exists(root_ / "runs" / "new.sqlite3"));
  std::ofstream(root_ / "runs" / "text.sqlite3") << "this is not a database, not even close to one";
  auto text =
      Connection::open(root_ / "runs" / "text.sqlite3", OpenOptions{.durable_journal = true});
  EXPECT_FALSE(text);
  auto opened =
      Connection::open(root_ / "runs" / "db.sqlite3", OpenOptions{.durable_journal = true});
  ASSERT_TRUE(opened);
}

}  // namespace
}  // namespace kelto::runtime_database
