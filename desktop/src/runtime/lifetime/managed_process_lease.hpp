#pragma once

// The lease of the managed secret-store process ("vault"): a small owner-only
// JSON file naming the vault's supervisor process, its group and session, its
// endpoint, the owning desktop and the start times of both, so either can be
// recognised again after pids are reused. A lease is written once when the
// vault has started and removed once when it stops, and only by the launch
// that wrote it.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/env.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"

namespace kelto::managed_process_lease {

inline constexpr std::string_view kLeaseUnavailable = "managed_vault_ownership_lease_unavailable";
inline constexpr std::string_view kVaultServiceId = "vault";
inline constexpr std::size_t kMaxLeaseBytes = 65'536;

struct ManagedProcessLeaseRecord {
  std::string service_id;
  std::uint32_t owner_pid = 0;
  std::uint64_t owner_process_start_time = 0;  // seconds since the epoch
  std::uint32_t pid = 0;                       // the vault's supervisor process
  std::optional<std::int64_t> pgid;
  std::optional<std::int64_t> sid;
  std::string termination_mode;  // "process_group"
  std::string endpoint;
  std::uint64_t process_start_time = 0;  // of `pid`, seconds since the epoch

  // Files written by other versions may carry more.
  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(
      json::required("service_id", &ManagedProcessLeaseRecord::service_id),
      json::required("owner_pid", &ManagedProcessLeaseRecord::owner_pid),
      json::required("owner_process_start_time", &ManagedProcessLeaseRecord::owner_process_start_time),
      json::required("pid", &ManagedProcessLeaseRecord::pid),
      json::nullable("pgid", &ManagedProcessLeaseRecord::pgid),
      json::nullable("sid", &ManagedProcessLeaseRecord::sid),
      json::required("termination_mode", &ManagedProcessLeaseRecord::termination_mode),
      json::required("endpoint", &ManagedProcessLeaseRecord::endpoint),
      json::required("process_start_time", &ManagedProcessLeaseRecord::process_start_time));
};

// "KELTO_APP_STATE_DIR"/managed_processes, or nothing when the variable is
// unset or empty (then no lease can be written).
[[nodiscard]] std::optional<std::filesystem::path> configured_managed_process_state_dir(
    const Environment& env);

// A process start time in whole seconds since the epoch, tried up to five
// times 100 ms apart; nothing when it cannot be read.
[[nodiscard]] std::optional<std::uint64_t> process_start_time_with_retry(pid_t pid);

// Flushes the file's directory to stable storage, ignoring every failure.
void sync_parent_best_effort(const std::filesystem::path& file);

class ManagedProcessLease {
 public:
  // Writes the vault's lease into `directory` (created 0700 if missing).
  // Never overwrites an existing lease; on failure nothing changes on disk
  // but the directory. Fails with "managed_vault_ownership_lease_unavailable".
  [[nodiscard]] static Result<ManagedProcessLease> persist_vault(const std::filesystem::path& directory,
                                                                 pid_t vault_pid, pid_t process_group,
                                                                 std::string_view endpoint);

  // Removes the lease file when it still describes this lease; succeeds when
  // it is already gone. A lease of another launch stays in place.
  [[nodiscard]] Status clear_if_current() const;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] const ManagedProcessLeaseRecord& record() const noexcept { return record_; }

 private:
  ManagedProcessLease(std::filesystem::path path, ManagedProcessLeaseRecord record)
      : path_(std::move(path)), record_(std::move(record)) {}
  std::filesystem::path path_;
  ManagedProcessLeaseRecord record_;
};

}  // namespace kelto::managed_process_lease
