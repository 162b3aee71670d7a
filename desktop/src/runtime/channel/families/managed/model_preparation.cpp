#include "runtime/channel/families/managed/model_preparation.hpp"

#include <algorithm>
#include <array>

#include "kelto_core/sha256.hpp"
#include "runtime/channel/families/managed/gpu_accounting.hpp"
#include "runtime/channel/families/managed/lifecycle/instance_stop.hpp"
#include "runtime/channel/families/managed/managed_state.hpp"
#include "runtime/channel/families/managed/records.hpp"
#include "runtime/channel/families/managed/retirement.hpp"
#include "runtime/channel/families/managed/worker_preparation_auth.hpp"

namespace kelto::runtime_control::managed::model_preparation {

namespace {

constexpr std::string_view kCancelled = "managed_preparation_cancelled";
constexpr std::string_view kTimeout = "managed_preparation_timeout";
constexpr std::string_view kIdentityChanged = "managed_preparation_identity_changed";
constexpr std::string_view kReportChanged = "managed_preparation_report_changed";
constexpr std::string_view kReportInvalid = "managed_preparation_report_invalid";
constexpr std::string_view kRequestInvalid = "managed_preparation_request_invalid";
constexpr std::string_view kBudgetExceeded = "managed_preparation_budget_exceeded";
constexpr std::string_view kRoleInvalid = "managed_preparation_role_invalid";
constexpr std::string_view kStatusUnavailable = "managed_preparation_status_unavailable";
constexpr std::string_view kWorkerExited = "managed_preparation_worker_exited";
constexpr std::string_view kNotFound = "managed_preparation_not_found";
constexpr std::string_view kNotReady = "managed_preparation_not_ready";
constexpr std::string_view kGpuUnverified = "managed_preparation_gpu_unverified";
constexpr std::string_view kActiveWork = "managed_preparation_active_work";
constexpr std::string_view kStopUnconfirmed = "managed_preparation_stop_unconfirmed";
constexpr std::string_view kUnmeasured = "gpu_allocation_unmeasured";
constexpr std::string_view kMeasurementUnavailable = "gpu_memory_measurement_unavailable";
constexpr std::string_view kHeadroom = "gpu_headroom_insufficient";

constexpr std::uint64_t kMaxSigned = 9'223'372'036'854'775'807ull;
constexpr std::string_view kWholeEngine = "engine_maximum_shapes";

constexpr std::string_view kFullContext = "full_context_requests";
constexpr std::string_view kStateless = "stateless_input";
constexpr std::string_view kDecisionJoint = "decision_joint";

// What a preparation for one service kind must be.
struct RoleRow {
  ServiceKind kind;
  std::string_view purpose;
  std::string_view provider;  // empty: any
  std::string_view model_id;  // empty: any
  std::string_view capacity_kind;
};

constexpr std::array<RoleRow, 4> kRoles{{
    {ServiceKind::llama, "chat", {}, {}, kFullContext},
    {ServiceKind::llama_embedding, "supporting", "mlx_embedding_custom", {}, kStateless},
    {ServiceKind::llama_extractor, "supporting", {}, {}, kFullContext},
    {ServiceKind::llama_system_one, "supporting", "mlx_vlm_custom", kSystemOneModelId, kDecisionJoint},
}};

bool is_system_one_model(const ManagedPreparationRequest& r) {
  return r.model_id == kSystemOneModelId && r.provider == "mlx_vlm_custom" && r.purpose == "supporting";
}

std::string_view expected_source(const ManagedPreparationRequest& r, std::string_view capacity_kind) {
  // The decision profile keeps the source word its worker writes.
  if (capacity_kind == kDecisionJoint) return "mlx_vozu_decision_profile_v1";
  if (r.provider == "mlx_embedding_custom") return "mlx_embedding_native_profile_v1";
  if (r.provider == "vllm") return "vllm_native_worker_profile_v1";
  return "mlx_allocator_context_profile_v1";
}

bool capacity_rule_holds(const ManagedPreparationRequest& r, const PreparationProfile& p, std::uint64_t request_tokens) {
  if (p.capacity_kind == kDecisionJoint) {
    return is_system_one_model(r) && r.max_parallel_requests == 1 && r.context_window_tokens == 16'384 &&
           !p.total_kv_tokens && !p.context_buffer_bytes && p.workload_scope == kWholeEngine;
  }
  if (p.capacity_kind == kStateless) {
    return r.purpose == "supporting" && r.provider == "mlx_embedding_custom" && !p.total_kv_tokens &&
           !p.context_buffer_bytes;
  }
  if (p.capacity_kind == kFullContext) {
    if (r.provider == "mlx_embedding_custom" || is_system_one_model(r)) return false;
    return p.total_kv_tokens && *p.total_kv_tokens <= kMaxSigned && *p.total_kv_tokens >= request_tokens;
  }
  return false;
}

// The binding's worker receipt must be a non-empty text; the comparison
// takes the same time whatever the bytes.
bool worker_is(const ManagedModelPreparation& preparation, std::string_view receipt) {
  const std::string* worker = preparation.worker_receipt();
  return worker != nullptr && !worker->empty() && receipts_equal(*worker, receipt);
}

bool all_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

const std::string* text_member(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const json::Value* member = value.find(key);
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

// Removes the kind's instance with the receipt from the table: from the
// extras, else the incumbent slot.
void remove_instance(ManagedServices& services, ServiceKind kind, std::string_view receipt) {
  if (auto index = services.extra_index(kind, receipt)) {
    services.extras.erase(services.extras.begin() + static_cast<std::ptrdiff_t>(*index));
    return;
  }
  auto& slot = services.incumbent(kind);
  if (slot && receipts_equal(slot->receipt, receipt)) slot.reset();
}

// The preparation with the id whose worker carries the receipt.
Result<ManagedModelPreparation*> find_worker_preparation(ManagedServices& services, std::string_view preparation_id,
                                                         std::string_view receipt) {
  auto found = services.preparations.find(std::string(preparation_id));
  if (found == services.preparations.end()) return fail(kNotFound);
  if (!worker_is(found->second, receipt)) return fail(kIdentityChanged);
  return &found->second;
}

}  // namespace

std::string default_purpose() { return "chat"; }

Status validate_target_role(const ManagedModelPreparation& preparation, std::string_view capacity_kind) {
  const ManagedPreparationRequest& r = preparation.request;
  const auto row = std::find_if(kRoles.begin(), kRoles.end(),
                                [&](const RoleRow& candidate) { return candidate.kind == preparation.kind; });
  if (row == kRoles.end() || !validate(r)) return fail(kRoleInvalid);
  if (r.purpose != row->purpose) return fail(kRoleInvalid);
  if (!row->provider.empty() && r.provider != row->provider) return fail(kRoleInvalid);
  if (!row->model_id.empty() && r.model_id != row->model_id) return fail(kRoleInvalid);
  if (capacity_kind != row->capacity_kind) return fail(kRoleInvalid);
  return ok();
}

bool bounded_scalar_object(const json::Value* value, std::size_t entries) noexcept {
  if (value == nullptr || !value->is_object() || value->as_object().size() != entries) return false;
  return std::all_of(value->as_object().begin(), value->as_object().end(), [](const json::Member& member) {
    const json::Value& v = member.value;
    if (v.is_string()) return v.as_string().size() <= kReportStringLimit;
    return v.is_null() || v.is_bool() || v.is_number();
  });
}

Result<ValidatedPreparationMemory> validate_preparation_report(const ManagedPreparationRequest& request,
                                                               const json::Value& report) {
  if (!validate(request)) return fail(kRequestInvalid);
  const std::string* contract = text_member(report, "contract");
  if (!report.is_object() || report.as_object().size() != 3 || contract == nullptr ||
      *contract != kPreparationContract) {
    return fail(kReportInvalid);
  }
  if (!bounded_scalar_object(report.find("request"), 13) || !bounded_scalar_object(report.find("profile"), 11)) {
    return fail(kReportInvalid);
  }
  if (json::write(report).size() > kReportLimit) return fail(kReportInvalid);
  auto envelope = json::read<PreparationEnvelope>(report);
  if (!envelope || envelope->contract != kPreparationContract) return fail(kReportInvalid);
  if (!(envelope->request == request)) return fail(kIdentityChanged);

  std::uint64_t request_tokens = 0;
  if (__builtin_mul_overflow(request.context_window_tokens, std::uint64_t{request.max_parallel_requests},
                             &request_tokens)) {
    return fail(kReportInvalid);
  }
  const PreparationProfile& p = envelope->profile;
  const std::string_view source = expected_source(request, p.capacity_kind);
  const bool capacity_ok = capacity_rule_holds(request, p, request_tokens);
  if (p.peak_gpu_bytes < 1 || p.peak_gpu_bytes > kMaxSigned) return fail(kReportInvalid);
  const bool resident_ok = !p.resident_gpu_bytes || (*p.resident_gpu_bytes >= 1 && *p.resident_gpu_bytes <= p.peak_gpu_bytes);
  if (!capacity_ok || p.max_parallel_requests != request.max_parallel_requests || !resident_ok) {
    return fail(kReportInvalid);
  }
  if (p.source != source) return fail(kReportInvalid);
  if (p.workload_scope != kWholeEngine && p.workload_scope != "text_context") return fail(kReportInvalid);
  if (p.context_buffer_bytes && *p.context_buffer_bytes > p.peak_gpu_bytes) return fail(kReportInvalid);
  if (p.peak_gpu_bytes > request.reserved_gpu_ceiling_bytes) return fail(kBudgetExceeded);

  ValidatedPreparationMemory memory;
  memory.resident_gpu_bytes = p.resident_gpu_bytes;
  memory.total_kv_tokens = p.total_kv_tokens;
  memory.workload_scope = p.workload_scope;
  memory.capacity_kind = p.capacity_kind;
  memory.peak_gpu_bytes = p.peak_gpu_bytes;
  memory.report_bytes = p.peak_gpu_bytes;
  memory.headroom_bytes =
      p.resident_gpu_bytes ? p.peak_gpu_bytes - *p.resident_gpu_bytes : request.reserved_gpu_ceiling_bytes;
  // Once resident, the worker may still grow by its headroom.
  memory.retained_gpu_bytes = memory.headroom_bytes;
  memory.full_gpu = p.full_gpu;
  memory.physical_device_verified = p.physical_device_verified;
  memory.gpu_verified = p.physical_device_verified;
  return memory;
}

Status admit_promotion(const gpu_capacity::Measurement& measurement, std::chrono::steady_clock::time_point now,
                       std::string_view device, std::optional<std::uint64_t> configured_limit, std::uint64_t needed,
                       std::uint64_t pending_elsewhere) {
  const GpuCapacitySnapshot& snapshot = measurement.snapshot;
  if (snapshot.device_id != device || snapshot.total_bytes < snapshot.free_bytes ||
      now - measurement.measured_at > gpu_accounting::kFreshness) {
    return fail(kMeasurementUnavailable);
  }
  const auto floored = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  const std::uint64_t used = snapshot.total_bytes - snapshot.free_bytes;
  std::uint64_t available = snapshot.free_bytes;
  if (configured_limit) available = std::min(available, floored(*configured_limit, used));
  if (floored(available, pending_elsewhere) < needed) return fail(kHeadroom);
  return ok();
}

Status record_preparation_report(ManagedServices&, ManagedModelPreparation& preparation, std::string_view report,
                                 const json::Value& verified_request) {
  if (preparation.phase == PreparationPhase::retiring) return fail(kCancelled);
  if (preparation.phase != PreparationPhase::promoted && std::chrono::steady_clock::now() >= preparation.deadline) {
    return fail(kTimeout);
  }
  auto key_id = worker_preparation_auth::preparation_key_id(preparation.signing_key);
  if (!key_id) return fail("worker_preparation_auth_invalid");
  const std::string* signed_key_id = text_member(verified_request, "key_id");
  if (signed_key_id == nullptr || *signed_key_id != *key_id) return fail(kIdentityChanged);
  if (report.empty() || report.size() > kReportLimit || !all_ascii(report)) return fail(kIdentityChanged);
  auto digest = sha256_hex(report);
  const std::string* signed_digest = text_member(verified_request, "report_digest");
  if (!digest || signed_digest == nullptr || *signed_digest != *digest) return fail(kIdentityChanged);
  if (preparation.report_digest) {
    if (*preparation.report_digest == *digest) return ok();
    return fail(kReportChanged);
  }
  if (!preparation.candidate) return fail(kIdentityChanged);
  auto exited = preparation.candidate->exit_status();
  if (!exited) return fail(kStatusUnavailable);
  if (*exited) return fail(kWorkerExited);

  if (!read_preparation_report(report)) return fail(kReportInvalid);
  auto parsed = json::parse(report, json::ParseOptions{.max_depth = 128});
  if (!parsed) return fail(kReportInvalid);
  auto memory = validate_preparation_report(preparation.request, *parsed);
  if (!memory) return std::unexpected(memory.error());

  preparation.memory = std::move(*memory);
  preparation.report_digest = std::move(*digest);
  preparation.report_json = std::string(report);
  preparation.phase = PreparationPhase::prepared;
  return ok();
}

Result<PreparationDecision> observe_preparation(const ManagedModelPreparation& preparation,
                                                std::optional<std::string_view> serving_receipt) {
  switch (preparation.phase) {
    case PreparationPhase::retiring: return PreparationDecision{"rejected", std::string(kCancelled)};
    case PreparationPhase::promoted:
      if (serving_receipt && worker_is(preparation, *serving_receipt)) {
        return PreparationDecision{"promoted", "managed_preparation_promoted"};
      }
      return fail(kIdentityChanged);
    case PreparationPhase::profiling:
    case PreparationPhase::prepared: break;
  }
  if (std::chrono::steady_clock::now() >= preparation.deadline) return fail(kTimeout);
  if (preparation.phase == PreparationPhase::profiling) {
    return PreparationDecision{"waiting", "managed_preparation_profiling"};
  }
  return PreparationDecision{"waiting", "managed_preparation_waiting_for_promotion"};
}

Status promote_preparation(ManagedState& state, ManagedServices& services, std::string_view preparation_id,
                           std::string_view worker_receipt, const std::optional<std::string>& expected_incumbent,
                           bool idle_verified) {
  if (!idle_verified) return fail(kActiveWork);
  ManagedModelPreparation& preparation = *KELTO_TRY(find_worker_preparation(services, preparation_id, worker_receipt));
  const ServiceKind kind = preparation.kind;
  if (preparation.phase == PreparationPhase::promoted) {
    // Promoting again answers the same while the worker still serves.
    for (const auto& receipt : services.instance_receipts(kind)) {
      if (receipts_equal(receipt, worker_receipt)) return ok();
    }
    return fail(kIdentityChanged);
  }
  if (std::chrono::steady_clock::now() >= preparation.deadline) return fail(kTimeout);
  if (preparation.phase != PreparationPhase::prepared) return fail(kNotReady);
  if (preparation.incumbent_receipt.has_value() != expected_incumbent.has_value() ||
      (expected_incumbent && *expected_incumbent != *preparation.incumbent_receipt)) {
    return fail(kIdentityChanged);
  }

  if (!preparation.memory) return fail(kNotReady);
  ValidatedPreparationMemory& memory = *preparation.memory;
  KELTO_TRY_STATUS(validate_target_role(preparation, memory.capacity_kind));
  if (!memory.full_gpu || memory.workload_scope != kWholeEngine) return fail(kGpuUnverified);

  if (!preparation.candidate) return fail(kIdentityChanged);
  if (preparation.candidate->receipt != worker_receipt) return fail(kWorkerExited);
  auto exited = preparation.candidate->exit_status();
  if (!exited) return fail(kStatusUnavailable);
  if (*exited) return fail(kWorkerExited);

  const std::optional<std::string>& incumbent = preparation.incumbent_receipt;
  if (!incumbent) {
    // The main chat model may keep serving beside a model prepared without
    // naming it.
    if (kind != ServiceKind::llama && services.incumbent(kind)) return fail(kIdentityChanged);
  } else if (services.instance_mut(kind, *incumbent) == nullptr) {
    return fail(kIdentityChanged);
  }

  const ManagedPreparationRequest& request = preparation.request;
  auto reservation = services.gpu_reservations.find(std::string(worker_receipt));
  if (reservation == services.gpu_reservations.end()) return fail(kUnmeasured);
  const ManagedGpuReservation& reserved = reservation->second;
  if (reserved.device_id != request.device_id || reserved.model_id != request.model_id ||
      reserved.model_fingerprint != request.model_fingerprint ||
      reserved.engine_fingerprint != request.engine_fingerprint ||
      reserved.context_window_tokens != request.context_window_tokens ||
      reserved.max_parallel_requests != request.max_parallel_requests || reserved.state != "pending") {
    return fail(kIdentityChanged);
  }

  auto measurement = KELTO_TRY(gpu_capacity::probe_gpu_capacity(request.device_id, *state.gpu));
  std::uint64_t needed = preparation.safety_margin_bytes;
  if (memory.resident_gpu_bytes &&
      __builtin_add_overflow(preparation.safety_margin_bytes, memory.headroom_bytes, &needed)) {
    return fail(kReportInvalid);
  }
  const std::uint64_t pending_all = gpu_accounting::pending_gpu_bytes_for_snapshot(services, measurement.snapshot);
  const std::uint64_t own = pending_bytes_of(reserved);
  KELTO_TRY_STATUS(admit_promotion(measurement, std::chrono::steady_clock::now(), request.device_id,
                                   preparation.configured_limit_bytes, needed, pending_all > own ? pending_all - own : 0));

  if (incumbent) {
    dispatch::begin_managed_retirement(services, *incumbent);
    ManagedService* serving = services.instance_mut(kind, *incumbent);
    if (serving == nullptr) return fail(kIdentityChanged);
    if (!lifecycle::stop_managed_service(*serving, state.config.kill_wait)) return fail(kStopUnconfirmed);
    remove_instance(services, kind, *incumbent);
    services.gpu_reservations.erase(*incumbent);
  }

  // The incumbent's retirement may have touched the table; find the
  // preparation again before handing its worker over.
  auto still = services.preparations.find(std::string(preparation_id));
  if (still == services.preparations.end() || !still->second.candidate) return fail(kIdentityChanged);
  ManagedModelPreparation& promoted = still->second;
  ManagedService worker = std::move(*promoted.candidate);
  promoted.candidate.reset();
  promoted.phase = PreparationPhase::promoted;
  if (promoted.memory) promoted.memory->retained_gpu_bytes = promoted.memory->headroom_bytes;
  services.place(kind, std::move(worker));
  return ok();
}

Status cancel_preparation(ManagedState& state, ManagedServices& services, std::string_view preparation_id,
                          std::string_view worker_receipt) {
  KELTO_TRY(find_worker_preparation(services, preparation_id, worker_receipt));
  dispatch::begin_managed_retirement(services, worker_receipt);
  ManagedModelPreparation& preparation = *KELTO_TRY(find_worker_preparation(services, preparation_id, worker_receipt));
  preparation.phase = PreparationPhase::retiring;
  const ServiceKind kind = preparation.kind;

  if (preparation.candidate) {
    if (!lifecycle::stop_managed_service(*preparation.candidate, state.config.kill_wait)) return fail(kStopUnconfirmed);
    preparation.candidate.reset();
  } else {
    ManagedService* serving = services.instance_mut(kind, worker_receipt);
    if (serving == nullptr) return fail(kIdentityChanged);
    if (!lifecycle::stop_managed_service(*serving, state.config.kill_wait)) return fail(kStopUnconfirmed);
    remove_instance(services, kind, worker_receipt);
  }
  services.gpu_reservations.erase(std::string(worker_receipt));
  services.preparations.erase(std::string(preparation_id));
  return ok();
}

}  // namespace kelto::runtime_control::managed::model_preparation
