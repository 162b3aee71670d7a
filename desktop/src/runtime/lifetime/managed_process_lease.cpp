#include "runtime/lifetime/managed_process_lease.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "kelto_core/files.hpp"
#include "kelto_core/unique_fd.hpp"
#include "kelto_platform/private_folder.hpp"
#include "kelto_platform/process.hpp"

namespace kelto::managed_process_lease {

namespace {

constexpr int kStartTimeAttempts = 5;
constexpr std::chrono::milliseconds kStartTimeRetry{100};

std::unexpected<Reason> unavailable() { return fail(kLeaseUnavailable); }

}  // namespace

std::optional<std::filesystem::path> configured_managed_process_state_dir(const Environment& env) {
  auto value = env.get("KELTO_APP_STATE_DIR");
  if (!value || value->empty()) return std::nullopt;
  return std::filesystem::path(*value) / "managed_processes";
}

std::optional<std::uint64_t> process_start_time_with_retry(pid_t pid) {
  for (int attempt = 1; attempt <= kStartTimeAttempts; ++attempt) {
    auto stat = platform::read_process_stat(pid);
    if (stat) {
      // Whole seconds, as the process table reports a start time.
      if (auto start = platform::start_time_of(*stat)) return start->seconds;
    }
    if (attempt < kStartTimeAttempts) std::this_thread::sleep_for(kStartTimeRetry);
  }
  return std::nullopt;
}

void sync_parent_best_effort(const std::filesystem::path& file) {
  auto parent = file.parent_path();
  if (parent.empty()) parent = ".";
  UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

Result<ManagedProcessLease> ManagedProcessLease::persist_vault(const std::filesystem::path& directory,
                                                               pid_t vault_pid, pid_t process_group,
                                                               std::string_view endpoint) {
  pid_t self = ::getpid();
  auto trimmed = trim_unicode_whitespace(endpoint);
  if (vault_pid < 2 || self < 2 || !trimmed || trimmed->empty()) return unavailable();

  auto owner_start = process_start_time_with_retry(self);
  if (!owner_start) return unavailable();
  auto vault_start = process_start_time_with_retry(vault_pid);
  if (!vault_start) return unavailable();

  // The lease names a group to signal later: it must be the vault's own,
  // never the desktop's.
  auto stat = platform::read_process_stat(vault_pid);
  // Linux reports session 0 when the session's leader lies outside this pid
  // namespace (a container): the session is real but has no visible id, so it
  // is recorded as unknown rather than refusing every lease there.
  if (process_group < 2 || !stat || stat->process_group < 2 ||
      stat->process_group != process_group || stat->session < 0 ||
      stat->process_group == ::getpgrp()) {
    return unavailable();
  }

  ManagedProcessLeaseRecord record;
  record.service_id = std::string(kVaultServiceId);
  record.owner_pid = static_cast<std::uint32_t>(self);
  record.owner_process_start_time = *owner_start;
  record.pid = static_cast<std::uint32_t>(vault_pid);
  record.pgid = stat->process_group;
  if (stat->session > 0) record.sid = stat->session;
  record.termination_mode = "process_group";
  record.endpoint = std::move(*trimmed);
  record.process_start_time = *vault_start;
  auto path = directory / (record.service_id + ".json");

  if (!platform::PrivateFolder::create_missing(directory)) return unavailable();
  auto folder = platform::PrivateFolder::open_existing(directory, platform::Links::follow);
  if (!folder) return unavailable();
  std::string content = json::write(record) + "\n";
  // Publishing refuses an existing lease: a lease is cleared, never replaced.
  if (!folder->publish(path.filename().string(), content)) return unavailable();
  return ManagedProcessLease(std::move(path), std::move(record));
}

Status ManagedProcessLease::clear_if_current() const {
  auto content = files::read_bounded(path_, kMaxLeaseBytes);
  if (!content) {
    if (content.error() == "file_not_found") return ok();
    return unavailable();
  }
  auto stored = json::read_text<ManagedProcessLeaseRecord>(*content);
  if (!stored) return unavailable();
  if (stored->service_id != record_.service_id || stored->owner_pid != record_.owner_pid ||
      stored->owner_process_start_time != record_.owner_process_start_time ||
      stored->pid != record_.pid || stored->process_start_time != record_.process_start_time) {
    return unavailable();  // another launch's lease: left for its owner
  }
  if (::unlink(path_.c_str()) != 0) return unavailable();
  sync_parent_best_effort(path_);
  return ok();
}

}  // namespace kelto::managed_process_lease
