#include "kelto_platform/process_control.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kelto::platform {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kStatusUnavailable = "process_status_unavailable";
constexpr std::string_view kAnchorInvalid = "process_anchor_invalid";
constexpr std::string_view kStopFailed = "process_stop_failed";

// The process list never grows past this many ids; a system with more
// processes cannot be walked within the bounds the callers promise.
constexpr std::size_t kProcessLimit = 65536;
constexpr auto kAnchorDeadline = std::chrono::milliseconds(50);
constexpr auto kRoundDeadline = std::chrono::milliseconds(50);
constexpr int kRoundLimit = 16;

// A process's record, or nothing when it has gone; an unreadable record of a
// process that is still there fails.
Result<std::optional<ProcessStat>> stat_if_present(pid_t pid) {
  auto stat = read_process_stat(pid);
  if (stat) {
    if (stat->pid != pid) return fail(kStatusUnavailable);
    return std::optional<ProcessStat>(*stat);
  }
  if (stat.error() == "process_not_found") return std::optional<ProcessStat>();
  return fail(kStatusUnavailable);
}

bool anchored_to(const ProcessStat& stat, const ProcessAnchor& anchor) {
  auto start = start_time_of(stat);
  return start && stat.pid == anchor.pid && *start == anchor.start;
}

Status send_through_pidfd(int pidfd, int signal) {
  if (::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0 || errno == ESRCH) return ok();
  return fail(kStopFailed);
}

// Signals `member` of the session `leader` leads: the pidfd is opened after
// the member was seen and checked against it afterwards, and the leader is
// verified last, so neither a reused pid nor a reused session is signalled.
// True when the signal was sent, false when the member had gone.
Result<bool> signal_member(const ProcessAnchor& leader, const ProcessAnchor& member, int signal) {
  auto handle = open_pidfd(member.pid);
  if (!handle) {
    if (handle.error() == "process_not_found") return false;
    return fail(kStatusUnavailable);
  }
  auto after = KELTO_TRY(stat_if_present(member.pid));
  if (!after || after->zombie()) return false;
  if (!anchored_to(*after, member) || after->session != leader.pid) return fail(kStatusUnavailable);
  KELTO_TRY_STATUS(verify_process_anchor(leader));
  if (::syscall(SYS_pidfd_send_signal, handle->get(), signal, nullptr, 0) == 0) return true;
  if (errno == ESRCH) return false;
  return fail(kStopFailed);
}

