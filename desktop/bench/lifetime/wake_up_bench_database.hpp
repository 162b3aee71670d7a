#pragma once

// A wake-up database for the benchmarks: one active definition and a number
// of queued manual runs of it, each claimable once, in a data root of its own.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "runtime_store_schema.hpp"

namespace kelto::testing {

inline std::string run_id(int n) {
  std::string digits = std::to_string(n);
  return "wur-" + std::string(24 - digits.size(), '0') + digits;
}

// A data root with a wake-up database holding one active definition and
// `runs` queued runs of it.
class BenchDatabase {
 public:
  explicit BenchDatabase(int runs) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelto-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    path_ = root_ / "wake_ups.sqlite3";
    create_wake_up_database(path_);
    insert_row(path_, "wake_ups", default_wake_up(), {});
    SQLite::Database db(path_.string(), SQLite::OPEN_READWRITE);
    SQLite::Transaction transaction(db);
    SQLite::Statement insert(
        db,
        "INSERT INTO wake_up_runs (wake_up_run_id, tenant_id, workspace_id, wake_up_id, "
        "session_id, trigger_type, status, instruction_path, instruction_digest, tool_policy, "
        "queued_at, attempt_number, destination, binding_snapshot, claimed_configuration_version) "
        "VALUES (?, 'tenant-a', 'workspace-a', 'wu-1', 'chat-1', 'manual', 'queued', 'i', 'd', "
        "'standard', '2030-01-01T09:00:00Z', 0, 'thread', '{}', 1)");
    for (int n = 0; n < runs; ++n) {
      insert.bind(1, run_id(n));
      insert.exec();
      insert.reset();
    }
    transaction.commit();
  }
  ~BenchDatabase() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path path_;
};

}  // namespace kelto::testing
