#include "runtime/channel/families/managed/gpu_accounting.hpp"

#include "runtime/channel/families/managed/managed_state.hpp"
#include "runtime/channel/families/managed/records.hpp"
#include "runtime/channel/families/managed/responses.hpp"

namespace kelto::runtime_control::managed::gpu_accounting {

namespace {

constexpr std::string_view kInvalid = "gpu_admission_invalid";
constexpr std::string_view kIdentity = "gpu_device_identity_unavailable";
constexpr std::string_view kUnmeasured = "gpu_memory_measurement_unavailable";
constexpr std::string_view kHeadroom = "gpu_headroom_insufficient";

bool admission_identifier(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The capacity kinds each service kind may use.
bool capacity_suits(ServiceKind kind, std::string_view capacity) {
  switch (kind) {
    case ServiceKind::stt:
    case ServiceKind::tts: return capacity == "speech";
    case ServiceKind::llama_media: return capacity == "media_image";
    case ServiceKind::llama_embedding: return capacity == "stateless_input" || capacity == "full_context_requests";
    case ServiceKind::llama:
    case ServiceKind::llama_extractor:
    case ServiceKind::llama_system_one: return capacity == "full_context_requests";
    default: return false;
  }
}

Status check_admission(ServiceKind kind, const ManagedGpuAdmission& a) {
  if (!is_gpu_kind(kind)) return fail(kInvalid);
  if (!admission_identifier(a.model_id) || !admission_identifier(a.model_fingerprint) ||
      !admission_identifier(a.engine_fingerprint)) {
    return fail(kInvalid);
  }
  if (a.context_window_tokens != 0) {
    if (a.context_window_tokens > 2'000'000) return fail(kInvalid);
    if (a.capacity_kind == "media_image") {
      if (a.total_kv_tokens || a.retained_gpu_bytes > a.required_gpu_bytes) return fail(kInvalid);
    } else if (a.capacity_kind == "stateless_input") {
      if (a.total_kv_tokens || a.retained_gpu_bytes != 0) return fail(kInvalid);
    } else if (a.capacity_kind == "full_context_requests") {
      if (!a.total_kv_tokens || *a.total_kv_tokens < a.context_window_tokens || a.retained_gpu_bytes != 0) {
        return fail(kInvalid);
      }
    } else {
      return fail(kInvalid);
    }
  } else if (a.capacity_kind != "speech" || a.total_kv_tokens || a.max_parallel_requests != 1 ||
             a.retained_gpu_bytes != 0) {
    return fail(kInvalid);
  }
  if (a.max_parallel_requests < 1 || a.max_parallel_requests > 64) return fail(kInvalid);
  if (a.required_gpu_bytes == 0 || a.required_gpu_bytes > UINT64_MAX - a.safety_margin_bytes) return fail(kInvalid);
  if (!capacity_suits(kind, a.capacity_kind)) return fail(kInvalid);
  return ok();
}

// Measures the device and admits `claim` against its free memory less the
// pending reservations. Returns the measurement.
Result<gpu_capacity::Measurement> headroom_test(const ManagedServices& services, std::string_view device,
                                                std::uint64_t claim, std::optional<std::uint64_t> configured_limit,
                                                platform::GpuMemoryPlatform& gpu) {
  auto measured = KELTO_TRY(gpu_capacity::probe_gpu_capacity(device, gpu));
  if (std::chrono::steady_clock::now() - measured.measured_at > kFreshness) return fail(kUnmeasured);
  std::uint64_t available = measured.snapshot.free_bytes;
  if (configured_limit) {
    const std::uint64_t used = measured.snapshot.total_bytes - measured.snapshot.free_bytes;
    const std::uint64_t headroom = *configured_limit >= used ? *configured_limit - used : 0;
    available = std::min(available, headroom);
  }
  const std::uint64_t pending = pending_gpu_bytes_for_snapshot(services, measured.snapshot);
  const std::uint64_t remaining = available > pending ? available - pending : 0;
  if (claim > remaining) return fail(kHeadroom);
  return measured;
}

ServiceStatusResponse running_status(ServiceKind kind, std::optional<std::uint32_t> pid) {
  return ServiceStatusResponse{std::string(kind_name(kind)), true, pid, std::nullopt,
                               map_reason(kind, "managed_stt_running")};
}

}  // namespace

Result<std::string> probe_device_name(std::string_view device) {
  if (device == "mps" || device == "MTL0" || device == "metal") return std::string("MTL0");
  if (device == "Vulkan0" || device == "vulkan:0") return std::string("Vulkan0");
  if (gpu_capacity::cuda_device_ordinal(device)) return std::string(device);
  if (device.starts_with("cuda:")) {
    std::string canonical = "CUDA" + std::string(device.substr(5));
    if (gpu_capacity::cuda_device_ordinal(canonical)) return canonical;
  }
  return fail(kIdentity);
}

Result<std::optional<ManagedGpuReservation>> prepare_gpu_reservation(const ManagedServices& services, ServiceKind kind,
                                                                     std::string_view device,
                                                                     const std::optional<ManagedGpuAdmission>& admission,
                                                                     platform::GpuMemoryPlatform& gpu) {
  if (!admission) return std::optional<ManagedGpuReservation>{};
  const auto& a = *admission;
  KELTO_TRY_STATUS(check_admission(kind, a));
  auto name = KELTO_TRY(probe_device_name(device));
  auto measured = KELTO_TRY(headroom_test(services, name, a.required_gpu_bytes + a.safety_margin_bytes,
                                          a.configured_limit_bytes, gpu));
  ManagedGpuReservation reservation;
  reservation.service = std::string(kind_name(kind));
  reservation.model_id = a.model_id;
  reservation.model_fingerprint = a.model_fingerprint;
  reservation.engine_fingerprint = a.engine_fingerprint;
  reservation.device_id = measured.snapshot.device_id;
  reservation.state = "pending";
  reservation.required_gpu_bytes = a.required_gpu_bytes;
  reservation.context_window_tokens = a.context_window_tokens;
  reservation.total_kv_tokens = a.total_kv_tokens;
  reservation.capacity_kind = a.capacity_kind;
  reservation.retained_gpu_bytes = a.retained_gpu_bytes;
  reservation.max_parallel_requests = a.max_parallel_requests;
  return std::optional<ManagedGpuReservation>(std::move(reservation));
}

Result<ManagedGpuReservation> prepare_gpu_preparation_reservation(const ManagedServices& services, ServiceKind kind,
                                                                  std::string_view device,
                                                                  const ManagedPreparationLaunch& launch,
                                                                  platform::GpuMemoryPlatform& gpu) {
  const auto& request = launch.request;
  if (!validate(request) || !is_gpu_kind(kind)) return fail(kInvalid);
  auto name = KELTO_TRY(probe_device_name(device));
  if (name != request.device_id) return fail(kInvalid);
  if (launch.safety_margin_bytes > 9'223'372'036'854'775'807ull) return fail(kInvalid);
  if (request.reserved_gpu_ceiling_bytes > UINT64_MAX - launch.safety_margin_bytes) return fail(kInvalid);
  KELTO_TRY(headroom_test(services, request.device_id, request.reserved_gpu_ceiling_bytes + launch.safety_margin_bytes,
                          launch.configured_limit_bytes, gpu));
  ManagedGpuReservation reservation;
  reservation.service = std::string(kind_name(kind));
  reservation.model_id = request.model_id;
  reservation.model_fingerprint = request.model_fingerprint;
  reservation.engine_fingerprint = request.engine_fingerprint;
  reservation.device_id = request.device_id;
  reservation.state = "pending";
  reservation.required_gpu_bytes = request.reserved_gpu_ceiling_bytes;
  reservation.context_window_tokens = request.context_window_tokens;
  reservation.capacity_kind = "profiling_required";
  reservation.retained_gpu_bytes = 0;
  reservation.max_parallel_requests = request.max_parallel_requests;
  return reservation;
}

std::uint64_t pending_gpu_bytes_for_snapshot(const ManagedServices& services, const GpuCapacitySnapshot& snapshot) {
  std::uint64_t sum = 0;
  for (const auto& [receipt, reservation] : services.gpu_reservations) {
    if (snapshot.unified_memory || reservation.device_id == snapshot.device_id) {
      sum = saturating_add(sum, pending_bytes_of(reservation));
    }
  }
  return sum;
}

WireResponse gpu_capacity_response(ManagedState& state, std::string_view device) {
  auto services = state.services.lock(kPoisoned);
  if (!services) return WireResponse::rejected(kPoisoned);
  auto name = probe_device_name(device);
  if (!name) return WireResponse::rejected(name.error().code());
  auto measured = gpu_capacity::probe_gpu_capacity(*name, *state.gpu);
  if (!measured) return WireResponse::rejected(measured.error().code());
  GpuCapacityResponse response;
  response.snapshot = measured->snapshot;
  response.devices = measured->device_aliases;
  response.pending_bytes = pending_gpu_bytes_for_snapshot(**services, measured->snapshot);
  for (const auto& [receipt, reservation] : (*services)->gpu_reservations) {
    if (reservation.device_id == measured->snapshot.device_id) response.reservations.push_back(reservation);
  }
  return WireResponse::of(response);
}

WireResponse mark_gpu_ready(ManagedState& state, ServiceKind kind, std::string_view receipt) {
  auto locked = state.services.lock(kPoisoned);
  if (!locked) return WireResponse::rejected(kPoisoned);
  ManagedServices& services = **locked;
  const std::string key(receipt);
  std::optional<std::uint32_t> worker_pid;
  if (auto authority = services.worker_authorities.find(key); authority != services.worker_authorities.end()) {
    if (authority->second.retiring) return WireResponse::rejected("managed_preparation_cancelled");
    worker_pid = authority->second.pid();
  }
  if (auto prepared = services.prepared_launches.find(key); prepared != services.prepared_launches.end()) {
    const ManagedModelPreparation* preparation = nullptr;
    for (const auto& [id, candidate] : services.preparations) {
      const std::string* worker = candidate.worker_receipt();
      if (worker != nullptr && receipts_equal(*worker, receipt)) preparation = &candidate;
    }
    if (preparation == nullptr || !prepared->second) return WireResponse::rejected("managed_preparation_identity_changed");
    if (auto checked = state.ports.model_preparation->revalidate(*prepared->second, *preparation); !checked) {
      return WireResponse::rejected(checked.error().code());
    }
  }
  ManagedService* instance = services.instance_mut(kind, receipt);
  if (instance == nullptr) {
    if (!services.incumbent(kind) && services.instance_receipts(kind).empty()) {
      return WireResponse::rejected(map_reason(kind, "managed_stt_not_running"));
    }
    return WireResponse::rejected(map_reason(kind, "managed_stt_receipt_invalid"));
  }
  auto exited = instance->exit_status();
  if (!exited) return WireResponse::rejected(map_reason(kind, "managed_stt_status_unavailable"));
  if (*exited) return WireResponse::rejected(map_reason(kind, "managed_stt_exited"));
  if (!worker_pid) worker_pid = static_cast<std::uint32_t>(instance->program_pid);

  std::optional<ValidatedPreparationMemory> memory;
  for (const auto& [id, preparation] : services.preparations) {
    const std::string* worker = preparation.worker_receipt();
    if (preparation.phase == PreparationPhase::promoted && worker != nullptr && receipts_equal(*worker, receipt)) {
      memory = preparation.memory;
      break;
    }
  }
  auto reservation = services.gpu_reservations.find(key);
  if (reservation == services.gpu_reservations.end()) return WireResponse::rejected("gpu_allocation_unmeasured");
  if (memory) {
    reservation->second.total_kv_tokens = memory->total_kv_tokens;
    reservation->second.capacity_kind = memory->capacity_kind;
    reservation->second.retained_gpu_bytes = memory->retained_gpu_bytes;
  } else if (reservation->second.capacity_kind == "profiling_required") {
    return WireResponse::rejected("managed_preparation_not_ready");
  }
  reservation->second.state = "resident";
  return WireResponse::of(running_status(kind, worker_pid));
}

}  // namespace kelto::runtime_control::managed::gpu_accounting
