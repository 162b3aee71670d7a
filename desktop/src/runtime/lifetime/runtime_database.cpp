#include "runtime/lifetime/runtime_database.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <system_error>

#include "kelto_core/text.hpp"

namespace kelto::runtime_database {
namespace {

constexpr std::string_view kFailed = detail::kQueryFailed;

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

// ---------------------------------------------------------------- queries

namespace detail {

struct Query::Impl {
  struct Finalize {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
  };
  sqlite3* database = nullptr;
  std::unique_ptr<sqlite3_stmt, Finalize> statement;
  bool bind_failed = false;

  void check_bind(int code) noexcept {
    if (code != SQLITE_OK) bind_failed = true;
  }
};

namespace {

// Whether the statement's placeholders are exactly ?1 to ?count.
bool numbered_placeholders(sqlite3_stmt* statement, int count) {
  if (sqlite3_bind_parameter_count(statement) != count) return false;
  for (int i = 1; i <= count; ++i) {
    const char* name = sqlite3_bind_parameter_name(statement, i);
    if (name == nullptr || name != "?" + std::to_string(i)) return false;
  }
  return true;
}

}  // namespace

Query::Query(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Query::Query(Query&&) noexcept = default;
Query& Query::operator=(Query&&) noexcept = default;
Query::~Query() = default;

Result<Query> Query::prepare(Connection& connection, std::string_view sql, int parameters) {
  auto impl = std::make_unique<Impl>();
  impl->database = connection.impl_->database.getHandle();
  sqlite3_stmt* statement = nullptr;
  const int code = sqlite3_prepare_v2(impl->database, sql.data(), static_cast<int>(sql.size()),
                                      &statement, nullptr);
  impl->statement.reset(statement);
  if (code != SQLITE_OK || statement == nullptr) return fail(kQueryFailed);
  if (!numbered_placeholders(statement, parameters)) return fail(kQueryFailed);
  return Query(std::move(impl));
}

void Query::bind(int index, std::string_view text) {
  // SQLITE_STATIC: the text outlives the statement (see the header), and
  // nothing of a secret is copied on its way into SQLite. An empty view may
  // carry no pointer, which SQLite would take for NULL.
  const char* bytes = text.data() != nullptr ? text.data() : "";
  impl_->check_bind(sqlite3_bind_text64(impl_->statement.get(), index, bytes, text.size(), SQLITE_STATIC,
                                        SQLITE_UTF8));
}

void Query::bind(int index, std::int64_t value) {
  impl_->check_bind(
      sqlite3_bind_int64(impl_->statement.get(), index, static_cast<sqlite3_int64>(value)));
}

void Query::bind_null(int index) {
  impl_->check_bind(sqlite3_bind_null(impl_->statement.get(), index));
}

Result<bool> Query::step() {
  if (impl_->bind_failed) return fail(kQueryFailed);
  switch (sqlite3_step(impl_->statement.get())) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return fail(kQueryFailed);
  }
}

Result<int> Query::run() {
  while (KELTO_TRY(step())) {
  }
  return sqlite3_changes(impl_->database);
}

int Query::column_count() const noexcept { return sqlite3_column_count(impl_->statement.get()); }

// Whether the column holds a value of `type` (false: NULL); another type fails.
Result<bool> Query::holds(int column, int type) const {
  if (column < 0 || column >= column_count()) return fail(kQueryFailed);
  const int actual = sqlite3_column_type(impl_->statement.get(), column);
  if (actual == SQLITE_NULL) return false;
  if (actual != type) return fail(kQueryFailed);
  return true;
}

Result<std::optional<std::string>> Query::text(int column) const {
  if (!KELTO_TRY(holds(column, SQLITE_TEXT))) return std::optional<std::string>{};
  sqlite3_stmt* statement = impl_->statement.get();
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
  if (bytes == nullptr) {
    if (sqlite3_errcode(impl_->database) == SQLITE_NOMEM) return fail(kQueryFailed);
    return std::optional<std::string>(std::in_place);
  }
  return std::optional<std::string>(std::in_place, bytes, size);
}

Result<std::optional<std::int64_t>> Query::integer(int column) const {
  if (!KELTO_TRY(holds(column, SQLITE_INTEGER))) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(sqlite3_column_int64(impl_->statement.get(), column));
}

}  // namespace detail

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

Result<std::unique_ptr<Session>> Session::begin(Connection connection) {
  auto session = std::make_unique<Session>(Session{std::move(connection), std::nullopt});
  session->transaction.emplace(KELTO_TRY(ImmediateTransaction::begin(session->connection)));
  return session;
}

void ImmediateTransaction::rollback() noexcept {
  if (connection_ == nullptr) return;
  (void)connection_->execute("ROLLBACK");
  connection_ = nullptr;
}

}  // namespace kelto::runtime_database
