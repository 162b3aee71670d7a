#pragma once

// The notifications family's operations and their payload types (see
// protocol/payload_type.hpp).

#include "runtime/channel/protocol/payload_type.hpp"
#include "runtime/channel/families/notifications/notification_payloads.hpp"

namespace kelto::runtime_control {

KELTO_CONTROL_PAYLOAD(notification_deliver, NotificationDeliver)
KELTO_CONTROL_PAYLOAD(notification_encrypt_presentation, NotificationEncryptPresentation)
KELTO_CONTROL_PAYLOAD(notification_set_badge, NotificationSetBadge)
KELTO_CONTROL_PAYLOAD(notification_purge_activations, NotificationPurgeActivations)
KELTO_CONTROL_PAYLOAD(notification_clear_activations, NoFields)

}  // namespace kelto::runtime_control
