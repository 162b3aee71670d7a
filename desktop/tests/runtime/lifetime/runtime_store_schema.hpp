#pragma once

// The least schema of the runtime-owned databases that the desktop's store
// statements need. The runtime creates and migrates the real schema; these
// tables exist only so tests and benchmarks have real database files to work
// on. Also a small row writer and reader for setting up and checking rows.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace kelto::testing {

// Creates a database file with no tables (as the runtime would before its
// migrations ran).
void create_empty_database(const std::filesystem::path& path);
// `wake_ups` and `wake_up_runs`, in write-ahead-log mode.
void create_wake_up_database(const std::filesystem::path& path);
// `run_records`.
void create_durable_run_database(const std::filesystem::path& path);

using Cell = std::variant<std::nullptr_t, std::int64_t, std::string>;
using Row = std::map<std::string, Cell>;

// Inserts `values` over `defaults` (a key of `values` replaces the default).
void insert_row(const std::filesystem::path& database, const std::string& table,
                const Row& defaults, const Row& values);
// Sets columns of the rows matching `where_column` = `where_value`.
void update_rows(const std::filesystem::path& database, const std::string& table,
                 const std::string& where_column, const std::string& where_value,
                 const Row& values);
// One row's columns, or nothing when no row matches.
std::optional<Row> select_row(const std::filesystem::path& database, const std::string& table,
                              const std::string& where_column, const std::string& where_value);
std::int64_t count_rows(const std::filesystem::path& database, const std::string& table);

// A wake-up definition and a run of it that a claim accepts as they are:
// an active interval definition with destination "thread", a queued scheduled
// run bound to configuration version 1.
Row default_wake_up();
Row default_wake_up_run();

}  // namespace kelto::testing
