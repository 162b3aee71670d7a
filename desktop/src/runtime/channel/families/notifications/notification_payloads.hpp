#pragma once

// Payloads of the notification operations and the notification records they
// carry, as the control channel reads them. What values are acceptable is the
// notification subsystem's to decide; the reader checks only form.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelto_core/record.hpp"
#include "runtime/channel/protocol/payload_type.hpp"
#include "runtime/channel/protocol/wire_enum.hpp"

namespace kelto::runtime_control {
enum class NotificationTemplate : std::uint8_t { update, attention };
enum class NotificationUrgency : std::uint8_t { quiet, attention };
}  // namespace kelto::runtime_control

template <>
inline constexpr auto kelto::json::enum_names<kelto::runtime_control::NotificationTemplate> =
    std::array<std::string_view, 2>{"update", "attention"};
template <>
inline constexpr auto kelto::json::enum_names<kelto::runtime_control::NotificationUrgency> =
    std::array<std::string_view, 2>{"quiet", "attention"};

namespace kelto::runtime_control {

struct NotificationDeliveryEnvelope {
  std::uint8_t schema_version = 0;
  std::string notification_id;
  WireEnum<NotificationTemplate> template_kind;
  WireEnum<NotificationUrgency> urgency;
  std::string event;
  std::uint64_t source_version = 0;
  std::string route_token;
  std::string collapse_key;
  std::string thread_key;
  std::uint32_t badge_count = 0;
  bool play_sound = false;
  std::string expires_at;
  using E = NotificationDeliveryEnvelope;
  static constexpr auto keys = json::keys(
      json::required("schema_version", &E::schema_version),
      json::required("notification_id", &E::notification_id),
      json::required("template", &E::template_kind), json::required("urgency", &E::urgency),
      json::required("event", &E::event), json::required("source_version", &E::source_version),
      json::required("route_token", &E::route_token),
      json::required("collapse_key", &E::collapse_key),
      json::required("thread_key", &E::thread_key), json::required("badge_count", &E::badge_count),
      json::required("play_sound", &E::play_sound), json::required("expires_at", &E::expires_at));
};

struct NotificationPresentation {
  std::uint8_t schema_version = 0;
  std::optional<std::string> source_label;
  static constexpr auto keys =
      json::keys(json::required("schema_version", &NotificationPresentation::schema_version),
                 json::nullable("source_label", &NotificationPresentation::source_label));
};

struct NotificationDeliver {
  NotificationDeliveryEnvelope delivery;
  NotificationPresentation presentation;
  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("delivery", &NotificationDeliver::delivery),
                 json::required("presentation", &NotificationDeliver::presentation));
};

struct NotificationEncryptPresentation {
  NotificationDeliveryEnvelope delivery;
  NotificationPresentation presentation;
  std::string recipient_public_key_pem;
  std::string sender_key_id;
  std::string recipient_key_id;
  std::string tenant_id;
  std::string workspace_id;
  std::string host_id;
  std::string device_id;
  std::optional<std::uint64_t> binding_generation;
  using P = NotificationEncryptPresentation;
  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(
      json::required("delivery", &P::delivery), json::required("presentation", &P::presentation),
      json::required("recipient_public_key_pem", &P::recipient_public_key_pem),
      json::required("sender_key_id", &P::sender_key_id),
      json::required("recipient_key_id", &P::recipient_key_id),
      json::required("tenant_id", &P::tenant_id), json::required("workspace_id", &P::workspace_id),
      json::required("host_id", &P::host_id), json::required("device_id", &P::device_id),
      json::nullable("binding_generation", &P::binding_generation));
};

struct NotificationSetBadge {
  std::uint32_t badge_count = 0;
  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("badge_count", &NotificationSetBadge::badge_count));
};

struct NotificationPurgeActivations {
  std::vector<std::string> notification_ids;
  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("notification_ids", &NotificationPurgeActivations::notification_ids));
};

}  // namespace kelto::runtime_control
