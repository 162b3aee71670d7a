#pragma once

// The response records of the notification family. Each is written through
// WireResponse::of: "kind" first, then its members in the order declared
// here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control {

struct NotificationDeliveryResponse {
  bool delivered = false;
  bool retryable = false;
  std::optional<std::string> reason_code;
  static constexpr std::string_view kind = "notification_delivery";
  static constexpr auto keys =
      json::keys(json::required("delivered", &NotificationDeliveryResponse::delivered),
                 json::required("retryable", &NotificationDeliveryResponse::retryable),
                 json::nullable("reason_code", &NotificationDeliveryResponse::reason_code));
};

// The relay envelope for a paired phone; "aad" keeps its members in ascending
// key order, as every generic JSON value does.
struct RelayEnvelope {
  std::uint32_t version = 1;
  std::string alg;
  std::string kid;
  std::string sender_key_id;
  std::string recipient_key_id;
  std::string ephemeral_public_key;
  std::string nonce;
  std::string ciphertext;
  json::Value aad;
  static constexpr auto keys = json::keys(
      json::required("version", &RelayEnvelope::version), json::required("alg", &RelayEnvelope::alg),
      json::required("kid", &RelayEnvelope::kid),
      json::required("sender_key_id", &RelayEnvelope::sender_key_id),
      json::required("recipient_key_id", &RelayEnvelope::recipient_key_id),
      json::required("ephemeral_public_key", &RelayEnvelope::ephemeral_public_key),
      json::required("nonce", &RelayEnvelope::nonce),
      json::required("ciphertext", &RelayEnvelope::ciphertext),
      json::required("aad", &RelayEnvelope::aad));
};

struct NotificationPresentationEnvelopeResponse {
  RelayEnvelope encrypted_envelope;
  static constexpr std::string_view kind = "notification_presentation_envelope";
  static constexpr auto keys = json::keys(
      json::required("encrypted_envelope", &NotificationPresentationEnvelopeResponse::encrypted_envelope));
};

struct NotificationBadgeResponse {
  bool accepted = false;
  std::string reason_code;
  static constexpr std::string_view kind = "notification_badge";
  static constexpr auto keys =
      json::keys(json::required("accepted", &NotificationBadgeResponse::accepted),
                 json::required("reason_code", &NotificationBadgeResponse::reason_code));
};

struct NotificationActivationCleanupResponse {
  std::uint64_t removed = 0;
  std::string reason_code;
  static constexpr std::string_view kind = "notification_activation_cleanup";
  static constexpr auto keys =
      json::keys(json::required("removed", &NotificationActivationCleanupResponse::removed),
                 json::required("reason_code", &NotificationActivationCleanupResponse::reason_code));
};

}  // namespace kelto::runtime_control
