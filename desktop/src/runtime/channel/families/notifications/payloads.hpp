#pragma once

// Binds every operation of the notifications family to its payload type. The
// family's codec and handler include this; code that names payload_t of
// one of these operations must include it too (an unbound operation's
// payload type is incomplete, never silently another type).

#include "runtime/channel/protocol/payload_type.hpp"
#include "runtime/channel/families/notifications/notification_payloads.hpp"

namespace kelto::runtime_control {

KELTO_CONTROL_PAYLOAD(notification_deliver, NotificationDeliver)
KELTO_CONTROL_PAYLOAD(notification_encrypt_presentation, NotificationEncryptPresentation)
KELTO_CONTROL_PAYLOAD(notification_set_badge, NotificationSetBadge)
KELTO_CONTROL_PAYLOAD(notification_purge_activations, NotificationPurgeActivations)
KELTO_CONTROL_PAYLOAD(notification_clear_activations, NoFields)

}  // namespace kelto::runtime_control
