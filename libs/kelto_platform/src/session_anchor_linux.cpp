#include "kelto_platform/session_anchor.hpp"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <thread>

namespace kelto::platform {

namespace {

bool parse_pid(std::string_view text, pid_t& out) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size() && out > 0;
}

// Every pid of the system, or nothing when /proc cannot be listed.
std::optional<std::vector<pid_t>> all_pids() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return std::nullopt;
  std::vector<pid_t> pids;
  errno = 0;
  while (auto* entry = ::readdir(dir)) {
    pid_t pid = 0;
    if (parse_pid(entry->d_name, pid)) pids.push_back(pid);
    errno = 0;
  }
  bool failed = errno != 0;
  ::closedir(dir);
  if (failed) return std::nullopt;
  return pids;
}

// Whether `pid` is an exited, unreaped child of ours (a wait that neither
// hangs nor reaps).
bool unreaped_child(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == pid;
}

}  // namespace

Result<SessionAnchor> anchor_session(pid_t pid) {
  if (pid < 2 || pid == ::getpid()) return fail(anchor_code::kInvalid);
  auto stat = read_process_stat(pid);
  if (!stat || stat->pid != pid) return fail(anchor_code::kUnreadable);
  if (stat->zombie()) return fail(anchor_code::kInvalid);
  if (::getsid(pid) != pid) return fail(anchor_code::kInvalid);
  auto start = start_time_of(*stat);
  if (!start) return fail(anchor_code::kUnreadable);
  return SessionAnchor{.leader = pid, .start = *start};
}

Status verify_anchor(const SessionAnchor& anchor) {
  auto stat = read_process_stat(anchor.leader);
  if (!stat || stat->pid != anchor.leader) return fail(anchor_code::kUnreadable);
  auto start = start_time_of(*stat);
  if (!start) return fail(anchor_code::kUnreadable);
  if (*start != anchor.start) return fail(anchor_code::kInvalid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  if (stat->zombie()) {
    // A leader whose other threads are still exiting shows as a zombie
    // before a wait can report it: give them the same 50 ms.
    for (;;) {
      if (unreaped_child(anchor.leader)) return ok();
      if (std::chrono::steady_clock::now() >= deadline) return fail(anchor_code::kInvalid);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  for (;;) {
    pid_t session = ::getsid(anchor.leader);
    if (session == anchor.leader) return ok();
    if (session >= 0 || errno != ESRCH || std::chrono::steady_clock::now() >= deadline) {
      return fail(anchor_code::kInvalid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Result<std::vector<pid_t>> live_session_members(const SessionAnchor& anchor) {
  if (auto verified = verify_anchor(anchor); !verified) return std::unexpected(verified.error());
  auto pids = all_pids();
  if (!pids) return fail(anchor_code::kUnreadable);
  std::vector<pid_t> members;
  for (pid_t pid : *pids) {
    if (pid == anchor.leader) continue;
    auto stat = read_process_stat(pid);
    if (!stat) {
      if (stat.error() == "process_not_found") continue;  // gone meanwhile
      return fail(anchor_code::kUnreadable);
    }
    if (stat->pid != pid) return fail(anchor_code::kUnreadable);
    if (stat->session != anchor.leader || stat->zombie()) continue;
    members.push_back(pid);
  }
  if (auto verified = verify_anchor(anchor); !verified) return std::unexpected(verified.error());
  return members;
}

Status signal_session_members(const SessionAnchor& anchor, int signal) {
  auto members = live_session_members(anchor);
  if (!members) return std::unexpected(members.error());
  for (pid_t pid : *members) {
    // The member may have gone and its pid been reused: check again right
    // before the signal.
    auto stat = read_process_stat(pid);
    if (!stat) {
      if (stat.error() == "process_not_found") continue;
      return fail(anchor_code::kUnreadable);
    }
    if (stat->session != anchor.leader || stat->zombie()) continue;
    if (auto verified = verify_anchor(anchor); !verified) return verified;
    if (::kill(pid, signal) != 0 && errno != ESRCH) return fail(anchor_code::kSignalFailed);
  }
  return ok();
}

}  // namespace kelto::platform
