#pragma once

// A process group this process started and stops: the group id, the
// leader's pidfd and start time, and the one stop sequence every owner of a
// process tree uses (TERM, a grace period, KILL, then confirmation that
// nothing of the group runs any more).
//
// Failures carry the neutral "process_group_*" codes below. Each owner
// answers codes of its own subsystem, so it maps them with a GroupCodes
// table of its own.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kelto_core/result.hpp"
#include "kelto_core/unique_fd.hpp"
#include "kelto_platform/process.hpp"

namespace kelto::platform {

namespace group_code {
// The process does not lead a group of its own, or a group id below 2 or
// the caller's own group was given to confirm_gone.
inline constexpr std::string_view kNotOwned = "process_group_not_owned";
// The child shares the caller's own group.
inline constexpr std::string_view kParentCollision = "process_group_parent_collision";
// A signal for group 0 or 1 or for the caller's own group: nothing was sent.
inline constexpr std::string_view kInvalid = "process_group_invalid";
inline constexpr std::string_view kSignalFailed = "process_group_signal_failed";
// Something of the group still runs at the deadline.
inline constexpr std::string_view kTeardownUnconfirmed = "process_group_teardown_unconfirmed";
// The leader's state cannot be read.
inline constexpr std::string_view kLeaderUnobservable = "process_group_leader_unobservable";
// The leader outlived the wait after KILL.
inline constexpr std::string_view kLeaderSurvived = "process_group_leader_survived";
}  // namespace group_code

// The codes one owner answers in place of the neutral ones; an empty entry
// keeps the neutral code.
struct GroupCodes {
  std::string_view not_owned;
  std::string_view parent_collision;
  std::string_view invalid;
  std::string_view signal_failed;
  std::string_view teardown_unconfirmed;
  std::string_view leader_unobservable;
  std::string_view leader_survived;

  // The owner's code for a neutral one; any other code passes unchanged.
  [[nodiscard]] Reason map(const Reason& reason) const;
};

struct TerminateOptions {
  enum class Scope : std::uint8_t {
    // TERM goes to the group even when its leader has exited, and the grace
    // ends early only once the leader has exited and nothing of the group
    // runs.
    group,
    // The group is signalled only while its leader runs, and the grace ends
    // as soon as the leader has exited.
    leader,
  };

  std::chrono::nanoseconds grace{};  // from TERM to KILL
  Scope scope = Scope::group;
  // How long the leader may take to die after KILL (kLeaderSurvived after
  // that); none: as long as it takes.
  std::optional<std::chrono::nanoseconds> kill_wait = std::nullopt;
  // How long the group may take to empty once the leader has gone.
  std::chrono::nanoseconds confirmation = std::chrono::seconds(2);
  // How often a group whose leader has gone is probed.
  std::chrono::milliseconds interval{20};
};

// One process this process may wait for: a pidfd where the kernel gives
// one, else the pid with its start time, so a later process that reuses the
// pid is never taken for it. Dropping it neither signals nor reaps.
class ProcessHandle {
 public:
  // A handle on `pid`, which must not have been reaped yet (a child of ours
  // that is still waitable); its start time is read after the pidfd opens,
  // so both describe one process.
  [[nodiscard]] static ProcessHandle open(pid_t pid);
  // A process whose status was collected already: it counts as exited and
  // is never signalled.
  [[nodiscard]] static ProcessHandle reaped(pid_t pid);

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  [[nodiscard]] bool was_reaped() const noexcept { return reaped_; }

  // Whether the process has exited (reaped or not). Fails with
  // "process_group_leader_unobservable".
  [[nodiscard]] Result<bool> exited() const;
  // Waits up to `timeout` for the exit; true when it came. The pidfd ends
  // the wait at once; without one the process is looked at every
  // `interval`. The process is left unreaped.
  [[nodiscard]] Result<bool> wait_exit(std::chrono::nanoseconds timeout,
                                       std::chrono::milliseconds interval = std::chrono::milliseconds(20)) const;
  // Sends `signal` to this process alone; one that has gone counts as
  // signalled.
  void signal(int signal) const;

