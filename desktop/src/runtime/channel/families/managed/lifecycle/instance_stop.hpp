#pragma once

// Stopping one managed instance (its whole process group, confirmed gone),
// removing exited extra instances before a launch decides where a new one
// goes, and joining the threads of system-one jobs whose engine went away.
// Codes are the generic "managed_stt_" forms; callers map them per kind.

#include <chrono>

#include "kelto_core/result.hpp"
#include "runtime/channel/families/managed/catalog.hpp"

namespace kelto::runtime_control::managed {
class SystemOneActor;
struct ManagedState;
}

namespace kelto::runtime_control::managed::lifecycle {

inline constexpr std::chrono::seconds kTermGrace{5};
inline constexpr std::chrono::seconds kGroupConfirmation{5};

// Whether the child exited within the time-out (not reaped); checks as soon
// as it ends and at least every 50 ms. "managed_stt_status_unavailable" when
// it cannot be asked.
[[nodiscard]] Result<bool> wait_for_child_exit(ManagedService& instance, std::chrono::nanoseconds timeout);

// SIGTERM to the group, up to 5 s for the child, SIGKILL to the group and at
// most `kill_wait` more ("managed_stt_stop_failed" when it still has not
// ended), then the group confirmed gone within 5 s
// ("managed_tree_teardown_unconfirmed"), the lease cleared and the log drain
// stopped. A child that already exited is not signalled, but the rest runs.
// A failure leaves the instance intact for its caller to keep.
[[nodiscard]] Status stop_managed_service(ManagedService& instance, std::chrono::milliseconds kill_wait);

// Stops and removes the exited extras of the kind, recording each in
// `exited` and retiring its receipt.
[[nodiscard]] Status reap_exited_extra_instances(ManagedServices& services, SystemOneActor& system_one,
                                                 ServiceKind kind, std::chrono::milliseconds kill_wait);

// Joins the finished system-one threads outside the services lock; a handle
// of the calling thread goes back into the list.
[[nodiscard]] Status drain_system_one_threads(ManagedState& state);

}  // namespace kelto::runtime_control::managed::lifecycle
