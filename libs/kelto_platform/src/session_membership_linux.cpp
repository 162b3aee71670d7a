#include "kelto_platform/session_membership.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kelto::platform {
namespace {

constexpr std::string_view kStatusUnavailable = "process_status_unavailable";
constexpr std::string_view kAnchorInvalid = "process_anchor_invalid";
constexpr std::string_view kStopFailed = "process_stop_failed";

// Every numeric entry of /proc, in ascending order, with its owner's uid.
struct Listed {
  pid_t pid;
  uid_t uid;
};
Result<std::vector<Listed>> list_processes() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return fail(kStatusUnavailable);
  std::vector<Listed> listed;
  errno = 0;
  while (auto* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry->d_name, &info, 0) == 0) listed.push_back({pid, info.st_uid});
    // A process that exited between the listing and the look leaves its
    // errno behind; only readdir's own failure may fail the listing.
    errno = 0;
  }
  bool failed = errno != 0;
  ::closedir(dir);
  if (failed) return fail(kStatusUnavailable);
  std::ranges::sort(listed, {}, &Listed::pid);
  return listed;
}

// A process's record; nothing when it has gone. An unreadable record of a
// process that still exists fails.
Result<std::optional<ProcessStat>> stat_if_present(pid_t pid) {
  // A process caught in the middle of its exit can refuse the read once
  // and then read as a zombie or be gone: ask again for a few
  // milliseconds before an unreadable record of a live process fails.
  for (int attempt = 0;; ++attempt) {
    auto stat = read_process_stat(pid);
    if (stat) {
      if (stat->pid != pid) return fail(kStatusUnavailable);
      return std::optional<ProcessStat>(*stat);
    }
    if (stat.error() == "process_not_found" || ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0) {
      return std::optional<ProcessStat>();
    }
    if (attempt == 10) return fail(kStatusUnavailable);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

Result<SessionMembership> SessionMembership::anchor(pid_t leader) {
  if (leader <= 1) return fail(kAnchorInvalid);
  auto stat = read_process_stat(leader);
  if (!stat || stat->pid != leader || stat->zombie()) return fail(kAnchorInvalid);
  auto start = start_time_of(*stat);
  if (!start) return fail(kAnchorInvalid);
  if (::getsid(leader) != leader) return fail(kAnchorInvalid);
  return SessionMembership(leader, *start);
}

Status SessionMembership::verify() const {
  if (leader_ <= 1) return fail(kAnchorInvalid);
  auto stat = read_process_stat(leader_);
  if (!stat || stat->pid != leader_) return fail(kStatusUnavailable);
  auto start = start_time_of(*stat);
  if (!start) return fail(kStatusUnavailable);
  if (*start != start_) return fail(kAnchorInvalid);
  if (stat->zombie()) {
    // Only an unreaped child of ours keeps its pid while it is a zombie. A
    // leader whose other threads are still exiting shows as a zombie before
    // a wait can report it, and on a busy machine those threads may take a
    // while to be scheduled: give them up to a second.
    const auto exited_by = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(leader_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == leader_) {
        return ok();
      }
      if (std::chrono::steady_clock::now() >= exited_by) return fail(kAnchorInvalid);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  for (;;) {
    pid_t session = ::getsid(leader_);
    if (session == leader_) return ok();
    if (session >= 0 || errno != ESRCH || std::chrono::steady_clock::now() >= until) return fail(kAnchorInvalid);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

namespace {

// Whether a process may be in the leader's session, by its session id alone
// (one system call, where the record costs the kernel far more to write):
// a process outside can never join it, so only the others need their
// record read. One that has gone is not; one whose id cannot be asked is
// left to its record.
bool may_belong(pid_t pid, pid_t leader) {
  const pid_t session = ::getsid(pid);
  if (session >= 0) return session == leader;
  return errno != ESRCH;
}

}  // namespace

Result<std::vector<SessionProcess>> SessionMembership::live_members() const {
  KELTO_TRY_STATUS(verify());
  auto listed = KELTO_TRY(list_processes());
  std::vector<SessionProcess> members;
  for (const auto& [pid, uid] : listed) {
    if (pid == leader_ || !may_belong(pid, leader_)) continue;
    auto stat = KELTO_TRY(stat_if_present(pid));
    if (!stat || stat->session != leader_ || stat->zombie()) continue;
    auto start = start_time_of(*stat);
    if (!start) return fail(kStatusUnavailable);
    members.push_back({*start, pid, true});
  }
  KELTO_TRY_STATUS(verify());
  return members;
}

Status SessionMembership::signal_members(int signal) const {
  KELTO_TRY_STATUS(verify());
  auto listed = KELTO_TRY(list_processes());
  for (const auto& [pid, uid] : listed) {
    if (pid == leader_ || !may_belong(pid, leader_)) continue;
    auto before = KELTO_TRY(stat_if_present(pid));
    if (!before || before->session != leader_ || before->zombie()) continue;
    auto handle = open_pidfd(pid);
    if (!handle) {
      if (handle.error() == "process_not_found") continue;
      return fail(kStatusUnavailable);
    }
    // The pidfd was opened after the first look: the process behind it must
    // be the one seen then, still in the session.
    auto after = KELTO_TRY(stat_if_present(pid));
    if (!after) continue;
    if (after->start_ticks != before->start_ticks || after->session != leader_) return fail(kStatusUnavailable);
    KELTO_TRY_STATUS(verify());
    if (::syscall(SYS_pidfd_send_signal, handle->get(), signal, nullptr, 0) != 0 && errno != ESRCH) {
      return fail(kStopFailed);
    }
  }
  return ok();
}

Result<std::vector<SessionProcess>> SessionMembership::snapshot(std::span<const pid_t> excluded,
                                                               std::chrono::steady_clock::time_point deadline,
                                                               const std::atomic<bool>& cancel) const {
  KELTO_TRY_STATUS(verify());
  const uid_t me = ::geteuid();
  auto listed = KELTO_TRY(list_processes());
  std::vector<SessionProcess> entries;
  entries.reserve(listed.size());
  for (const auto& [pid, uid] : listed) {
    if (cancel.load(std::memory_order_acquire) || std::chrono::steady_clock::now() >= deadline) {
      return fail(kStatusUnavailable);
    }
    if (uid != me) continue;
    auto stat = KELTO_TRY(stat_if_present(pid));
    if (!stat || stat->zombie()) continue;
    auto start = start_time_of(*stat);
    if (!start) return fail(kStatusUnavailable);
    bool member = stat->session == leader_ && std::ranges::find(excluded, pid) == excluded.end();
    entries.push_back({*start, pid, member});
  }
  return entries;
}

}  // namespace kelto::platform
