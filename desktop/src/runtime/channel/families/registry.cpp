#include "runtime/channel/families/registry.hpp"

#include "runtime/channel/bridge_inner.hpp"
#include "runtime/channel/families/credential_management/handler.hpp"
#include "runtime/channel/families/keep_awake/power.hpp"
#include "runtime/channel/families/managed/handler.hpp"
#include "runtime/channel/families/notifications/notification_operations.hpp"
#include "runtime/channel/families/private_inference/handler.hpp"
#include "runtime/channel/families/recording_audio/handler.hpp"
#include "runtime/channel/families/script_runtime/script_runtime.hpp"
#include "runtime/channel/families/speech/handler.hpp"
#include "runtime/channel/families/vault_bootstrap/vault_operations.hpp"
#include "runtime/channel/families/worker_authority/worker_authority.hpp"

namespace kelto::runtime_control {

FamilyHandlers register_family_handlers(BridgeInner& s) {
  FamilyServices& services = s.services;
  return FamilyHandlers{
      .private_inference = private_inference_handler({&s.stopping, &s.private_inference_broker, services.crypto_broker}),
      .script_runtime = script_runtime::handler(s),
      .recording_audio = recording_audio_handler(services.recording_audio),
      .speech = speech_handler(services.speech),
      .credential_management = credential_management_handler(services.credentials),
      .managed = managed_handler(s, services.managed),
      .worker_authority = worker_authority_handler(s),
      // Without the desktop application's notification state the family is
      // not wired.
      .notifications = services.notifications
                           ? notifications_handler({services.notifications, services.relay_crypto})
                           : unavailable_family("native_notification_runtime_unavailable"),
      .keep_awake = keep_awake_handler({s.session_id, &s.stopping, s.keep_awake}),
      .viewer = services.viewer,
      .viewer_library = services.viewer,
      .vault_bootstrap = vault_bootstrap_handler({&s.stopping, &s.bootstrap_broker_lock, services.vault_bootstrap,
                                                  services.credential_sessions, services.managed}),
      .local_tools = services.local_tools,
      .browser = services.browser,
      .durable = services.durable,
      .gateway = services.gateway,
  };
}

}  // namespace kelto::runtime_control
