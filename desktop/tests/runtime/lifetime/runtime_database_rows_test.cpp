#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "kelto_core/secret.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "runtime/lifetime/runtime_database.hpp"
#include "runtime_store_schema.hpp"

namespace kelto::runtime_database {
namespace {

struct Place {
  std::string destination;
  std::optional<std::string> goal_id;
  static constexpr auto columns =
      sql::columns(sql::col("destination", &Place::destination), sql::col("goal_id", &Place::goal_id));
};

struct Item {
  std::string id;
  Place where;
  std::optional<std::int64_t> version;
  std::uint16_t small = 0;
  static constexpr auto columns = sql::columns(sql::col("id", &Item::id), sql::part(&Item::where),
                                               sql::col("version", &Item::version), sql::col("small", &Item::small));
};

class RowReaderTest : public ::testing::Test {
 protected:
  RowReaderTest() {
    kelto::testing::create_empty_database(path_);
    connection_.emplace(std::move(Connection::open(path_, OpenOptions{}).value()));
    EXPECT_TRUE(connection_->execute(
        "CREATE TABLE items (id TEXT, destination, goal_id TEXT, version, small);"
        "INSERT INTO items VALUES ('a', 'thread', NULL, 7, 65535);"
        "INSERT INTO items VALUES ('b', 'task_chat', 'g', NULL, 65536);"
        "INSERT INTO items VALUES ('c', NULL, NULL, 1, 1);"
        "INSERT INTO items VALUES ('d', 'thread', 'g', 1.5, 1);"
        "INSERT INTO items VALUES ('e', 3, NULL, -1, 1);"));
  }

  Connection& db() { return *connection_; }

  kelto::testing::TempDir dir_;
  std::filesystem::path path_ = dir_ / "rows.sqlite3";
  std::optional<Connection> connection_;
};

TEST_F(RowReaderTest, ReadsADeclaredRowWithItsPartsInPlace) {
  auto a = select_one<Item>(db(), "FROM items WHERE id = ?1", "a");
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->id, "a");
  EXPECT_EQ((*a)->where.destination, "thread");
  EXPECT_FALSE((*a)->where.goal_id);
  EXPECT_EQ((*a)->version, 7);
  EXPECT_EQ((*a)->small, 65535);

  auto none = select_one<Item>(db(), "FROM items WHERE id = ?1", "zz");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(RowReaderTest, ColumnTypesNullsAndWidthsAreChecked) {
  // b: 65536 does not fit the 16-bit member; c: NULL in a text member;
  // d: a real number in an integer member; e: an integer in a text member.
  for (const char* id : {"b", "c", "d", "e"}) {
    EXPECT_FALSE(select_one<Item>(db(), "FROM items WHERE id = ?1", id)) << id;
  }
  auto null_version = select_value<std::optional<std::int64_t>>(db(), "SELECT version FROM items WHERE id = 'b'");
  ASSERT_TRUE(null_version && *null_version);  // a row, holding NULL
  EXPECT_FALSE(**null_version);
  EXPECT_FALSE(select_value<std::int64_t>(db(), "SELECT version FROM items WHERE id = 'b'"));
  EXPECT_FALSE(select_value<std::uint32_t>(db(), "SELECT version FROM items WHERE id = 'e'"));
  EXPECT_EQ(select_value<std::int8_t>(db(), "SELECT version FROM items WHERE id = 'e'").value(), -1);
  EXPECT_FALSE(select_value<std::int64_t>(db(), "SELECT 1, 2"));
}

TEST_F(RowReaderTest, ParametersAreExactlyTheNumberedPlaceholders) {
  const SecretString token("token-1");
  struct Case {
    const char* sql;
    bool runs;
  };
  const Case cases[] = {
      {"UPDATE items SET goal_id = ?2 WHERE id = ?1", true},
      {"UPDATE items SET goal_id = ?1 WHERE id = ?1", false},      // one placeholder, two values
      {"UPDATE items SET goal_id = ?3 WHERE id = ?1", false},      // ?2 unused
      {"UPDATE items SET goal_id = :goal WHERE id = ?1", false},   // a named one
      {"UPDATE items SET goal_id = ? WHERE id = ?1", false},       // an anonymous one
      {"UPDATE items SET goal_id = ?2 WHERE id = ?1 AND", false},  // not SQL
  };
  for (const auto& c : cases) {
    auto changed = run(db(), c.sql, "a", token);
    EXPECT_EQ(changed.has_value(), c.runs) << c.sql;
  }
  // The secret went in as text, and NULL goes in as nullopt.
  EXPECT_EQ(select_value<std::string>(db(), "SELECT goal_id FROM items WHERE id = ?1", "a").value(), "token-1");
  EXPECT_EQ(run(db(), "UPDATE items SET goal_id = ?1 WHERE goal_id IS NOT NULL", std::nullopt).value(), 3);
  EXPECT_EQ(select_value<std::int64_t>(db(), "SELECT count(*) FROM items WHERE goal_id IS NULL").value(), 5);
  // An empty view is empty text, not NULL.
  EXPECT_EQ(select_value<std::int64_t>(db(), "SELECT ?1 IS NOT NULL", std::string_view()).value(), 1);
}

}  // namespace
}  // namespace kelto::runtime_database
