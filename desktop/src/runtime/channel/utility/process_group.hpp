#pragma once

// Process-group helpers of the managed-service supervisor, over the
// platform's ProcessGroup. Their reason codes are written for the
// speech-to-text service; the supervisor translates them into the codes of
// the kind it handles.

#include <sys/types.h>

#include <chrono>

#include "kelto_core/result.hpp"
#include "kelto_platform/process_group.hpp"

namespace kelto::runtime_control::utility {

// The supervisor's answers for the platform's process-group failures.
inline constexpr platform::GroupCodes kManagedGroupCodes{
    .not_owned = "managed_stt_process_group_not_owned",
    .parent_collision = "managed_stt_process_group_parent_collision",
    .invalid = "managed_stt_process_group_invalid",
    .signal_failed = "managed_stt_process_group_signal_failed",
    .teardown_unconfirmed = "managed_tree_teardown_unconfirmed",
    .leader_unobservable = "managed_stt_status_unavailable",
    .leader_survived = "managed_stt_stop_failed",
};

// Whether the child exited within the time-out, asking every 50 ms. The
// child is left unreaped for its owner. Fails with
// "managed_stt_status_unavailable" when the question cannot be asked.
[[nodiscard]] Result<bool> wait_for_exit(pid_t child, std::chrono::nanoseconds timeout);

// Signals a whole process group; never group 0 or 1, nor the caller's own.
[[nodiscard]] Status send_unix_group_signal(pid_t group, int signal);

// The process group of a just-started child, which must lead a group of its
// own other than the caller's.
[[nodiscard]] Result<pid_t> verified_process_group(pid_t child);

}  // namespace kelto::runtime_control::utility
