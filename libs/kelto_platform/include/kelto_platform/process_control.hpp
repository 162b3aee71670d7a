#pragma once

// Process control over one captured process session, beside
// session_membership.hpp: the process table as a list of ids, anchors on
// single processes (pid and start time, so a reused pid is never acted on),
// their executable, resident size and owner, a signal sent only through a
// pidfd whose process was checked against its anchor after opening, the
// "has the session still work running" question asked without reaping, the
// identity of a shell executable, and the memory watch that stops the
// largest member of a session over its limit.
//
// Failures carry the neutral codes of session_membership.hpp:
//   "process_status_unavailable", "process_anchor_invalid",
//   "process_stop_failed".

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "kelto_core/result.hpp"
#include "kelto_core/unique_fd.hpp"
#include "kelto_platform/process.hpp"

namespace kelto::platform {

// One process instance: equal only when pid and start time are equal.
struct ProcessAnchor {
  pid_t pid = 0;
  StartTime start;
  friend bool operator==(const ProcessAnchor&, const ProcessAnchor&) = default;
};

// Every process id of the system, at least 2, ascending and distinct.
[[nodiscard]] Result<std::vector<pid_t>> process_ids();

// The anchor of a live process, read now.
[[nodiscard]] Result<ProcessAnchor> anchor_of(pid_t pid);

// Whether the anchor still names the same process, leading its own session.
// A zombie counts only while it is an unreaped child of this process; it is
// never reaped here. A leader between exiting and becoming a zombie is
// waited for up to 50 ms.
[[nodiscard]] Status verify_process_anchor(const ProcessAnchor& anchor);

// The anchor of a freshly started session leader: pid above 1, not this
// process, alive and leading its own session; "process_anchor_invalid"
// otherwise.
[[nodiscard]] Result<ProcessAnchor> capture_session_leader(pid_t pid);

// Whether `pid` is an exited child of this process still waiting to be
// reaped; asked without reaping it.
[[nodiscard]] bool exited_unreaped_child(pid_t pid);

// The executable a process runs (the kernel's link), its resident size in
// bytes and its real user id.
[[nodiscard]] Result<std::filesystem::path> executable_path(pid_t pid);
[[nodiscard]] Result<std::uint64_t> resident_bytes(pid_t pid);
[[nodiscard]] Result<uid_t> process_uid(pid_t pid);

// Sends `signal` to the process the anchor names, through a pidfd opened
// and then checked against the anchor, so a process that took over the pid
// is never signalled. A process that has gone counts as signalled;
// "process_anchor_invalid" when the pid names another process.
[[nodiscard]] Status signal_anchored(const ProcessAnchor& anchor, int signal);

// Whether a session still runs anything besides its leader and the idle
// helpers recorded for it. False needs two identical views in a row in
// which every other member is a zombie or an idle helper; true needs one
// member that is neither. "process_status_unavailable" when no two views
// agree within 50 ms or 16 rounds.
[[nodiscard]] Result<bool> has_live_children(const ProcessAnchor& leader, std::span<const ProcessAnchor> idle_helpers);

// The file identity of an executable, compared field by field.
struct NetworkHostFile {
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanoseconds = 0;
  std::uint32_t mode = 0;
  std::uint32_t owner = 0;
  friend bool operator==(const NetworkHostFile&, const NetworkHostFile&) = default;
};

// Opens `path` without following a final link: a regular, non-empty file
// with an execute bit, writable by neither group nor others, owned by root
// or by this process's effective user.
[[nodiscard]] Result<NetworkHostFile> network_host_file(const std::filesystem::path& path);

// The shell that "/bin/sh" runs: the target of the link, which must be a
// symbolic link owned by root in directories owned by root and writable by
// neither group nor others, canonicalised; a target that is "/bin/sh"
// itself is refused.
[[nodiscard]] Result<std::filesystem::path> system_shell_target();
// The same for another link (tests point it at links of their own, owned by
// the user they run as when `owner` says so).
[[nodiscard]] Result<std::filesystem::path> system_shell_target(const std::filesystem::path& link, uid_t owner);

// The session's memory watch: when the resident size of every process of
// the anchored session together exceeds `limit_bytes`, the largest member
// other than the leader (the lower pid of equal ones) is killed. True when
// one was.
class MemoryWatchAnchor {
 public:
  explicit MemoryWatchAnchor(ProcessAnchor leader) : leader_(leader) {}
  [[nodiscard]] Result<bool> enforce(std::uint64_t limit_bytes) const;
  [[nodiscard]] const ProcessAnchor& leader() const noexcept { return leader_; }

 private:
  ProcessAnchor leader_;
};

}  // namespace kelto::platform
