#pragma once

// Binds every operation of the keep awake family to its payload type. The
// family's codec and handler include this; code that names payload_t of
// one of these operations must include it too (an unbound operation's
// payload type is incomplete, never silently another type).

#include "runtime/channel/protocol/payload_type.hpp"
#include "runtime/channel/families/keep_awake/power_payloads.hpp"

namespace kelto::runtime_control {

KELTO_CONTROL_PAYLOAD(power_keep_awake_acquire, KeepAwakeAcquire)
KELTO_CONTROL_PAYLOAD(power_keep_awake_renew, KeepAwakeRenew)
KELTO_CONTROL_PAYLOAD(power_keep_awake_release, KeepAwakeRelease)
KELTO_CONTROL_PAYLOAD(power_keep_awake_release_all, NoFields)
KELTO_CONTROL_PAYLOAD(power_keep_awake_status, NoFields)

}  // namespace kelto::runtime_control
