#pragma once

// What the notification operations use of the notification subsystem (the
// desktop application's notification state) and of relay encryption.

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "runtime/channel/families/notifications/notification_payloads.hpp"
#include "runtime/channel/families/notifications/responses.hpp"

namespace kelto::runtime_control {

struct NativeNotificationDeliveryResult {
  std::optional<std::string> reason_code;
  bool delivered = false;
  bool retryable = false;
};

struct NativeNotificationBadgeResult {
  std::string reason_code;
  bool accepted = false;
};

// The application's notification state, reached through the desktop
// application the session was started with.
class NotificationService {
 public:
  virtual ~NotificationService() = default;
  // Posts from a worker of the notification subsystem; the future completes
  // with its result.
  virtual std::future<NativeNotificationDeliveryResult> deliver_from_runtime(
      NotificationDeliveryEnvelope delivery, NotificationPresentation presentation) = 0;
  virtual std::future<NativeNotificationBadgeResult> set_badge_from_runtime(std::uint32_t count) = 0;
  // The number removed; a failure's text is never passed on.
  virtual Result<std::uint64_t> purge_activations_from_runtime(
      const std::vector<std::string>& notification_ids) = 0;
  virtual Result<std::uint64_t> clear_activations_from_runtime() = 0;
  // The failed check's reason code, or nothing when the record is acceptable.
  virtual std::optional<std::string> validate_envelope(
      const NotificationDeliveryEnvelope& delivery, std::chrono::system_clock::time_point now) = 0;
  virtual std::optional<std::string> validate_presentation(
      const NotificationPresentation& presentation) = 0;
};

struct RelayEncryptionRequest {
  std::string recipient_public_key_pem;
  std::string sender_key_id;
  std::string recipient_key_id;
  json::Value plaintext;
  json::Value associated_data;
};

class RelayCrypto {
 public:
  static constexpr std::string_view kUnavailable = "runtime_control_unavailable";
  virtual ~RelayCrypto() = default;
  virtual Result<RelayEnvelope> encrypt_ios_relay_envelope(RelayEncryptionRequest request) = 0;
};


}  // namespace kelto::runtime_control
