#pragma once

// The gateway family's operations and their payload types (see
// protocol/payload_type.hpp).

#include "runtime/channel/protocol/payload_type.hpp"
#include "runtime/channel/families/durable/durable_records.hpp"

namespace kelto::runtime_control {

KELTO_CONTROL_PAYLOAD(gateway_admit, payload::GatewayAdmit)
KELTO_CONTROL_PAYLOAD(gateway_release, payload::GatewayRelease)
KELTO_CONTROL_PAYLOAD(gateway_publish_cursor, payload::GatewayPublishCursor)
KELTO_CONTROL_PAYLOAD(gateway_replay, payload::GatewayReplay)
KELTO_CONTROL_PAYLOAD(gateway_presence, payload::GatewayPresence)
KELTO_CONTROL_PAYLOAD(relay_bind, payload::RelayBind)
KELTO_CONTROL_PAYLOAD(relay_revoke, payload::RelayRevoke)
KELTO_CONTROL_PAYLOAD(relay_check, payload::RelayCheck)

}  // namespace kelto::runtime_control
