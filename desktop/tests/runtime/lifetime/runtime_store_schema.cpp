#include "runtime_store_schema.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <stdexcept>

namespace kelto::testing {
namespace {

void bind_cell(SQLite::Statement& statement, int index, const Cell& cell) {
  if (std::holds_alternative<std::nullptr_t>(cell)) {
    statement.bind(index);
  } else if (const auto* i = std::get_if<std::int64_t>(&cell)) {
    statement.bind(index, static_cast<int64_t>(*i));
  } else {
    statement.bind(index, std::get<std::string>(cell));
  }
}

}  // namespace

void create_empty_database(const std::filesystem::path& path) {
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("PRAGMA user_version = 1");
}

void create_wake_up_database(const std::filesystem::path& path) {
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("PRAGMA journal_mode = WAL");
  db.exec(R"sql(
    CREATE TABLE wake_ups (
      wake_up_id TEXT PRIMARY KEY,
      tenant_id TEXT NOT NULL,
      workspace_id TEXT NOT NULL,
      status TEXT NOT NULL,
      archived INTEGER NOT NULL DEFAULT 0,
      configuration_version INTEGER NOT NULL,
      state_version INTEGER NOT NULL,
      schedule_kind TEXT NOT NULL,
      next_run_at TEXT,
      last_run_at TEXT,
      last_error_reason_code TEXT,
      last_error_message TEXT,
      updated_by TEXT,
      updated_at TEXT,
      trigger_kind TEXT,
      home_chat_id TEXT,
      session_id TEXT NOT NULL,
      destination TEXT NOT NULL,
      target_chat_id TEXT,
      goal_id TEXT,
      binding_snapshot TEXT NOT NULL,
      instruction_path TEXT NOT NULL,
      instruction_digest TEXT NOT NULL,
      tool_policy TEXT NOT NULL,
      stop_condition TEXT NOT NULL,
      profile_id TEXT,
      account_id TEXT
    );
    CREATE TABLE wake_up_runs (
      wake_up_run_id TEXT PRIMARY KEY,
      tenant_id TEXT NOT NULL,
      workspace_id TEXT NOT NULL,
      wake_up_id TEXT NOT NULL,
      session_id TEXT NOT NULL,
      trigger_type TEXT NOT NULL,
      status TEXT NOT NULL,
      instruction_path TEXT NOT NULL,
      instruction_digest TEXT NOT NULL,
      tool_policy TEXT NOT NULL,
      summary TEXT,
      error_code TEXT,
      trace_artifact_ref TEXT,
      execution_run_id TEXT,
      publication_id TEXT,
      created_at TEXT,
      queued_at TEXT,
      claimed_at TEXT,
      started_at TEXT,
      finished_at TEXT,
      updated_at TEXT,
      attempt_number INTEGER NOT NULL DEFAULT 0,
      retry_after_at TEXT,
      dead_lettered_at TEXT,
      destination TEXT NOT NULL,
      target_chat_id TEXT,
      goal_id TEXT,
      binding_snapshot TEXT NOT NULL,
      occurrence_at TEXT,
      coalesced_count INTEGER NOT NULL DEFAULT 0,
      coalesced_through TEXT,
      attention_reason TEXT,
      result_chat_id TEXT,
      unread INTEGER NOT NULL DEFAULT 1,
      lease_owner TEXT,
      lease_token TEXT,
      lease_expires_at TEXT,
      lease_renewed_at TEXT,
      profile_id TEXT,
      account_id TEXT,
      claimed_configuration_version INTEGER,
      event_source TEXT,
      event_id TEXT,
      event_digest TEXT
    );
    CREATE INDEX wake_up_runs_by_wake_up ON wake_up_runs (wake_up_id, status, queued_at);
  )sql");
}

void create_durable_run_database(const std::filesystem::path& path) {
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(R"sql(
    CREATE TABLE run_records (
      run_id TEXT PRIMARY KEY,
      status TEXT NOT NULL,
      state_version INTEGER NOT NULL,
      next_event_seq INTEGER NOT NULL,
      payload_json TEXT NOT NULL,
      updated_at TEXT NOT NULL
    );
  )sql");
}

void insert_row(const std::filesystem::path& database, const std::string& table,
                const Row& defaults, const Row& values) {
  Row row = defaults;
  for (const auto& [key, value] : values) row[key] = value;
  std::string columns;
  std::string placeholders;
  for (const auto& [key, value] : row) {
    if (!columns.empty()) {
      columns += ", ";
      placeholders += ", ";
    }
    columns += key;
    placeholders += "?";
  }
  SQLite::Database db(database.string(), SQLite::OPEN_READWRITE);
  db.setBusyTimeout(5000);
  SQLite::Statement insert(
      db, "INSERT INTO " + table + " (" + columns + ") VALUES (" + placeholders + ")");
  int index = 1;
  for (const auto& [key, value] : row) bind_cell(insert, index++, value);
  insert.exec();
}

void update_rows(const std::filesystem::path& database, const std::string& table,
                 const std::string& where_column, const std::string& where_value,
                 const Row& values) {
  std::string assignments;
  for (const auto& [key, value] : values) {
    if (!assignments.empty()) assignments += ", ";
    assignments += key + " = ?";
  }
  SQLite::Database db(database.string(), SQLite::OPEN_READWRITE);
  db.setBusyTimeout(5000);
  SQLite::Statement update(
      db, "UPDATE " + table + " SET " + assignments + " WHERE " + where_column + " = ?");
  int index = 1;
  for (const auto& [key, value] : values) bind_cell(update, index++, value);
  update.bind(index, where_value);
  update.exec();
}

std::optional<Row> select_row(const std::filesystem::path& database, const std::string& table,
                              const std::string& where_column, const std::string& where_value) {
  SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
  db.setBusyTimeout(5000);
  SQLite::Statement query(db, "SELECT * FROM " + table + " WHERE " + where_column + " = ?");
  query.bind(1, where_value);
  if (!query.executeStep()) return std::nullopt;
  Row row;
  for (int i = 0; i < query.getColumnCount(); ++i) {
    const auto column = query.getColumn(i);
    if (column.isNull()) {
      row[query.getColumnName(i)] = nullptr;
    } else if (column.isInteger()) {
      row[query.getColumnName(i)] = static_cast<std::int64_t>(column.getInt64());
    } else {
      row[query.getColumnName(i)] = column.getString();
    }
  }
  return row;
}

std::int64_t count_rows(const std::filesystem::path& database, const std::string& table) {
  SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
  return db.execAndGet("SELECT count(*) FROM " + table).getInt64();
}

Row default_wake_up() {
  return Row{
      {"wake_up_id", std::string("wu-1")},
      {"tenant_id", std::string("tenant-a")},
      {"workspace_id", std::string("workspace-a")},
      {"status", std::string("active")},
      {"archived", std::int64_t{0}},
      {"configuration_version", std::int64_t{1}},
      {"state_version", std::int64_t{1}},
      {"schedule_kind", std::string("interval")},
      {"next_run_at", std::string("2030-01-01T10:00:00Z")},
      {"session_id", std::string("chat-1")},
      {"destination", std::string("thread")},
      {"binding_snapshot", std::string("{}")},
      {"instruction_path", std::string("instructions/wu-1.md")},
      {"instruction_digest", std::string("digest-1")},
      {"tool_policy", std::string("standard")},
      {"stop_condition", std::string("{}")},
      {"profile_id", std::string("profile-a")},
      {"account_id", std::string("account-a")},
  };
}

Row default_wake_up_run() {
  return Row{
      {"wake_up_run_id", std::string("wur-000000000000000000000001")},
      {"tenant_id", std::string("tenant-a")},
      {"workspace_id", std::string("workspace-a")},
      {"wake_up_id", std::string("wu-1")},
      {"session_id", std::string("chat-1")},
      {"trigger_type", std::string("scheduled")},
      {"status", std::string("queued")},
      {"instruction_path", std::string("instructions/wu-1.md")},
      {"instruction_digest", std::string("digest-1")},
      {"tool_policy", std::string("standard")},
      {"created_at", std::string("2030-01-01T09:59:00Z")},
      {"queued_at", std::string("2030-01-01T09:59:00Z")},
      {"attempt_number", std::int64_t{0}},
      {"destination", std::string("thread")},
      {"binding_snapshot", std::string("{}")},
      {"profile_id", std::string("profile-a")},
      {"account_id", std::string("account-a")},
      {"claimed_configuration_version", std::int64_t{1}},
  };
}

}  // namespace kelto::testing
