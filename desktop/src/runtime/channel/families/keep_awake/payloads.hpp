#pragma once

// The keep awake family's operations and their payload types (see
// protocol/payload_type.hpp).

#include "runtime/channel/protocol/payload_type.hpp"
#include "runtime/channel/families/keep_awake/power_payloads.hpp"

namespace kelto::runtime_control {

KELTO_CONTROL_PAYLOAD(power_keep_awake_acquire, KeepAwakeAcquire)
KELTO_CONTROL_PAYLOAD(power_keep_awake_renew, KeepAwakeRenew)
KELTO_CONTROL_PAYLOAD(power_keep_awake_release, KeepAwakeRelease)
KELTO_CONTROL_PAYLOAD(power_keep_awake_release_all, NoFields)
KELTO_CONTROL_PAYLOAD(power_keep_awake_status, NoFields)

}  // namespace kelto::runtime_control
