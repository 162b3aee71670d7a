#include "runtime/channel/families/notifications/notification_operations.hpp"

#include "kelto_core/env.hpp"
#include "kelto_core/text.hpp"
#include "runtime/channel/dispatch/typed_family_handler.hpp"
#include "runtime/channel/families/notifications/payloads.hpp"
#include "runtime/channel/families/notifications/responses.hpp"

namespace kelto::runtime_control {

namespace {

constexpr std::string_view kRecipientInvalid = "notification_presentation_recipient_invalid";
constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ULL;

bool valid_recipient_field(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  auto trimmed = trim_unicode_whitespace(text);
  if (!trimmed || trimmed->size() != text.size()) return false;
  return !text::has_control_character(text);
}

WireResponse deliver(NotificationService& service, NotificationDeliver payload) {
  auto future = service.deliver_from_runtime(std::move(payload.delivery), std::move(payload.presentation));
  // A worker that never answers is treated like one that failed; the answer
  // must not wait forever while the dispatch lock is held.
  NativeNotificationDeliveryResult result{"desktop_notification_delivery_failed", false, true};
  if (future.valid() && future.wait_for(kNotificationWorkerDeadline) == std::future_status::ready) {
    result = future.get();
  }
  return WireResponse::of(
      NotificationDeliveryResponse{result.delivered, result.retryable, result.reason_code});
}

WireResponse set_badge(NotificationService& service, std::uint32_t count) {
  auto future = service.set_badge_from_runtime(count);
  NativeNotificationBadgeResult result{"desktop_notification_badge_failed", false};
  if (future.valid() && future.wait_for(kNotificationWorkerDeadline) == std::future_status::ready) {
    result = future.get();
  }
  return WireResponse::of(NotificationBadgeResponse{result.accepted, result.reason_code});
}

WireResponse encrypt(RelayCrypto& relay_crypto, NotificationService& service,
                     NotificationEncryptPresentation& p) {
  if (auto failed = service.validate_envelope(p.delivery, std::chrono::system_clock::now())) {
    return WireResponse::rejected(*failed);
  }
  if (auto failed = service.validate_presentation(p.presentation)) return WireResponse::rejected(*failed);
  if (!p.presentation.source_label) return WireResponse::rejected("notification_presentation_invalid");
  for (const std::string* field : {&p.sender_key_id, &p.recipient_key_id, &p.tenant_id,
                                   &p.workspace_id, &p.host_id, &p.device_id}) {
    if (!valid_recipient_field(*field)) return WireResponse::rejected(kRecipientInvalid);
  }
  if (p.recipient_public_key_pem.empty() || p.recipient_public_key_pem.size() > 4096) {
    return WireResponse::rejected(kRecipientInvalid);
  }
  if (p.binding_generation &&
      (*p.binding_generation < 1 || *p.binding_generation > kMaxSafeInteger)) {
    return WireResponse::rejected(kRecipientInvalid);
  }

  RelayEncryptionRequest request;
  request.recipient_public_key_pem = p.recipient_public_key_pem;
  request.sender_key_id = p.sender_key_id;
  request.recipient_key_id = p.recipient_key_id;
  request.plaintext = json::Object{};
  request.plaintext.push("schema_version", static_cast<std::uint64_t>(p.presentation.schema_version));
  request.plaintext.push("source_label", *p.presentation.source_label);
  json::Value aad = json::Object{};
  if (p.binding_generation) aad.push("binding_generation", *p.binding_generation);
  aad.push("category", p.delivery.event);
  aad.push("content_type", "notification_source_label_v1");
  aad.push("device_id", p.device_id);
  aad.push("host_id", p.host_id);
  aad.push("purpose", "notification_presentation");
  aad.push("recipient_key_id", p.recipient_key_id);
  aad.push("request_id", p.delivery.notification_id);
  aad.push("sender_key_id", p.sender_key_id);
  aad.push("state_version", p.delivery.source_version);
  aad.push("tenant_id", p.tenant_id);
  aad.push("workspace_id", p.workspace_id);
  request.associated_data = std::move(aad);

  auto envelope = relay_crypto.encrypt_ios_relay_envelope(std::move(request));
  // The failure's user message stays behind; only its code goes out.
  if (!envelope) return WireResponse::rejected(envelope.error().code());
  return WireResponse::of(NotificationPresentationEnvelopeResponse{std::move(*envelope)});
}

}  // namespace

namespace {

class NotificationsHandler final : public TypedFamilyHandler<Family::notifications> {
 public:
  explicit NotificationsHandler(NotificationsContext context) : c_(std::move(context)) {}

 protected:
  WireResponse serve_call(FamilyCall<Family::notifications> call, RequestContext) override {
    NotificationService& service = *c_.service;
    return std::visit(
        Overloaded{
            [&](Call<Operation::notification_deliver>& c) { return deliver(service, std::move(c.payload)); },
            [&](Call<Operation::notification_set_badge>& c) { return set_badge(service, c.payload.badge_count); },
            [&](Call<Operation::notification_encrypt_presentation>& c) {
              return encrypt(*c_.relay_crypto, service, c.payload);
            },
            [&](Call<Operation::notification_purge_activations>& c) {
              auto removed = service.purge_activations_from_runtime(c.payload.notification_ids);
              if (!removed) return WireResponse::rejected("notification_activation_cleanup_invalid");
              return WireResponse::of(
                  NotificationActivationCleanupResponse{*removed, "notification_activations_purged"});
            },
            [&](Call<Operation::notification_clear_activations>&) {
              auto removed = service.clear_activations_from_runtime();
              if (!removed) return WireResponse::rejected("notification_activation_cleanup_failed");
              return WireResponse::of(
                  NotificationActivationCleanupResponse{*removed, "notification_activations_cleared"});
            },
        },
        call);
  }

 private:
  NotificationsContext c_;
};

}  // namespace

std::shared_ptr<FamilyHandler> notifications_handler(NotificationsContext context) {
  return std::make_shared<NotificationsHandler>(std::move(context));
}

}  // namespace kelto::runtime_control
