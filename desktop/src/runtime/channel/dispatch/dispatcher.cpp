#include "runtime/channel/dispatch/dispatcher.hpp"

#include "kelto_core/env.hpp"
#include "runtime/channel/dispatch/admission.hpp"
#include "runtime/channel/families/keep_awake/power.hpp"
#include "runtime/channel/families/worker_authority/worker_authority.hpp"
#include "runtime/channel/families/notifications/notification_operations.hpp"
#include "runtime/channel/protocol/channel_responses.hpp"
#include "runtime/channel/families/script_runtime/script_runtime.hpp"
#include "runtime/channel/families/vault_bootstrap/vault_operations.hpp"

namespace kelto::runtime_control {

namespace {

using enum Operation;

WireResponse private_inference(BridgeInner& bridge) {
  if (bridge.stopping.load(std::memory_order_acquire)) {
    return WireResponse::rejected("runtime_control_unavailable");
  }
  auto slot = bridge.private_inference_broker.lock("runtime_control_unavailable");
  if (!slot) return WireResponse::rejected(slot.error().code());
  auto& broker = **slot;
  if (!broker) {
    auto started = bridge.services.crypto_broker->start();
    if (!started) return WireResponse::rejected("runtime_control_unavailable");
    broker = std::move(*started);
  }
  return WireResponse::of(PrivateInferenceBrokerResponse{broker->handoff()});
}

WireResponse route(WireOperation operation, BridgeInner& bridge) {
  const Operation op = operation.op();
  auto& services = bridge.services;
  switch (op) {
    case private_inference_broker: return private_inference(bridge);
    case script_runtime_admission: return script_runtime::admission_response(bridge);
    case recording_audio: {
      auto result = services.recording_audio->request(operation);
      if (!result) return WireResponse::rejected(result.error().code());
      return WireResponse::of(RecordingAudioResponse{std::move(*result)});
    }
    case speech_capture: {
      auto result = services.speech->request(operation);
      if (!result) return WireResponse::rejected(result.error().code());
      return WireResponse::of(SpeechCaptureResponse{std::move(*result)});
    }
    case speech_observation: {
      auto result = services.speech->screen_context_request(operation);
      if (!result) return WireResponse::rejected(result.error().code());
      return WireResponse::of(SpeechObservationResponse{std::move(*result)});
    }
    case credential_management: {
      std::shared_ptr<std::atomic<bool>> cancelled;
      int fd = -1;
      if (auto* p = operation.payload_mut<payload::CredentialManagement>()) {
        cancelled = p->cancelled;
        fd = p->socket.release();
      }
      // Without a watcher the request still gets a flag, one nobody sets.
      if (!cancelled) cancelled = std::make_shared<std::atomic<bool>>(false);
      return services.credentials->credential_management(bridge, std::move(operation), cancelled, fd);
    }
    default: break;
  }
  switch (family_of(op)) {
    case Family::managed: return services.managed->dispatch(bridge, std::move(operation));
    case Family::notifications: return dispatch_notification_operation(bridge, std::move(operation));
    case Family::keep_awake: return dispatch_power_operation(bridge, std::move(operation));
    case Family::viewer:
    case Family::viewer_library: return services.viewer->dispatch(bridge, std::move(operation));
    case Family::vault_bootstrap: return dispatch_vault_operation(bridge, std::move(operation));
    case Family::local_tools: return services.local_tools->dispatch(bridge, std::move(operation));
    case Family::browser: return services.browser->dispatch(bridge, std::move(operation));
    case Family::durable: return services.durable->dispatch(bridge, std::move(operation));
    case Family::gateway: return services.gateway->dispatch(bridge, std::move(operation));
    default: break;
  }
  // The worker operations never get here after admission.
  return WireResponse::rejected("runtime_control_unauthorized");
}

}  // namespace

WireResponse dispatch_request_on_lane(WireRequest request, BridgeInner& bridge, Lane lane,
                                      ConnectionContext context) {
  const Operation op = request.operation.op();
  if (!lane_serves(lane, op)) return WireResponse::rejected("runtime_control_lane_mismatch");
  if (family_of(op) == Family::worker_authority) {
    return serve_worker_authority(std::move(request), bridge, context.socket_duplicate.get());
  }
  if (auto refusal = admit_regular_control_request(request, bridge, lane)) return std::move(*refusal);
  request.auth_token.clear();
  secure_wipe(request.session_id);
  return route(std::move(request.operation), bridge);
}

Result<std::string_view> llama_service_kind(std::optional<std::string_view> lane) {
  std::string name = "main";
  if (lane) {
    auto trimmed = trim_unicode_whitespace(*lane);
    if (!trimmed) return fail("runtime_control_request_invalid");
    name = std::move(*trimmed);
  }
  if (name == "main") return std::string_view("llama");
  if (name == "media") return std::string_view("llama-media");
  if (name == "embedding") return std::string_view("llama-embedding");
  if (name == "extractor") return std::string_view("llama-extractor");
  if (name == "system_one") return std::string_view("llama-system-one");
  return fail("runtime_control_request_invalid");
}

}  // namespace kelto::runtime_control
