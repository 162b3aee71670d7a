#pragma once

// Read-only access to the runtime's durable run store for one check: a
// connection opened without SQLite's own mutex (one thread uses it), never
// creating the file, with a 1-second busy time-out; statements take bound
// parameters only. Every failure is "credential_run_authority_unavailable".

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kelto::credentials::run_cancellation {

class RunStoreStatement {
 public:
  RunStoreStatement(RunStoreStatement&&) noexcept = default;
  RunStoreStatement& operator=(RunStoreStatement&&) noexcept = default;
  ~RunStoreStatement() = default;

  // Binds ?1, ?2, ... in order; the count must match the statement's.
  [[nodiscard]] Status bind_texts(std::initializer_list<std::string_view> values);
  // True with a row ready, false when the statement has finished.
  [[nodiscard]] Result<bool> step();
  // The column when it holds exactly that type (NULL is another type).
  [[nodiscard]] Result<std::string> text(int column) const;
  [[nodiscard]] Result<std::int64_t> integer(int column) const;

 private:
  friend class RunStoreConnection;
  struct Finalize {
    void operator()(sqlite3_stmt* statement) const noexcept;
  };
  explicit RunStoreStatement(sqlite3_stmt* statement) : statement_(statement) {}
  std::unique_ptr<sqlite3_stmt, Finalize> statement_;
};

class RunStoreConnection {
 public:
  [[nodiscard]] static Result<RunStoreConnection> open(const std::filesystem::path& file);
  RunStoreConnection(RunStoreConnection&&) noexcept = default;
  RunStoreConnection& operator=(RunStoreConnection&&) noexcept = default;
  ~RunStoreConnection() = default;

  // A statement lives no longer than its connection.
  [[nodiscard]] Result<RunStoreStatement> prepare(std::string_view sql);

 private:
  struct Close {
    void operator()(sqlite3* db) const noexcept;
  };
  explicit RunStoreConnection(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace kelto::credentials::run_cancellation
