#pragma once

// Access to the SQLite databases that the runtime creates and owns (wake-up
// runs, durable runs, publication claims). The runtime names the file in each
// request; the desktop opens it for one operation, runs one immediate
// transaction and closes it again, so SQLite's own locking is the only
// arbitration between the desktop and the runtime's processes.
//
// The runtime is a peer, not a trusted caller: a path it names is opened only
// when it resolves (links followed) to a regular file inside the runtime's
// data root, and the file is then opened by that resolved path without
// following a link in its last component.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelto_core/result.hpp"

namespace kelto::runtime_database {

// 1 to 4,096 bytes, no byte below 0x20 and no 0x7F, absolute.
[[nodiscard]] bool valid_path_text(std::string_view path) noexcept;

enum class PathRefusal : std::uint8_t {
  not_permitted,  // outside the data root, not a regular file, or a bad root
  missing,        // inside the data root, but no such file (nothing is created)
};

// The path, resolved, when it names an existing regular file inside
// `data_root` (itself resolved). The path text must already satisfy
// valid_path_text.
[[nodiscard]] std::expected<std::filesystem::path, PathRefusal> confine(
    const std::filesystem::path& data_root, std::string_view database_path);

struct OpenOptions {
  std::chrono::milliseconds busy_timeout{5000};
  // Write-ahead logging, synchronous "FULL" and foreign keys on, in that
  // order after the busy time-out; each must take effect.
  bool durable_journal = false;
};

class Statement;

// One connection for one operation on one thread (opened without SQLite's
// per-connection mutex). Failures carry no detail: each store maps them to
// its own reason code.
class Connection {
 public:
  // Opens an existing file read-write; never creates one.
  [[nodiscard]] static Result<Connection> open(const std::filesystem::path& resolved,
                                               const OpenOptions& options);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Runs statements that return no rows; false when one fails.
  [[nodiscard]] bool execute(const char* sql) noexcept;
  [[nodiscard]] Result<Statement> prepare(const char* sql);

 private:
  friend class Statement;
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A prepared statement with named parameters (":name"). A failed bind is
// remembered and makes the next step fail, so call sites bind without checks.
// Column reads are strict: a text column must hold text, an integer column an
// integer; null only where the read says nullable.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  Statement& bind(const char* name, std::string_view text);
  Statement& bind(const char* name, const char* text) { return bind(name, std::string_view(text)); }
  Statement& bind(const char* name, const std::string& text) {
    return bind(name, std::string_view(text));
  }
  Statement& bind(const char* name, std::int64_t value);
  Statement& bind(const char* name, const std::optional<std::string>& text);
  Statement& bind(const char* name, const std::optional<std::int64_t>& value);
  Statement& bind_null(const char* name);

  // True with a row ready, false when the statement has finished.
  [[nodiscard]] Result<bool> step();
  // Steps to the end; the number of rows the statement changed.
  [[nodiscard]] Result<int> run();

  [[nodiscard]] Result<std::string> text(int column) const;
  [[nodiscard]] Result<std::optional<std::string>> nullable_text(int column) const;
  [[nodiscard]] Result<std::int64_t> integer(int column) const;
  [[nodiscard]] Result<std::optional<std::int64_t>> nullable_integer(int column) const;

 private:
  friend class Connection;
  struct Impl;
  explicit Statement(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "BEGIN IMMEDIATE": the write lock is taken before anything is read (the
// busy time-out waits for it). Rolled back on destruction unless committed.
class ImmediateTransaction {
 public:
  [[nodiscard]] static Result<ImmediateTransaction> begin(Connection& connection);
  ImmediateTransaction(ImmediateTransaction&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)) {}
  ImmediateTransaction& operator=(ImmediateTransaction&&) = delete;
  ~ImmediateTransaction();

  [[nodiscard]] bool commit() noexcept;
  void rollback() noexcept;

 private:
  explicit ImmediateTransaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

}  // namespace kelto::runtime_database
