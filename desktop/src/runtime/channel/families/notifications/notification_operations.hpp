#pragma once

// The notification family: post a system notification, encrypt its
// presentation for a paired phone, set the badge, and remove pending
// activations.

#include <chrono>

#include <memory>

#include "runtime/channel/dispatch/family_handler.hpp"
#include "runtime/channel/families/notifications/notification_services.hpp"

namespace kelto::runtime_control {

// How long a connection waits for the notification subsystem's worker; it
// holds the listener's dispatch lock meanwhile.
inline constexpr auto kNotificationWorkerDeadline = std::chrono::seconds(5);

// The family's services: the desktop application's notification state and
// the relay encryption of presentations for a paired phone.
struct NotificationsContext {
  std::shared_ptr<NotificationService> service;
  std::shared_ptr<RelayCrypto> relay_crypto;
};

// Without the desktop application the composition root registers the
// unavailable family ("native_notification_runtime_unavailable") instead.
[[nodiscard]] std::shared_ptr<FamilyHandler> notifications_handler(NotificationsContext context);

}  // namespace kelto::runtime_control