std::optional<std::string> read_proc_file(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

template <class T>
bool parse_number(std::string_view text, T& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

bool private_directory_of(const struct stat& info, uid_t owner) {
  return S_ISDIR(info.st_mode) && info.st_uid == owner && (info.st_mode & 0022) == 0;
}

}  // namespace

Result<std::vector<pid_t>> process_ids() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return fail(kStatusUnavailable);
  std::vector<pid_t> ids;
  errno = 0;
  bool overflow = false;
  while (auto* entry = ::readdir(dir)) {
    pid_t pid = 0;
    if (!parse_number(std::string_view(entry->d_name), pid) || pid < 2) continue;
    if (ids.size() == kProcessLimit) {
      overflow = true;
      break;
    }
    ids.push_back(pid);
  }
  bool failed = errno != 0;
  ::closedir(dir);
  if (failed || overflow || ids.empty()) return fail(kStatusUnavailable);
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Result<ProcessAnchor> anchor_of(pid_t pid) {
  auto stat = read_process_stat(pid);
  if (!stat || stat->pid != pid) return fail(kStatusUnavailable);
  auto start = start_time_of(*stat);
  if (!start) return fail(kStatusUnavailable);
  return ProcessAnchor{pid, *start};
}

bool exited_unreaped_child(pid_t pid) {
  siginfo_t info{};
  return pid > 0 && ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

Status verify_process_anchor(const ProcessAnchor& anchor) {
  if (anchor.pid <= 1) return fail(kAnchorInvalid);
  const auto deadline = Clock::now() + kAnchorDeadline;
  for (;;) {
    auto stat = read_process_stat(anchor.pid);
    if (!stat || stat->pid != anchor.pid) return fail(kStatusUnavailable);
    auto start = start_time_of(*stat);
    if (!start) return fail(kStatusUnavailable);
    if (*start != anchor.start) return fail(kAnchorInvalid);
    if (stat->zombie()) {
      // Only an unreaped child of ours keeps its pid while it is a zombie;
      // a leader whose other threads are still exiting shows as one a
      // moment before the wait can report it.
      if (exited_unreaped_child(anchor.pid)) return ok();
    } else {
      errno = 0;
      pid_t session = ::getsid(anchor.pid);
      if (session == anchor.pid) return ok();
      if (session >= 0 || errno != ESRCH) return fail(kAnchorInvalid);
    }
    if (Clock::now() >= deadline) return fail(kAnchorInvalid);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Result<ProcessAnchor> capture_session_leader(pid_t pid) {
  if (pid <= 1 || pid == ::getpid()) return fail(kAnchorInvalid);
  auto stat = read_process_stat(pid);
  if (!stat || stat->pid != pid) return fail(kStatusUnavailable);
  if (stat->zombie() || ::getsid(pid) != pid) return fail(kAnchorInvalid);
  auto start = start_time_of(*stat);
  if (!start) return fail(kStatusUnavailable);
  return ProcessAnchor{pid, *start};
}

Result<fs::path> executable_path(pid_t pid) {
  std::array<char, 4096> buffer{};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t size = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (size < 1 || static_cast<std::size_t>(size) >= buffer.size()) return fail(kStatusUnavailable);
  return fs::path(std::string(buffer.data(), static_cast<std::size_t>(size)));
}

Result<std::uint64_t> resident_bytes(pid_t pid) {
  auto text = read_proc_file(pid, "statm");
  if (!text) return fail(kStatusUnavailable);
  // "size resident shared text lib data dt", in pages.
  std::string_view rest(*text);
  auto space = rest.find(' ');
  if (space == std::string_view::npos) return fail(kStatusUnavailable);
  rest.remove_prefix(space + 1);
  auto end = rest.find(' ');
  std::uint64_t pages = 0;
  if (end == std::string_view::npos || !parse_number(rest.substr(0, end), pages)) return fail(kStatusUnavailable);
  long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return fail(kStatusUnavailable);
  const auto page_size = static_cast<std::uint64_t>(page);
  if (pages > std::numeric_limits<std::uint64_t>::max() / page_size) return std::numeric_limits<std::uint64_t>::max();
  return pages * page_size;
}

Result<uid_t> process_uid(pid_t pid) {
  auto text = read_proc_file(pid, "status");
  if (!text) return fail(kStatusUnavailable);
  // "Uid:\treal\teffective\tsaved\tfilesystem": the effective one acts.
  auto at = text->find("\nUid:\t");
  if (at == std::string::npos) return fail(kStatusUnavailable);
  std::string_view line(text->data() + at + 6, text->size() - at - 6);
  line = line.substr(0, line.find('\n'));
  auto tab = line.find('\t');
  if (tab == std::string_view::npos) return fail(kStatusUnavailable);
  line.remove_prefix(tab + 1);
  uid_t uid = 0;
  if (!parse_number(line.substr(0, line.find('\t')), uid)) return fail(kStatusUnavailable);
  return uid;
}

Status signal_anchored(const ProcessAnchor& anchor, int signal) {
  auto handle = open_pidfd(anchor.pid);
  if (!handle) {
    if (handle.error() == "process_not_found") return ok();
    return fail(kStatusUnavailable);
  }
  // Checked after opening: the pidfd now holds the process that carries the
  // anchor's start time, or another one that must not be touched.
  auto stat = KELTO_TRY(stat_if_present(anchor.pid));
  if (!stat) return ok();
  if (!anchored_to(*stat, anchor)) return fail(kAnchorInvalid);
  return send_through_pidfd(handle->get(), signal);
}

Result<bool> has_live_children(const ProcessAnchor& leader, std::span<const ProcessAnchor> idle_helpers) {
  const auto deadline = Clock::now() + kRoundDeadline;
  std::optional<std::vector<pid_t>> previous;
  for (int round = 0;; ++round) {
    if (round > 0) {
      if (Clock::now() >= deadline || round >= kRoundLimit) return fail(kStatusUnavailable);
      if (previous) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    bool conclusive = true;
    std::vector<pid_t> seen;
    auto step = [&]() -> Result<bool> {
      KELTO_TRY_STATUS(verify_process_anchor(leader));
      auto ids = KELTO_TRY(process_ids());
      for (pid_t pid : ids) {
        if (pid == leader.pid) continue;
        auto stat = stat_if_present(pid);
        if (!stat) {
          conclusive = false;
          continue;
        }
        if (!*stat || (*stat)->session != leader.pid) continue;
        if ((*stat)->zombie()) {
          seen.push_back(pid);
          continue;
        }
        auto start = start_time_of(**stat);
        if (!start) {
          conclusive = false;
          continue;
        }
        const ProcessAnchor member{pid, *start};
        if (std::ranges::find(idle_helpers, member) == idle_helpers.end()) return true;
        seen.push_back(pid);
      }
      KELTO_TRY_STATUS(verify_process_anchor(leader));
      return false;
    };
    auto live = step();
    if (!live) {
      if (live.error() != kStatusUnavailable) return live;
      conclusive = false;
    } else if (*live) {
      return true;
    }
    if (!conclusive) {
      previous.reset();
      continue;
    }
    if (previous && *previous == seen) return false;
    previous = std::move(seen);
  }
}

Result<NetworkHostFile> network_host_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(kStatusUnavailable);
  struct stat info {};
  bool read = ::fstat(fd, &info) == 0;
  ::close(fd);
  if (!read || !S_ISREG(info.st_mode) || info.st_size <= 0 || (info.st_mode & 0111) == 0 ||
      (info.st_mode & 0022) != 0 || (info.st_uid != 0 && info.st_uid != ::geteuid())) {
    return fail(kStatusUnavailable);
  }
  return NetworkHostFile{
      .device = static_cast<std::int64_t>(info.st_dev),
      .inode = static_cast<std::uint64_t>(info.st_ino),
      .size = static_cast<std::int64_t>(info.st_size),
      .modified_seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec),
      .modified_nanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_nsec),
      .changed_seconds = static_cast<std::int64_t>(info.st_ctim.tv_sec),
      .changed_nanoseconds = static_cast<std::int64_t>(info.st_ctim.tv_nsec),
      .mode = static_cast<std::uint32_t>(info.st_mode),
      .owner = static_cast<std::uint32_t>(info.st_uid),
  };
}

Result<fs::path> system_shell_target() { return system_shell_target("/bin/sh", 0); }

Result<fs::path> system_shell_target(const fs::path& link, uid_t owner) {
  if (!link.is_absolute() || !link.has_filename()) return fail(kStatusUnavailable);
  // The folders are judged where they really are: on merged systems "/bin"
  // is itself a link into "/usr".
  std::error_code error;
  const fs::path folder = fs::canonical(link.parent_path(), error);
  if (error) return fail(kStatusUnavailable);
  for (fs::path at = folder;; at = at.parent_path()) {
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0 || !private_directory_of(info, owner)) return fail(kStatusUnavailable);
    if (at == at.root_path()) break;
  }
  const fs::path entry = folder / link.filename();
  struct stat info {};
  if (::lstat(entry.c_str(), &info) != 0 || !S_ISLNK(info.st_mode) || info.st_uid != owner) {
    return fail(kStatusUnavailable);
  }
  const fs::path target = fs::canonical(entry, error);
  if (error) return fail(kStatusUnavailable);
  if (target == entry || target == fs::path("/bin/sh")) return fail(kStatusUnavailable);
  struct stat shell {};
  if (::stat(target.c_str(), &shell) != 0 || !S_ISREG(shell.st_mode) || (shell.st_mode & 0111) == 0) {
    return fail(kStatusUnavailable);
  }
  return target;
}

Result<bool> MemoryWatchAnchor::enforce(std::uint64_t limit_bytes) const {
  KELTO_TRY_STATUS(verify_process_anchor(leader_));
  auto ids = KELTO_TRY(process_ids());
  std::uint64_t total = 0;
  std::optional<ProcessAnchor> candidate;
  std::uint64_t candidate_size = 0;
  for (pid_t pid : ids) {
    auto stat = stat_if_present(pid);
    if (!stat || !*stat || (*stat)->session != leader_.pid || (*stat)->zombie()) continue;
    auto resident = resident_bytes(pid);
    if (!resident) continue;
    total = *resident > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                        : total + *resident;
    if (pid == leader_.pid) continue;
    auto start = start_time_of(**stat);
    if (!start) continue;
    // Ascending pids: of equal sizes the lower pid stays.
    if (!candidate || *resident > candidate_size) {
      candidate = ProcessAnchor{pid, *start};
      candidate_size = *resident;
    }
  }
  if (total <= limit_bytes || !candidate) return false;
  return signal_member(leader_, *candidate, SIGKILL);
}

}  // namespace kelto::platform
