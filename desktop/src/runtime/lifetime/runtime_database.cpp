#include "runtime/lifetime/runtime_database.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <system_error>

#include "kelto_core/text.hpp"

namespace kelto::runtime_database {
namespace {

constexpr std::string_view kFailed = "runtime_database_failed";

bool inside(const std::filesystem::path& root, const std::filesystem::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (c == candidate.end() || *r != *c) return false;
  }
  return c != candidate.end();  // the root itself is not a file inside it
}

bool query_equals(SQLite::Database& db, const char* sql, std::string_view expected) {
  SQLite::Statement statement(db, sql);
  if (!statement.executeStep()) return false;
  std::string value = statement.getColumn(0).getString();
  for (char& c : value) c = text::ascii_lower(c);
  return value == expected;
}

}  // namespace

bool valid_path_text(std::string_view path) noexcept {
  return text::printable_identifier(path, 4096) && path.front() == '/';
}

std::expected<std::filesystem::path, PathRefusal> confine(const std::filesystem::path& data_root,
                                                          std::string_view database_path) {
  std::error_code ec;
  if (!data_root.is_absolute()) return std::unexpected(PathRefusal::not_permitted);
  const auto root = std::filesystem::canonical(data_root, ec);
  if (ec || !std::filesystem::is_directory(root, ec) || ec) {
    return std::unexpected(PathRefusal::not_permitted);
  }
  // Links in every existing component are resolved, so ".." and a link
  // pointing out of the root are judged by where they lead.
  const auto resolved = std::filesystem::weakly_canonical(std::filesystem::path(database_path), ec);
  if (ec || !inside(root, resolved)) return std::unexpected(PathRefusal::not_permitted);
  struct stat info {};
  if (::lstat(resolved.c_str(), &info) != 0) {
    return std::unexpected(errno == ENOENT ? PathRefusal::missing : PathRefusal::not_permitted);
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(PathRefusal::not_permitted);
  return resolved;
}

// ---------------------------------------------------------------- connection

struct Connection::Impl {
  explicit Impl(SQLite::Database db) : database(std::move(db)) {}
  SQLite::Database database;
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::open(const std::filesystem::path& resolved,
                                    const OpenOptions& options) {
  try {
    // No create flag: a missing file is a failure, never an empty database.
    // No URI names; the last component must not be a link.
    SQLite::Database db(resolved.c_str(),
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
    if (sqlite3_busy_timeout(db.getHandle(), static_cast<int>(options.busy_timeout.count())) !=
        SQLITE_OK) {
      return fail(kFailed);
    }
    if (options.durable_journal) {
      if (!query_equals(db, "PRAGMA journal_mode = WAL", "wal")) return fail(kFailed);
      db.exec("PRAGMA synchronous = FULL");
      if (!query_equals(db, "PRAGMA synchronous", "2")) return fail(kFailed);
      db.exec("PRAGMA foreign_keys = ON");
      if (!query_equals(db, "PRAGMA foreign_keys", "1")) return fail(kFailed);
    }
    return Connection(std::make_unique<Impl>(std::move(db)));
  } catch (const std::exception&) {
    return fail(kFailed);
  }
}

bool Connection::execute(const char* sql) noexcept {
  return impl_->database.tryExec(sql) == SQLITE_OK;
}

// ---------------------------------------------------------------- statement

struct Statement::Impl {
  Impl(SQLite::Database& db, const char* sql) : statement(db, sql) {}
  SQLite::Statement statement;
  bool bind_failed = false;

  template <class F>
  void guarded_bind(F&& f) {
    try {
      f();
    } catch (const std::exception&) {
      bind_failed = true;
    }
  }
};

Statement::Statement(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Statement::Statement(Statement&&) noexcept = default;
Statement& Statement::operator=(Statement&&) noexcept = default;
Statement::~Statement() = default;

Result<Statement> Connection::prepare(const char* sql) {
  try {
    return Statement(std::make_unique<Statement::Impl>(impl_->database, sql));
  } catch (const std::exception&) {
    return fail(kFailed);
  }
}

Statement& Statement::bind(const char* name, std::string_view text) {
  impl_->guarded_bind([&] { impl_->statement.bind(name, std::string(text)); });
  return *this;
}

Statement& Statement::bind(const char* name, std::int64_t value) {
  impl_->guarded_bind([&] { impl_->statement.bind(name, static_cast<int64_t>(value)); });
  return *this;
}

Statement& Statement::bind(const char* name, const std::optional<std::string>& text) {
  return text ? bind(name, std::string_view(*text)) : bind_null(name);
}

Statement& Statement::bind(const char* name, const std::optional<std::int64_t>& value) {
  return value ? bind(name, *value) : bind_null(name);
}

Statement& Statement::bind_null(const char* name) {
  impl_->guarded_bind([&] { impl_->statement.bind(name); });
  return *this;
}

Result<bool> Statement::step() {
  if (impl_->bind_failed) return fail(kFailed);
  switch (impl_->statement.tryExecuteStep()) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return fail(kFailed);
  }
}

Result<int> Statement::run() {
  while (KELTO_TRY(step())) {
  }
  return impl_->statement.getChanges();
}

Result<std::string> Statement::text(int column) const {
  auto value = KELTO_TRY(nullable_text(column));
  if (!value) return fail(kFailed);
  return std::move(*value);
}

Result<std::optional<std::string>> Statement::nullable_text(int column) const {
  try {
    const auto c = impl_->statement.getColumn(column);
    switch (c.getType()) {
      case SQLITE_NULL:
        return std::optional<std::string>{};
      case SQLITE_TEXT:
        return std::optional<std::string>(c.getString());
      default:
        return fail(kFailed);
    }
  } catch (const std::exception&) {
    return fail(kFailed);
  }
}

Result<std::int64_t> Statement::integer(int column) const {
  auto value = KELTO_TRY(nullable_integer(column));
  if (!value) return fail(kFailed);
  return *value;
}

Result<std::optional<std::int64_t>> Statement::nullable_integer(int column) const {
  try {
    const auto c = impl_->statement.getColumn(column);
    switch (c.getType()) {
      case SQLITE_NULL:
        return std::optional<std::int64_t>{};
      case SQLITE_INTEGER:
        return std::optional<std::int64_t>(c.getInt64());
      default:
        return fail(kFailed);
    }
  } catch (const std::exception&) {
    return fail(kFailed);
  }
}

// ---------------------------------------------------------------- transaction

Result<ImmediateTransaction> ImmediateTransaction::begin(Connection& connection) {
  if (!connection.execute("BEGIN IMMEDIATE")) return fail(kFailed);
  return ImmediateTransaction(connection);
}

ImmediateTransaction::~ImmediateTransaction() { rollback(); }

bool ImmediateTransaction::commit() noexcept {
  if (connection_ == nullptr) return false;
  if (!connection_->execute("COMMIT")) return false;  // still open: rolled back later
  connection_ = nullptr;
  return true;
}

void ImmediateTransaction::rollback() noexcept {
  if (connection_ == nullptr) return;
  (void)connection_->execute("ROLLBACK");
  connection_ = nullptr;
}

}  // namespace kelto::runtime_database
