#include "kelto_platform/process_group.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace kelto::platform {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The longest single poll: a wait without a limit is a loop of these.
constexpr milliseconds kLongestPoll{60'000};

int poll_milliseconds(nanoseconds wait) {
  // Rounded up, so a wait never ends before its time.
  auto ms = std::chrono::ceil<milliseconds>(std::max(wait, nanoseconds::zero()));
  return static_cast<int>(std::min(ms, kLongestPoll).count());
}

std::optional<StartTime> start_of(pid_t pid) {
  auto stat = read_process_stat(pid);
  if (!stat) return std::nullopt;
  auto start = start_time_of(*stat);
  if (!start) return std::nullopt;
  return *start;
}

bool live_member(pid_t group, pid_t pid) {
  // A member that vanished or left the group since the listing is not
  // there any more.
  auto stat = read_process_stat(pid);
  return stat && stat->process_group == group && !stat->zombie();
}

}  // namespace

// ---------------------------------------------------------------- handle

ProcessHandle ProcessHandle::open(pid_t pid) {
  if (pid < 2) return reaped(pid);
  UniqueFd pidfd;
  if (auto opened = open_pidfd(pid)) pidfd = std::move(*opened);
  return ProcessHandle(pid, std::move(pidfd), start_of(pid), false);
}

ProcessHandle ProcessHandle::reaped(pid_t pid) { return ProcessHandle(pid, UniqueFd(), std::nullopt, true); }

Result<bool> ProcessHandle::exited() const {
  if (reaped_) return true;
  if (pidfd_) {
    for (;;) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      int n = ::poll(&p, 1, 0);
      if (n >= 0) return n > 0;
      if (errno != EINTR) return fail(group_code::kLeaderUnobservable);
    }
  }
  auto stat = read_process_stat(pid_);
  if (!stat) {
    if (stat.error() == "process_not_found") return true;
    return fail(group_code::kLeaderUnobservable);
  }
  if (stat->zombie()) return true;
  // A process that carries the pid now is another one.
  if (start_) {
    auto start = start_time_of(*stat);
    if (!start) return fail(group_code::kLeaderUnobservable);
    if (*start != *start_) return true;
  }
  return false;
}

Result<bool> ProcessHandle::wait_exit(nanoseconds timeout, milliseconds interval) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (KELTO_TRY(exited())) return true;
    auto now = Clock::now();
    if (now >= deadline) return false;
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      if (::poll(&p, 1, poll_milliseconds(deadline - now)) < 0 && errno != EINTR) {
        return fail(group_code::kLeaderUnobservable);
      }
    } else {
      std::this_thread::sleep_for(std::min<nanoseconds>(deadline - now, interval));
    }
  }
}

void ProcessHandle::signal(int signal) const {
  if (reaped_ || pid_ < 2) return;
  if (pidfd_) {
    (void)::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0);
    return;
  }
  if (start_ && start_of(pid_) != start_) return;
  (void)::kill(pid_, signal);
}

// ---------------------------------------------------------------- codes

Reason GroupCodes::map(const Reason& reason) const {
  const std::pair<std::string_view, std::string_view> table[] = {
      {group_code::kNotOwned, not_owned},
      {group_code::kParentCollision, parent_collision},
      {group_code::kInvalid, invalid},
      {group_code::kSignalFailed, signal_failed},
      {group_code::kTeardownUnconfirmed, teardown_unconfirmed},
      {group_code::kLeaderUnobservable, leader_unobservable},
      {group_code::kLeaderSurvived, leader_survived},
  };
  for (const auto& [neutral, own] : table) {
    if (reason == neutral && !own.empty()) return Reason(own);
  }
  return reason;
}

// ---------------------------------------------------------------- group

Result<ProcessGroup> ProcessGroup::lead_by(pid_t leader) {
  if (leader < 2) return fail(group_code::kNotOwned);
  pid_t group = ::getpgid(leader);
  if (group < 2 || group != leader) return fail(group_code::kNotOwned);
  if (leader == ::getpgrp()) return fail(group_code::kParentCollision);
  auto handle = ProcessHandle::open(leader);
  // The member checked above and the process behind the handle are one: the
  // same pid, leading the same group, with the same start time.
  auto stat = read_process_stat(leader);
  if (!stat || stat->process_group != group) return fail(group_code::kNotOwned);
  if (handle.start_) {
    auto start = start_time_of(*stat);
    if (!start || *start != *handle.start_) return fail(group_code::kNotOwned);
  }
  return ProcessGroup(group, std::move(handle), false);
}