 private:
  friend class ProcessGroup;
  ProcessHandle(pid_t pid, UniqueFd pidfd, std::optional<StartTime> start, bool reaped)
      : pid_(pid), pidfd_(std::move(pidfd)), start_(start), reaped_(reaped) {}

  pid_t pid_ = 0;
  UniqueFd pidfd_;
  std::optional<StartTime> start_;
  bool reaped_ = false;
};

class ProcessGroup {
 public:
  enum class Presence : std::uint8_t {
    gone,     // no member can run any more (unreaped exits do not count)
    running,  // a member can still run, or the members cannot be listed
    foreign,  // members this process may not signal
  };

  // The group a just-started child leads: the child must lead a group of
  // its own (kNotOwned) other than the caller's (kParentCollision). Opens a
  // handle on the leader and verifies, by its start time, that the process
  // behind the handle is the member that leads the group.
  [[nodiscard]] static Result<ProcessGroup> lead_by(pid_t leader);

  // A group checked earlier, taken up again by its id, with a handle on its
  // leader (ProcessHandle::reaped when the leader's status was collected
  // already: its pid may name another process by then).
  [[nodiscard]] static ProcessGroup pinned(pid_t group, ProcessHandle leader);
  // A group known by its id alone: it can be signalled, probed and
  // confirmed gone, and terminate only confirms it gone.
  [[nodiscard]] static ProcessGroup by_id(pid_t group);

  // The caller's own group, which it must lead (kNotOwned otherwise). Only
  // this group may signal the caller's own group.
  [[nodiscard]] static Result<ProcessGroup> own();

  ProcessGroup(ProcessGroup&&) noexcept = default;
  ProcessGroup& operator=(ProcessGroup&&) noexcept = default;
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;
  ~ProcessGroup() = default;

  [[nodiscard]] pid_t id() const noexcept { return id_; }
  [[nodiscard]] const ProcessHandle& leader() const noexcept { return leader_; }

  // Sends `signal` to every member. Group 0 or 1, or the caller's own group
  // unless this is own(), gives kInvalid and sends nothing; a failed send
  // gives kSignalFailed.
  [[nodiscard]] Status signal(int signal) const;
  // The same, except that a failed send to a group that is gone (or whose
  // members this process may not signal) counts as sent.
  [[nodiscard]] Status signal_unless_gone(int signal) const;

  // Probes the group with signal 0 and, while it answers, its member list.
  [[nodiscard]] Presence presence() const;

  // Waits until no member can run any more, probing at once and then every
  // `interval`. A group id below 2 or the caller's own group gives
  // kNotOwned; a member still running at the deadline kTeardownUnconfirmed.
  // Only a group that is gone counts: members this process may not signal
  // still exist.
  [[nodiscard]] Status confirm_gone(std::chrono::nanoseconds timeout,
                                    std::chrono::milliseconds interval = std::chrono::milliseconds(20)) const;

  // Stops the whole group: TERM, up to the grace, KILL when the grace ran
  // out, then confirmation. Answers whether KILL was needed. The leader is
  // left unreaped for its owner. A group whose leader was reaped already
  // is only confirmed gone, with the confirmation time-out: its id may name
  // another group by then.
  [[nodiscard]] Result<bool> terminate(const TerminateOptions& options) const;

 private:
  ProcessGroup(pid_t id, ProcessHandle leader, bool own)
      : id_(id), leader_(std::move(leader)), own_(own) {}

  // Whether a signal may go to this group at all.
  [[nodiscard]] bool signallable() const noexcept;

  pid_t id_ = 0;
  ProcessHandle leader_;
  bool own_ = false;
};

}  // namespace kelto::platform
