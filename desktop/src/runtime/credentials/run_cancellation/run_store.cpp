#include "runtime/credentials/run_cancellation/run_store.hpp"

#include <sqlite3.h>

#include "runtime/credentials/run_cancellation/run_authority.hpp"

namespace kelto::credentials::run_cancellation {

namespace {

constexpr std::string_view kUnavailable = "credential_run_authority_unavailable";

}  // namespace

void RunStoreStatement::Finalize::operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }

void RunStoreConnection::Close::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

Result<RunStoreConnection> RunStoreConnection::open(const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  RunStoreConnection connection(raw);
  if (opened != SQLITE_OK || raw == nullptr) return fail(kUnavailable);
  if (sqlite3_busy_timeout(raw, static_cast<int>(kRunStoreBusyTimeout.count())) != SQLITE_OK) {
    return fail(kUnavailable);
  }
  return connection;
}

Result<RunStoreStatement> RunStoreConnection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int prepared = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  RunStoreStatement statement(raw);
  if (prepared != SQLITE_OK || raw == nullptr) return fail(kUnavailable);
  return statement;
}

Status RunStoreStatement::bind_texts(std::initializer_list<std::string_view> values) {
  if (sqlite3_bind_parameter_count(statement_.get()) != static_cast<int>(values.size())) return fail(kUnavailable);
  int index = 0;
  for (std::string_view value : values) {
    ++index;
    // SQLITE_TRANSIENT: SQLite copies the text, so nothing here must outlive the call.
    if (sqlite3_bind_text64(statement_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
        SQLITE_OK) {
      return fail(kUnavailable);
    }
  }
  return ok();
}

Result<bool> RunStoreStatement::step() {
  const int stepped = sqlite3_step(statement_.get());
  if (stepped == SQLITE_ROW) return true;
  if (stepped == SQLITE_DONE) return false;
  return fail(kUnavailable);
}

Result<std::string> RunStoreStatement::text(int column) const {
  if (column >= sqlite3_column_count(statement_.get()) ||
      sqlite3_column_type(statement_.get(), column) != SQLITE_TEXT) {
    return fail(kUnavailable);
  }
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_.get(), column));
  const int size = sqlite3_column_bytes(statement_.get(), column);
  if (bytes == nullptr) return std::string();
  return std::string(bytes, static_cast<std::size_t>(size));
}

Result<std::int64_t> RunStoreStatement::integer(int column) const {
  if (column >= sqlite3_column_count(statement_.get()) ||
      sqlite3_column_type(statement_.get(), column) != SQLITE_INTEGER) {
    return fail(kUnavailable);
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(statement_.get(), column));
}

}  // namespace kelto::credentials::run_cancellation
