#pragma once

// A process session anchored on its leader: the leader's pid and start time,
// so a pid that the kernel hands to another process is never taken for the
// leader. Owners of short-lived workers that they start with setsid use it
// to find, signal and wait out everything the worker left in its session.
//
// Failures carry the neutral codes below; owners map them to their own.

#include <sys/types.h>

#include <string_view>
#include <vector>

#include "kelto_core/result.hpp"
#include "kelto_platform/process.hpp"

namespace kelto::platform {

namespace anchor_code {
// The anchored process cannot be read, or its record names another pid.
inline constexpr std::string_view kUnreadable = "process_anchor_unreadable";
// The process is not (or no longer) the anchored session leader.
inline constexpr std::string_view kInvalid = "process_anchor_invalid";
// A member could not be signalled.
inline constexpr std::string_view kSignalFailed = "process_anchor_signal_failed";
}  // namespace anchor_code

struct SessionAnchor {
  pid_t leader = 0;
  StartTime start;
};

// Anchors the session that `pid` has just started to lead: a pid of at
// least 2 other than ours, readable and naming itself, not a zombie, and its
// own session leader.
[[nodiscard]] Result<SessionAnchor> anchor_session(pid_t pid);

// Whether the anchored process is still the leader it was, without reaping
// anything. A zombie passes only when it is our unreaped child. A session
// query that finds no process is retried every 1 ms for up to 50 ms.
[[nodiscard]] Status verify_anchor(const SessionAnchor& anchor);

// The live members of the session other than its leader (zombies skipped),
// with the anchor verified before and after the listing.
[[nodiscard]] Result<std::vector<pid_t>> live_session_members(const SessionAnchor& anchor);

// Sends `signal` to every live member other than the leader, re-checking
// each member's session and the anchor right before its signal. A member
// that has gone meanwhile counts as signalled.
[[nodiscard]] Status signal_session_members(const SessionAnchor& anchor, int signal);

}  // namespace kelto::platform
