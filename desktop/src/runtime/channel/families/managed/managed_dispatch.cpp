#include "runtime/channel/families/managed/managed_dispatch.hpp"

#include <algorithm>

#include "kelto_core/sha256.hpp"
#include "runtime/channel/bridge_inner.hpp"
#include "runtime/channel/families/managed/gpu_accounting.hpp"
#include "runtime/channel/families/managed/lifecycle/gateway_edge.hpp"
#include "runtime/channel/families/managed/lifecycle/instance_stop.hpp"
#include "runtime/channel/families/managed/lifecycle/launch.hpp"
#include "runtime/channel/families/managed/lifecycle/status_stop.hpp"
#include "runtime/channel/families/managed/managed_state.hpp"
#include "runtime/channel/families/managed/retirement.hpp"
#include "runtime/channel/families/managed/worker_authority.hpp"
#include "runtime/channel/protocol/channel_responses.hpp"

namespace kelto::runtime_control::managed::dispatch {

namespace {

using enum Operation;

constexpr std::string_view kNotFound = "managed_preparation_not_found";
constexpr std::string_view kIdentityChanged = "managed_preparation_identity_changed";

std::string_view phase_state(PreparationPhase phase) {
  switch (phase) {
    case PreparationPhase::profiling: return "profiling";
    case PreparationPhase::prepared: return "prepared";
    case PreparationPhase::promoted: return "promoted";
    case PreparationPhase::retiring: return "retiring";
  }
  return "retiring";
}

std::string_view phase_reason(PreparationPhase phase) {
  switch (phase) {
    case PreparationPhase::profiling: return "managed_preparation_profiling";
    case PreparationPhase::prepared: return "managed_preparation_waiting_for_promotion";
    case PreparationPhase::promoted: return "managed_preparation_promoted";
    case PreparationPhase::retiring: return "managed_preparation_cancelled";
  }
  return "managed_preparation_cancelled";
}

// The model-server lane's kind, or "runtime_control_request_invalid".
Result<ServiceKind> lane_kind(const std::optional<std::string>& lane) {
  auto name = llama_service_kind(lane ? std::optional<std::string_view>(*lane) : std::nullopt);
  if (!name) return std::unexpected(name.error());
  auto kind = kind_named(*name);
  if (!kind) return fail("runtime_control_request_invalid");
  return *kind;
}

template <class P>
lifecycle::StartRequest start_request(ServiceKind kind, P& p) {
  lifecycle::StartRequest request;
  request.kind = kind;
  request.executable = std::move(p.executable);
  request.args = std::move(p.args);
  request.env = std::move(p.env);
  request.endpoint = std::move(p.endpoint);
  request.log_path = std::move(p.log_path);
  if constexpr (requires { p.secret_env; }) request.secret_env = std::move(p.secret_env);
  if constexpr (requires { p.gpu_device; }) request.gpu_device = std::move(p.gpu_device);
  if constexpr (requires { p.gpu_admission; }) request.gpu_admission = std::move(p.gpu_admission);
  return request;
}

WireResponse serve_stt_inventory(BridgeInner& bridge, ManagedState& state) {
  auto locked = state.services.lock(kPoisoned);
  if (!locked) return WireResponse::rejected(kPoisoned);
  ManagedServices& services = **locked;
  const auto receipts = services.instance_receipts(ServiceKind::stt);
  bool uncertain = false;
  if (services.teardown_unconfirmed) {
    uncertain = true;
  } else {
    for (const auto& [id, preparation] : services.preparations) {
      if (preparation.kind != ServiceKind::stt) continue;
      const std::string* worker = preparation.worker_receipt();
      const bool settled = !preparation.candidate && preparation.phase == PreparationPhase::promoted &&
                           worker != nullptr &&
                           std::any_of(receipts.begin(), receipts.end(),
                                       [&](const std::string& r) { return receipts_equal(r, *worker); });
      if (!settled) {
        uncertain = true;
        break;
      }
    }
  }
  for (const auto& receipt : receipts) {
    if (auto authority = services.worker_authorities.find(receipt);
        authority != services.worker_authorities.end() && authority->second.retiring) {
      uncertain = true;
    }
    ManagedService* instance = services.instance_mut(ServiceKind::stt, receipt);
    if (instance == nullptr || !instance->exit_status()) uncertain = true;
  }
  std::vector<std::string> digests;
  for (const auto& receipt : receipts) {
    auto digest = sha256_hex(receipt);
    if (!digest) return WireResponse::rejected("runtime_control_unavailable");
    digests.push_back(std::move(*digest));
  }
  std::sort(digests.begin(), digests.end());
  digests.erase(std::unique(digests.begin(), digests.end()), digests.end());
  auto session_binding = sha256_hex(bridge.session_id);
  if (!session_binding) return WireResponse::rejected("runtime_control_unavailable");
  return WireResponse::of(SttInventoryResponse{std::move(*session_binding), std::move(digests), uncertain});
}

WireResponse serve_observe_model_preparation(ManagedState& state, const payload::PreparationReceipt& p) {
  auto locked = state.services.lock(kPoisoned);
  if (!locked) return WireResponse::rejected(kPoisoned);
  ManagedServices& services = **locked;
  if (auto verified = verify_preparation_worker(state, services, p.preparation_id); !verified) {
    return WireResponse::rejected(verified.error().code());
  }
  auto found = services.preparations.find(p.preparation_id);
  if (found == services.preparations.end()) return WireResponse::rejected(kNotFound);
  const ManagedModelPreparation& preparation = found->second;
  const std::string* worker = preparation.worker_receipt();
  if (worker == nullptr || !receipts_equal(*worker, p.receipt)) return WireResponse::rejected(kIdentityChanged);
  return WireResponse::of(ModelPreparationResponse{p.preparation_id, std::string(phase_state(preparation.phase)),
                                                   preparation.report_json, preparation.report_digest,
                                                   std::string(phase_reason(preparation.phase))});
}

WireResponse serve_promote_model_preparation(ManagedState& state, const payload::PromoteModelPreparation& p) {
  auto locked = state.services.lock(kPoisoned);
  if (!locked) return WireResponse::rejected(kPoisoned);
  ManagedServices& services = **locked;
  if (p.expected_incumbent && state.ports.system_one->has_unsettled(services, *p.expected_incumbent)) {
    return WireResponse::rejected("managed_preparation_active_work");
  }
  if (auto verified = verify_preparation_worker(state, services, p.preparation_id); !verified) {
    return WireResponse::rejected(verified.error().code());
  }
  auto sample = sample_preparation_gpu(state, services, p.preparation_id);
  if (!sample) return WireResponse::rejected(sample.error().code());
  auto found = services.preparations.find(p.preparation_id);
  if (found == services.preparations.end()) return WireResponse::rejected(kNotFound);
  ManagedModelPreparation& preparation = found->second;
  const std::string* worker = preparation.worker_receipt();
  if (worker == nullptr || !receipts_equal(*worker, p.receipt)) return WireResponse::rejected(kIdentityChanged);
  if (!preparation.memory) return WireResponse::rejected("managed_preparation_not_ready");
  auto& memory = *preparation.memory;
  memory.residency = *sample;
  memory.headroom_bytes = sample->measured_bytes
                              ? (memory.report_bytes > *sample->measured_bytes ? memory.report_bytes - *sample->measured_bytes : 0)
                              : preparation.fallback_headroom_bytes;
  if (!sample->verified && !memory.gpu_verified) return WireResponse::rejected("managed_preparation_gpu_unverified");
  const ServiceKind kind = preparation.kind;
  const std::optional<std::string> incumbent = preparation.incumbent_receipt;
  services.promotion_samples[p.preparation_id] = *sample;
  if (auto promoted = state.ports.model_preparation->promote_preparation(services, p.preparation_id, p.receipt,
                                                                         p.expected_incumbent, p.idle_verified);
      !promoted) {
    return WireResponse::rejected(promoted.error().code());
  }
  if (incumbent) retire_managed_receipt(services, *state.ports.system_one, *incumbent);
  auto authority = services.worker_authorities.find(p.receipt);
  if (authority == services.worker_authorities.end()) return WireResponse::rejected(kIdentityChanged);
  auto pid = authority->second.pid();
  if (!pid) return WireResponse::rejected(kIdentityChanged);
  return WireResponse::of(ServiceStatusResponse{std::string(kind_name(kind)), true, *pid, std::nullopt,
                                                "managed_preparation_promoted"});
}

WireResponse serve_cancel_model_preparation(ManagedState& state, const payload::PreparationReceipt& p) {
  auto locked = state.services.lock(kPoisoned);
  if (!locked) return WireResponse::rejected(kPoisoned);
  ManagedServices& services = **locked;
  auto found = services.preparations.find(p.preparation_id);
  if (found == services.preparations.end()) return WireResponse::rejected(kNotFound);
  const ServiceKind kind = found->second.kind;
  if (auto cancelled = state.ports.model_preparation->cancel_preparation(services, p.preparation_id, p.receipt);
      !cancelled) {
    return WireResponse::rejected(cancelled.error().code());
  }
  retire_managed_receipt(services, *state.ports.system_one, p.receipt);
  services.promotion_samples.erase(p.preparation_id);
  return WireResponse::of(ServiceStatusResponse{std::string(kind_name(kind)), false, std::nullopt, std::nullopt,
                                                "managed_preparation_cancelled"});
}

WireResponse serve_start_llama(BridgeInner& bridge, ManagedState& state, payload::StartLlama& p) {
  auto kind = lane_kind(p.lane);
  if (!kind) return WireResponse::rejected(kind.error().code());
  if (p.preparation && p.gpu_admission) return WireResponse::rejected("gpu_admission_invalid");
  auto request = start_request(*kind, p);
  if (!p.preparation) return lifecycle::start_service_internal(bridge, state, std::move(request));
  request.preparation = std::move(p.preparation);
  return lifecycle::spawn_candidate_service(bridge, state, std::move(request));
}

template <class P>
P* payload_of(WireOperation& operation) {
  return operation.payload_mut<P>();
}

WireResponse route(BridgeInner& bridge, ManagedState& state, WireOperation& operation) {
  auto status = [&](ServiceKind kind) {
    auto* p = payload_of<payload::ServiceReceipt>(operation);
    return p ? lifecycle::status_service(state, kind, p->receipt) : WireResponse::rejected("runtime_control_request_invalid");
  };
  auto stop = [&](ServiceKind kind) {
    auto* p = payload_of<payload::ServiceReceipt>(operation);
    return p ? lifecycle::stop_service_request_with_idle_check(state, kind, p->receipt, false)
             : WireResponse::rejected("runtime_control_request_invalid");
  };
  auto start = [&]<class P>(ServiceKind kind, P*) {
    auto* p = payload_of<P>(operation);
    return p ? lifecycle::start_service_internal(bridge, state, start_request(kind, *p))
             : WireResponse::rejected("runtime_control_request_invalid");
  };
  const WireResponse invalid = WireResponse::rejected("runtime_control_request_invalid");
  switch (operation.op()) {
    case start_backend: return start(ServiceKind::backend, static_cast<payload::StartBackend*>(nullptr));
    case status_backend: return status(ServiceKind::backend);
    case source_backend_attestation: {
      auto* p = payload_of<payload::SourceBackendAttestation>(operation);
      return p ? state.ports.source_attestation->attestation_response(bridge, state, *p) : invalid;
    }
    case stop_backend: return stop(ServiceKind::backend);
    case start_stt: return start(ServiceKind::stt, static_cast<payload::StartStt*>(nullptr));
    case status_stt: return status(ServiceKind::stt);
    case stt_inventory: return serve_stt_inventory(bridge, state);
    case stop_stt: return stop(ServiceKind::stt);
    case start_tts: return start(ServiceKind::tts, static_cast<payload::StartTts*>(nullptr));
    case status_tts: return status(ServiceKind::tts);
    case stop_tts: return stop(ServiceKind::tts);
    case observe_model_preparation: {
      auto* p = payload_of<payload::PreparationReceipt>(operation);
      return p ? serve_observe_model_preparation(state, *p) : invalid;
    }
    case promote_model_preparation: {
      auto* p = payload_of<payload::PromoteModelPreparation>(operation);
      return p ? serve_promote_model_preparation(state, *p) : invalid;
    }
    case cancel_model_preparation: {
      auto* p = payload_of<payload::PreparationReceipt>(operation);
      return p ? serve_cancel_model_preparation(state, *p) : invalid;
    }
    case start_llama: {
      auto* p = payload_of<payload::StartLlama>(operation);
      return p ? serve_start_llama(bridge, state, *p) : invalid;
    }
    case gpu_capacity: {
      auto* p = payload_of<payload::GpuCapacity>(operation);
      return p ? gpu_accounting::gpu_capacity_response(state, p->gpu_device) : invalid;
    }
    case mark_gpu_ready: {
      auto* p = payload_of<payload::MarkGpuReady>(operation);
      if (p == nullptr) return invalid;
      Result<ServiceKind> kind = p->lane == std::optional<std::string>("stt")   ? Result<ServiceKind>(ServiceKind::stt)
                                 : p->lane == std::optional<std::string>("tts") ? Result<ServiceKind>(ServiceKind::tts)
                                                                                : lane_kind(p->lane);
      if (!kind) return WireResponse::rejected(kind.error().code());
      return gpu_accounting::mark_gpu_ready(state, *kind, p->receipt);
    }
    case status_llama: {
      auto* p = payload_of<payload::StatusLlama>(operation);
      if (p == nullptr) return invalid;
      auto kind = lane_kind(p->lane);
      if (!kind) return WireResponse::rejected(kind.error().code());
      return lifecycle::status_service(state, *kind, p->receipt);
    }
    case stop_llama: {
      auto* p = payload_of<payload::StopLlama>(operation);
      if (p == nullptr) return invalid;
      auto kind = lane_kind(p->lane);
      if (!kind) return WireResponse::rejected(kind.error().code());
      return lifecycle::stop_service_request_with_idle_check(state, *kind, p->receipt, p->require_idle);
    }
    case system_one_status: {
      auto* p = payload_of<payload::SystemOneStatus>(operation);
      return p ? state.ports.system_one->status(bridge, state, *p) : invalid;
    }
    case system_one_begin: {
      auto* p = payload_of<payload::SystemOneBegin>(operation);
      return p ? state.ports.system_one->begin(bridge, state, *p) : invalid;
    }
    case system_one_poll:
    case system_one_cancel: {
      auto* p = payload_of<payload::SystemOneJob>(operation);
      return p ? state.ports.system_one->job_operation(bridge, state, *p, operation.op() == system_one_cancel)
               : invalid;
    }
    case system_one_qualify: {
      auto* p = payload_of<payload::SystemOneQualify>(operation);
      return p ? state.ports.system_one->qualify(bridge, state, *p) : invalid;
    }
    case start_gateway_edge: {
      auto* p = payload_of<payload::StartGatewayEdge>(operation);
      if (p == nullptr) return invalid;
      auto listener = std::move(p->listener_endpoint);
      return lifecycle::start_gateway_edge_request(bridge, state, start_request(ServiceKind::gateway_edge, *p),
                                                   listener);
    }
    case status_gateway_edge: return status(ServiceKind::gateway_edge);
    case stop_gateway_edge: {
      auto* p = payload_of<payload::ServiceReceipt>(operation);
      return p ? lifecycle::stop_gateway_edge_request(state, p->receipt) : invalid;
    }
    case start_gateway_worker: return start(ServiceKind::gateway_worker, static_cast<payload::StartGatewayWorker*>(nullptr));
    case status_gateway_worker: return status(ServiceKind::gateway_worker);
    case stop_gateway_worker: return stop(ServiceKind::gateway_worker);
    case start_vault: return start(ServiceKind::vault, static_cast<payload::StartVault*>(nullptr));
    case status_vault: return status(ServiceKind::vault);
    case stop_vault: return stop(ServiceKind::vault);
    case start_google_mcp: return start(ServiceKind::google_mcp, static_cast<payload::StartGoogleMcp*>(nullptr));
    case status_google_mcp: return status(ServiceKind::google_mcp);
    case stop_google_mcp: return stop(ServiceKind::google_mcp);
    case start_internet_mcp: return start(ServiceKind::internet_mcp, static_cast<payload::StartInternetMcp*>(nullptr));
    case status_internet_mcp: return status(ServiceKind::internet_mcp);
    case stop_internet_mcp: return stop(ServiceKind::internet_mcp);
    default:
      // The channel admitted an operation of another family to this
      // handler: an internal fault, answered without touching anything.
      return WireResponse::rejected("runtime_control_unavailable");
  }
}

}  // namespace

WireResponse dispatch_managed_operation(BridgeInner& bridge, ManagedState& state, WireOperation operation) {
  WireResponse answer = route(bridge, state, operation);
  if (auto drained = lifecycle::drain_system_one_threads(state); !drained) {
    return WireResponse::rejected(drained.error().code());
  }
  return answer;
}

}  // namespace kelto::runtime_control::managed::dispatch
