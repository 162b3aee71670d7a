#pragma once

// The processes of one process session, anchored on its leader: the leader's
// pid and start time, so a later process that reuses the pid is never taken
// for it. Owners of a session (an agent shell, a short-lived worker) use this
// to list what still runs in it, to signal it, and to tell whether a process
// of the current user belongs to it.
//
// Failures carry neutral codes, which each owner maps to codes of its own:
//   "process_status_unavailable": a process's record cannot be read, or
//     names another process, or the work was cancelled or ran out of time;
//   "process_anchor_invalid": the anchor no longer names a live leader of
//     its own session (another start time, a reaped leader, a leader that
//     left the session);
//   "process_stop_failed": a member could not be signalled.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <span>
#include <vector>

#include "kelto_core/result.hpp"
#include "kelto_platform/process.hpp"

namespace kelto::platform {

// One process as a snapshot saw it; two entries name the same process when
// all four members are equal.
struct SessionProcess {
  StartTime start;
  pid_t pid = 0;
  bool in_session = false;
  friend bool operator==(const SessionProcess&, const SessionProcess&) = default;
};

class SessionMembership {
 public:
  // Anchors on `leader`, which must be a live (not zombie) process that
  // leads its own session; "process_anchor_invalid" otherwise.
  [[nodiscard]] static Result<SessionMembership> anchor(pid_t leader);
  // An anchor measured earlier.
  [[nodiscard]] static SessionMembership anchored(pid_t leader, StartTime start) {
    return SessionMembership(leader, start);
  }

  [[nodiscard]] pid_t leader() const noexcept { return leader_; }
  [[nodiscard]] StartTime start() const noexcept { return start_; }

  // Whether the anchor still names the same process, leading its session.
  // A zombie leader counts only while it is an unreaped child of this
  // process (so its pid cannot have been reused). Nothing is reaped.
  [[nodiscard]] Status verify() const;

  // The live members other than the leader (zombies skipped), in pid order;
  // the anchor is verified before and after the listing.
  [[nodiscard]] Result<std::vector<SessionProcess>> live_members() const;

  // Sends `signal` to every live member other than the leader, each through
  // a pidfd opened while it was seen in the session; one that vanished
  // meanwhile counts as signalled.
  [[nodiscard]] Status signal_members(int signal) const;

  // Every live process of the current user, in pid order, flagged when it is
  // in this session and not in `excluded`. The anchor is verified first; a
  // raised cancel flag or a passed deadline fails the snapshot.
  [[nodiscard]] Result<std::vector<SessionProcess>> snapshot(std::span<const pid_t> excluded,
                                                            std::chrono::steady_clock::time_point deadline,
                                                            const std::atomic<bool>& cancel) const;

  friend bool operator==(const SessionMembership&, const SessionMembership&) = default;

 private:
  SessionMembership(pid_t leader, StartTime start) : leader_(leader), start_(start) {}

  pid_t leader_ = 0;
  StartTime start_;
};

}  // namespace kelto::platform
