#include "runtime/channel/families/registry.hpp"

#include "runtime/channel/bridge/family_contexts.hpp"
#include "runtime/channel/bridge_inner.hpp"
#include "runtime/channel/families/credential_management/handler.hpp"
#include "runtime/channel/families/notifications/notification_operations.hpp"
#include "runtime/channel/families/recording_audio/handler.hpp"
#include "runtime/channel/families/speech/handler.hpp"

namespace kelto::runtime_control {

FamilyHandlers register_family_handlers(BridgeInner& s) {
  FamilyServices& services = s.services;
  return FamilyHandlers{
      .private_inference = private_inference_handler(private_inference_context(s)),
      .script_runtime = script_runtime_handler(script_runtime_context(s)),
      .recording_audio = recording_audio_handler(services.recording_audio),
      .speech = speech_handler(services.speech),
      .credential_management = credential_management_handler(services.credentials),
      .managed = managed_handler(managed_context(s)),
      .worker_authority = worker_authority_handler(worker_authority_context(s)),
      // Without the desktop application's notification state the family is
      // not wired.
      .notifications = services.notifications
                           ? notifications_handler({services.notifications, services.relay_crypto})
                           : unavailable_family("native_notification_runtime_unavailable"),
      .keep_awake = keep_awake_handler(keep_awake_context(s)),
      .viewer = services.viewer,
      .viewer_library = services.viewer,
      .vault_bootstrap = vault_bootstrap_handler(vault_bootstrap_context(s)),
      .local_tools = services.local_tools,
      .browser = services.browser,
      .durable = services.durable,
      .gateway = services.gateway,
  };
}

}  // namespace kelto::runtime_control