ProcessGroup ProcessGroup::pinned(pid_t group, ProcessHandle leader) {
  return ProcessGroup(group, std::move(leader), false);
}

ProcessGroup ProcessGroup::by_id(pid_t group) { return ProcessGroup(group, ProcessHandle::reaped(group), false); }

Result<ProcessGroup> ProcessGroup::own() {
  pid_t self = ::getpid();
  if (self < 2 || ::getpgrp() != self) return fail(group_code::kNotOwned);
  return ProcessGroup(self, ProcessHandle::open(self), true);
}

bool ProcessGroup::signallable() const noexcept { return id_ >= 2 && (own_ || id_ != ::getpgrp()); }

Status ProcessGroup::signal(int signal) const {
  if (!signallable()) return fail(group_code::kInvalid);
  if (::kill(-id_, signal) != 0) return fail(group_code::kSignalFailed);
  return ok();
}

Status ProcessGroup::signal_unless_gone(int signal) const {
  if (!signallable()) return fail(group_code::kInvalid);
  if (::kill(-id_, signal) == 0) return ok();
  if (presence() != Presence::running) return ok();
  return fail(group_code::kSignalFailed);
}

ProcessGroup::Presence ProcessGroup::presence() const {
  if (::kill(-id_, 0) != 0) {
    if (errno == ESRCH) return Presence::gone;
    if (errno == EPERM) return Presence::foreign;
    return Presence::running;
  }
  // Linux keeps delivering to a group whose members have all exited but are
  // not reaped yet (the leader among them, or orphans waiting for init);
  // nothing of such a group runs any more, so it counts as gone.
  auto members = list_process_group(id_);
  if (!members) return Presence::running;
  bool live = std::ranges::any_of(*members, [this](pid_t pid) { return live_member(id_, pid); });
  return live ? Presence::running : Presence::gone;
}

Status ProcessGroup::confirm_gone(nanoseconds timeout, milliseconds interval) const {
  if (id_ < 2 || id_ == ::getpgrp()) return fail(group_code::kNotOwned);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (presence() == Presence::gone) return ok();
    if (Clock::now() >= deadline) return fail(group_code::kTeardownUnconfirmed);
    std::this_thread::sleep_for(interval);
  }
}

Result<bool> ProcessGroup::terminate(const TerminateOptions& options) const {
  using Scope = TerminateOptions::Scope;
  if (leader_.was_reaped()) {
    // The id may name someone else's group by now: look, never signal.
    KELTO_TRY_STATUS(confirm_gone(options.confirmation, options.interval));
    return false;
  }
  bool exited = KELTO_TRY(leader_.exited());
  bool forced = false;
  if (options.scope == Scope::group || !exited) {
    KELTO_TRY_STATUS(signal_unless_gone(SIGTERM));
    const auto deadline = Clock::now() + options.grace;
    for (;;) {
      exited = KELTO_TRY(leader_.exited());
      if (exited && (options.scope == Scope::leader || presence() != Presence::running)) break;
      auto now = Clock::now();
      if (now >= deadline) {
        KELTO_TRY_STATUS(signal_unless_gone(SIGKILL));
        forced = true;
        break;
      }
      auto slice = std::min<nanoseconds>(deadline - now, options.interval);
      if (exited) {
        std::this_thread::sleep_for(slice);
      } else {
        (void)KELTO_TRY(leader_.wait_exit(slice, options.interval));
      }
    }
  }
  if (forced) {
    if (options.kill_wait) {
      if (!KELTO_TRY(leader_.wait_exit(*options.kill_wait, options.interval))) {
        return fail(group_code::kLeaderSurvived);
      }
    } else {
      while (!KELTO_TRY(leader_.wait_exit(kLongestPoll, options.interval))) {
      }
    }
  }
  KELTO_TRY_STATUS(confirm_gone(options.confirmation, options.interval));
  return forced;
}

}  // namespace kelto::platform
