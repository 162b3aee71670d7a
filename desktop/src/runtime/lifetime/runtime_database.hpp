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
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"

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

namespace detail {
class Query;
}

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

  // Runs statements that take no parameters and return no rows; false when
  // one fails.
  [[nodiscard]] bool execute(const char* sql) noexcept;

 private:
  friend class detail::Query;
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------- rows
//
// A row a query reads declares its columns once, as a record declares its
// keys: each column as the SELECT list names it and the member it fills.
// select_one writes the SELECT list from the declaration, so the list and the
// members cannot drift apart.
//
//   struct RunRow {
//     std::string status;
//     std::int64_t state_version = 0;
//     std::optional<std::string> goal_id;
//     static constexpr auto columns = sql::columns(sql::col("status", &RunRow::status),
//                                                  sql::col("state_version", &RunRow::state_version),
//                                                  sql::col("goal_id", &RunRow::goal_id));
//   };
//   // SELECT status, state_version, goal_id FROM run_records WHERE run_id = ?1
//   auto row = select_one<RunRow>(connection, "FROM run_records WHERE run_id = ?1", run_id);
//
// The rules, checked as the row is read (any break fails the read):
//  1. A std::string member needs a TEXT value, an integer member an INTEGER
//     value that fits the member's type.
//  2. NULL only where the member is a std::optional of either.
//  3. A member that is itself a row (sql::part) reads its own columns in place.
//
// Parameters are values only, never SQL text: the statement names them ?1 to
// ?N (each at least once, no other form) and the call passes N values in that
// order: text (std::string, string views, SecretString, without a copy), a
// signed 64-bit integer, a std::optional of either, or std::nullopt for NULL.
// A statement whose placeholders do not match fails before it runs.

template <class T>
concept Row = requires { T::columns; };

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

template <class T>
concept PlainColumn = std::same_as<T, std::string> || Integer<T>;

template <class T>
struct column_value : std::bool_constant<PlainColumn<T>> {};
template <class T>
struct column_value<std::optional<T>> : std::bool_constant<PlainColumn<T>> {};

}  // namespace detail

// Text, an integer of any width, or a std::optional of either.
template <class T>
concept ColumnValue = detail::column_value<T>::value;

namespace sql {

template <class R, class T>
struct Column {
  using row_type = R;
  using value_type = T;
  std::string_view name;  // empty for a part
  T R::*member;
};

template <class R, ColumnValue T>
constexpr Column<R, T> col(std::string_view name, T R::*member) {
  return {name, member};
}

// A member that is itself a row: its columns stand here, in its own order.
template <class R, Row T>
constexpr Column<R, T> part(T R::*member) {
  return {{}, member};
}

template <class... C>
constexpr std::tuple<C...> columns(C... c) {
  return std::tuple<C...>{c...};
}

}  // namespace sql

namespace detail {

inline constexpr std::string_view kQueryFailed = "runtime_database_failed";

// One prepared statement; it lives only inside one call of the functions
// below, so text parameters are bound in place and outlive it.
class Query {
 public:
  // Prepares `sql`, whose placeholders must be exactly ?1 to ?parameters.
  [[nodiscard]] static Result<Query> prepare(Connection& connection, std::string_view sql,
                                             int parameters);
  Query(Query&&) noexcept;
  Query& operator=(Query&&) noexcept;
  ~Query();

  // A failed bind is remembered and fails the next step.
  void bind(int index, std::string_view text);
  void bind(int index, std::int64_t value);
  void bind_null(int index);

  // True with a row ready, false when the statement has finished.
  [[nodiscard]] Result<bool> step();
  // Steps to the end; the number of rows the statement changed.
  [[nodiscard]] Result<int> run();

  [[nodiscard]] int column_count() const noexcept;
  // The value, or nothing for NULL; any other type fails.
  [[nodiscard]] Result<std::optional<std::string>> text(int column) const;
  [[nodiscard]] Result<std::optional<std::int64_t>> integer(int column) const;

