#include "runtime/channel/families/managed/managed_dispatch.hpp"

#include <algorithm>

#include "kelto_core/sha256.hpp"
#include "runtime/channel/dispatch/typed_family_handler.hpp"
#include "runtime/channel/families/managed/payloads.hpp"
#include "runtime/channel/families/managed/gpu_accounting.hpp"
#include "runtime/channel/families/managed/lifecycle/gateway_edge.hpp"
#include "runtime/channel/families/managed/lifecycle/instance_stop.hpp"
#include "runtime/channel/families/managed/lifecycle/launch.hpp"
#include "runtime/channel/families/managed/lifecycle/status_stop.hpp"
#include "runtime/channel/families/managed/managed_state.hpp"
#include "runtime/channel/families/managed/retirement.hpp"
#include "runtime/channel/families/managed/worker_authority.hpp"
#include "runtime/channel/families/managed/responses.hpp"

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

WireResponse serve_stt_inventory(const SessionContext& session, ManagedState& state) {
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
  auto session_binding = sha256_hex(session.session_id);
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
  // The worker's own measurement replaces what it reported.
  memory.resident_gpu_bytes = sample->measured_bytes;
  memory.headroom_bytes = sample->measured_bytes
                              ? (memory.report_bytes > *sample->measured_bytes ? memory.report_bytes - *sample->measured_bytes : 0)
                              : preparation.fallback_headroom_bytes;
  if (!sample->verified && !memory.gpu_verified) return WireResponse::rejected("managed_preparation_gpu_unverified");
  const ServiceKind kind = preparation.kind;
  const std::optional<std::string> incumbent = preparation.incumbent_receipt;
  services.promotion_samples[p.preparation_id] = *sample;
  if (auto promoted = state.ports.model_preparation->promote_preparation(state, services, p.preparation_id, p.receipt,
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
  if (auto cancelled = state.ports.model_preparation->cancel_preparation(state, services, p.preparation_id, p.receipt);
      !cancelled) {
    return WireResponse::rejected(cancelled.error().code());
  }
  retire_managed_receipt(services, *state.ports.system_one, p.receipt);
  services.promotion_samples.erase(p.preparation_id);
  return WireResponse::of(ServiceStatusResponse{std::string(kind_name(kind)), false, std::nullopt, std::nullopt,
                                                "managed_preparation_cancelled"});
}

WireResponse serve_start_llama(const SessionContext& session, ManagedState& state, payload::StartLlama& p) {
  auto kind = lane_kind(p.lane);
  if (!kind) return WireResponse::rejected(kind.error().code());
  if (p.preparation && p.gpu_admission) return WireResponse::rejected("gpu_admission_invalid");
  auto request = start_request(*kind, p);
  if (!p.preparation) return lifecycle::start_service_internal(session, state, std::move(request));
  request.preparation = std::move(p.preparation);
  return lifecycle::spawn_candidate_service(session, state, std::move(request));
}

WireResponse route(const SessionContext& session, ManagedState& state, FamilyCall<Family::managed>& call) {
  auto status = [&](ServiceKind kind, const payload::ServiceReceipt& p) {
    return lifecycle::status_service(state, kind, p.receipt);
  };
  auto stop = [&](ServiceKind kind, const payload::ServiceReceipt& p) {
    return lifecycle::stop_service_request_with_idle_check(state, kind, p.receipt, false);
  };
  auto start = [&](ServiceKind kind, auto& p) {
    return lifecycle::start_service_internal(session, state, start_request(kind, p));
  };
  auto llama_kind_then = [&](const std::optional<std::string>& lane, auto serve) {
    auto kind = lane_kind(lane);
    if (!kind) return WireResponse::rejected(kind.error().code());
    return serve(*kind);
  };
  auto& system_one = *state.ports.system_one;
  return std::visit(
      Overloaded{
          [&](Call<start_backend>& c) { return start(ServiceKind::backend, c.payload); },
          [&](Call<status_backend>& c) { return status(ServiceKind::backend, c.payload); },
          [&](Call<source_backend_attestation>& c) {
            return state.ports.source_attestation->attestation_response(session, state, c.payload);
          },
          [&](Call<stop_backend>& c) { return stop(ServiceKind::backend, c.payload); },
          [&](Call<start_stt>& c) { return start(ServiceKind::stt, c.payload); },
          [&](Call<status_stt>& c) { return status(ServiceKind::stt, c.payload); },
          [&](Call<stt_inventory>&) { return serve_stt_inventory(session, state); },
          [&](Call<stop_stt>& c) { return stop(ServiceKind::stt, c.payload); },
          [&](Call<start_tts>& c) { return start(ServiceKind::tts, c.payload); },
          [&](Call<status_tts>& c) { return status(ServiceKind::tts, c.payload); },
          [&](Call<stop_tts>& c) { return stop(ServiceKind::tts, c.payload); },
          [&](Call<observe_model_preparation>& c) { return serve_observe_model_preparation(state, c.payload); },
          [&](Call<promote_model_preparation>& c) { return serve_promote_model_preparation(state, c.payload); },
          [&](Call<cancel_model_preparation>& c) { return serve_cancel_model_preparation(state, c.payload); },
          [&](Call<start_llama>& c) { return serve_start_llama(session, state, c.payload); },
          [&](Call<gpu_capacity>& c) { return gpu_accounting::gpu_capacity_response(state, c.payload.gpu_device); },
          [&](Call<mark_gpu_ready>& c) {
            const auto& p = c.payload;
            Result<ServiceKind> kind = p.lane == std::optional<std::string>("stt")   ? Result<ServiceKind>(ServiceKind::stt)
                                       : p.lane == std::optional<std::string>("tts") ? Result<ServiceKind>(ServiceKind::tts)
                                                                                      : lane_kind(p.lane);
            if (!kind) return WireResponse::rejected(kind.error().code());
            return gpu_accounting::mark_gpu_ready(state, *kind, p.receipt);
          },
          [&](Call<status_llama>& c) {
            return llama_kind_then(c.payload.lane, [&](ServiceKind kind) {
              return lifecycle::status_service(state, kind, c.payload.receipt);
            });
          },
          [&](Call<stop_llama>& c) {
            return llama_kind_then(c.payload.lane, [&](ServiceKind kind) {
              return lifecycle::stop_service_request_with_idle_check(state, kind, c.payload.receipt,
                                                                     c.payload.require_idle);
            });
          },
          [&](Call<system_one_status>& c) { return system_one.status(session, state, c.payload); },
          [&](Call<system_one_begin>& c) { return system_one.begin(session, state, c.payload); },
          [&](Call<system_one_poll>& c) { return system_one.job_operation(session, state, c.payload, false); },
          [&](Call<system_one_cancel>& c) { return system_one.job_operation(session, state, c.payload, true); },
          [&](Call<system_one_qualify>& c) { return system_one.qualify(session, state, c.payload); },
          [&](Call<start_gateway_edge>& c) {
            auto listener = std::move(c.payload.listener_endpoint);
            return lifecycle::start_gateway_edge_request(session, state,
                                                         start_request(ServiceKind::gateway_edge, c.payload), listener);
          },
          [&](Call<status_gateway_edge>& c) { return status(ServiceKind::gateway_edge, c.payload); },
          [&](Call<stop_gateway_edge>& c) { return lifecycle::stop_gateway_edge_request(state, c.payload.receipt); },
          [&](Call<start_gateway_worker>& c) { return start(ServiceKind::gateway_worker, c.payload); },
          [&](Call<status_gateway_worker>& c) { return status(ServiceKind::gateway_worker, c.payload); },
          [&](Call<stop_gateway_worker>& c) { return stop(ServiceKind::gateway_worker, c.payload); },
          [&](Call<start_vault>& c) { return start(ServiceKind::vault, c.payload); },
          [&](Call<status_vault>& c) { return status(ServiceKind::vault, c.payload); },
          [&](Call<stop_vault>& c) { return stop(ServiceKind::vault, c.payload); },
          [&](Call<start_google_mcp>& c) { return start(ServiceKind::google_mcp, c.payload); },
          [&](Call<status_google_mcp>& c) { return status(ServiceKind::google_mcp, c.payload); },
          [&](Call<stop_google_mcp>& c) { return stop(ServiceKind::google_mcp, c.payload); },
          [&](Call<start_internet_mcp>& c) { return start(ServiceKind::internet_mcp, c.payload); },
          [&](Call<status_internet_mcp>& c) { return status(ServiceKind::internet_mcp, c.payload); },
          [&](Call<stop_internet_mcp>& c) { return stop(ServiceKind::internet_mcp, c.payload); },
      },
      call);
}

}  // namespace

WireResponse dispatch_managed_operation(const SessionContext& session, ManagedState& state, WireOperation operation) {
  auto call = take_call<Family::managed>(std::move(operation));
  WireResponse answer = route(session, state, call);
  if (auto drained = lifecycle::drain_system_one_threads(state); !drained) {
    return WireResponse::rejected(drained.error().code());
  }
  return answer;
}

}  // namespace kelto::runtime_control::managed::dispatch