 private:
  struct Impl;
  explicit Query(std::unique_ptr<Impl> impl);
  [[nodiscard]] Result<bool> holds(int column, int type) const;
  std::unique_ptr<Impl> impl_;
};

template <class T>
void bind_one(Query& query, int index, const T& value) {
  if constexpr (std::same_as<T, std::nullopt_t>) {
    query.bind_null(index);
  } else if constexpr (std::same_as<T, SecretString>) {
    query.bind(index, value.reveal());
  } else if constexpr (is_optional<T>::value) {
    if (value) {
      bind_one(query, index, *value);
    } else {
      query.bind_null(index);
    }
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    query.bind(index, std::string_view(value));
  } else {
    // Unsigned values are cast where the store means it: the columns are
    // signed 64-bit integers.
    static_assert(std::same_as<T, std::int64_t>, "bind text, std::int64_t, an optional of either or nullopt");
    query.bind(index, value);
  }
}

template <ColumnValue T>
Status read_column(const Query& query, int index, T& out) {
  if constexpr (is_optional<T>::value) {
    using V = typename T::value_type;
    if constexpr (std::same_as<V, std::string>) {
      auto value = query.text(index);
      if (!value) return fail(kQueryFailed);
      out = std::move(*value);
    } else {
      auto value = query.integer(index);
      if (!value) return fail(kQueryFailed);
      if (!*value) {
        out.reset();
      } else {
        if (!std::in_range<V>(**value)) return fail(kQueryFailed);
        out = static_cast<V>(**value);
      }
    }
  } else {
    std::optional<T> value;
    if (!read_column(query, index, value) || !value) return fail(kQueryFailed);
    out = std::move(*value);
  }
  return ok();
}

template <Row R>
constexpr int column_count() {
  return std::apply(
      [](const auto&... c) {
        auto one = [](const auto& column) {
          using T = typename std::remove_cvref_t<decltype(column)>::value_type;
          if constexpr (Row<T>) {
            return column_count<T>();
          } else {
            return 1;
          }
        };
        return (0 + ... + one(c));
      },
      R::columns);
}

template <Row R>
void append_select_list(std::string& out, bool& first) {
  std::apply(
      [&](const auto&... c) {
        auto one = [&](const auto& column) {
          using T = typename std::remove_cvref_t<decltype(column)>::value_type;
          if constexpr (Row<T>) {
            append_select_list<T>(out, first);
          } else {
            if (!first) out.append(", ");
            first = false;
            out.append(column.name);
          }
        };
        (one(c), ...);
      },
      R::columns);
}

template <Row R>
Status read_row(const Query& query, int& index, R& row) {
  Status status = ok();
  std::apply(
      [&](const auto&... c) {
        auto one = [&](const auto& column) {
          if (!status) return;
          using T = typename std::remove_cvref_t<decltype(column)>::value_type;
          if constexpr (Row<T>) {
            status = read_row(query, index, row.*(column.member));
          } else {
            status = read_column(query, index++, row.*(column.member));
          }
        };
        (one(c), ...);
      },
      R::columns);
  return status;
}

template <class... P>
Result<Query> prepare_bound(Connection& connection, std::string_view sql, const P&... parameters) {
  auto query = Query::prepare(connection, sql, static_cast<int>(sizeof...(P)));
  if (!query) return std::unexpected(std::move(query).error());
  int index = 0;
  (bind_one(*query, ++index, parameters), ...);
  return query;
}

}  // namespace detail

// The first row of "SELECT <the row's columns> " followed by `from` (the
// query from its FROM clause on), or nothing when there is no row.
template <Row R, class... P>
[[nodiscard]] Result<std::optional<R>> select_one(Connection& connection, std::string_view from,
                                                  const P&... parameters) {
  std::string sql = "SELECT ";
  bool first = true;
  detail::append_select_list<R>(sql, first);
  sql.push_back(' ');
  sql.append(from);
  auto query = KELTO_TRY(detail::prepare_bound(connection, sql, parameters...));
  if (query.column_count() != detail::column_count<R>()) return fail(detail::kQueryFailed);
  if (!KELTO_TRY(query.step())) return std::optional<R>{};
  R row{};
  int index = 0;
  KELTO_TRY_STATUS(detail::read_row(query, index, row));
  return std::optional<R>(std::move(row));
}

// The one column of the first row of a whole query, read by the column
// rules, or nothing when there is no row.
template <ColumnValue T, class... P>
[[nodiscard]] Result<std::optional<T>> select_value(Connection& connection, std::string_view sql,
                                                    const P&... parameters) {
  auto query = KELTO_TRY(detail::prepare_bound(connection, sql, parameters...));
  if (query.column_count() != 1) return fail(detail::kQueryFailed);
  if (!KELTO_TRY(query.step())) return std::optional<T>{};
  T value{};
  KELTO_TRY_STATUS(detail::read_column(query, 0, value));
  return std::optional<T>(std::move(value));
}

// Runs a statement to its end; the number of rows it changed.
template <class... P>
[[nodiscard]] Result<int> run(Connection& connection, std::string_view sql, const P&... parameters) {
  auto query = KELTO_TRY(detail::prepare_bound(connection, sql, parameters...));
  return query.run();
}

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

// A connection with its immediate transaction begun: one store operation.
// It stays where it was made, since the transaction points at its connection.
struct Session {
  Connection connection;
  std::optional<ImmediateTransaction> transaction;

  [[nodiscard]] static Result<std::unique_ptr<Session>> begin(Connection connection);
};

}  // namespace kelto::runtime_database
