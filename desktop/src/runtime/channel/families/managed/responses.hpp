#pragma once

// The response records of the managed-service family. Each is written through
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


struct SttInventoryResponse {
  std::string session_binding;
  std::vector<std::string> receipt_digests;
  bool uncertain = false;
  static constexpr std::string_view kind = "stt_inventory";
  static constexpr auto keys = json::keys(
      json::required("session_binding", &SttInventoryResponse::session_binding),
      json::required("receipt_digests", &SttInventoryResponse::receipt_digests),
      json::required("uncertain", &SttInventoryResponse::uncertain));
};

// "status" in its system-one form: one member built by the system-one actor.
struct SystemOneStatusResponse {
  json::Value system_one;
  static constexpr std::string_view kind = "status";
  static constexpr auto keys =
      json::keys(json::required("system_one", &SystemOneStatusResponse::system_one));
};

struct ModelPreparationResponse {
  std::string preparation_id;
  std::string state;
  std::optional<std::string> report_json;
  std::optional<std::string> report_digest;
  std::string reason_code;
  static constexpr std::string_view kind = "model_preparation";
  static constexpr auto keys = json::keys(
      json::required("preparation_id", &ModelPreparationResponse::preparation_id),
      json::required("state", &ModelPreparationResponse::state),
      json::nullable("report_json", &ModelPreparationResponse::report_json),
      json::nullable("report_digest", &ModelPreparationResponse::report_digest),
      json::required("reason_code", &ModelPreparationResponse::reason_code));
};

struct GpuCapacitySnapshot {
  std::string device_id;
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
  std::string source;
  bool unified_memory = false;
  static constexpr auto keys = json::keys(
      json::required("device_id", &GpuCapacitySnapshot::device_id),
      json::required("total_bytes", &GpuCapacitySnapshot::total_bytes),
      json::required("free_bytes", &GpuCapacitySnapshot::free_bytes),
      json::required("source", &GpuCapacitySnapshot::source),
      json::required("unified_memory", &GpuCapacitySnapshot::unified_memory));
};

struct GpuReservationEntry {
  std::string service;
  std::string model_id;
  std::string model_fingerprint;
  std::string engine_fingerprint;
  std::string device_id;
  std::string state;
  std::uint64_t required_gpu_bytes = 0;
  std::uint64_t context_window_tokens = 0;
  std::optional<std::uint64_t> total_kv_tokens;
  std::string capacity_kind;
  std::uint64_t retained_gpu_bytes = 0;
  std::uint32_t max_parallel_requests = 0;
  static constexpr auto keys = json::keys(
      json::required("service", &GpuReservationEntry::service),
      json::required("model_id", &GpuReservationEntry::model_id),
      json::required("model_fingerprint", &GpuReservationEntry::model_fingerprint),
      json::required("engine_fingerprint", &GpuReservationEntry::engine_fingerprint),
      json::required("device_id", &GpuReservationEntry::device_id),
      json::required("state", &GpuReservationEntry::state),
      json::required("required_gpu_bytes", &GpuReservationEntry::required_gpu_bytes),
      json::required("context_window_tokens", &GpuReservationEntry::context_window_tokens),
      json::nullable("total_kv_tokens", &GpuReservationEntry::total_kv_tokens),
      json::required("capacity_kind", &GpuReservationEntry::capacity_kind),
      json::required("retained_gpu_bytes", &GpuReservationEntry::retained_gpu_bytes),
      json::required("max_parallel_requests", &GpuReservationEntry::max_parallel_requests));
};

struct GpuCapacityResponse {
  GpuCapacitySnapshot snapshot;
  std::vector<std::string> devices;
  std::uint64_t pending_bytes = 0;
  std::vector<GpuReservationEntry> reservations;
  static constexpr std::string_view kind = "gpu_capacity";
  static constexpr auto keys =
      json::keys(json::required("snapshot", &GpuCapacityResponse::snapshot),
                 json::required("devices", &GpuCapacityResponse::devices),
                 json::required("pending_bytes", &GpuCapacityResponse::pending_bytes),
                 json::required("reservations", &GpuCapacityResponse::reservations));
};

struct AcceptedResponse {
  std::string service;
  std::uint32_t pid = 0;
  std::string receipt;
  static constexpr std::string_view kind = "accepted";
  static constexpr auto keys = json::keys(json::required("service", &AcceptedResponse::service),
                                          json::required("pid", &AcceptedResponse::pid),
                                          json::required("receipt", &AcceptedResponse::receipt));
};

// "status" in its service form.
struct ServiceStatusResponse {
  std::string service;
  bool running = false;
  std::optional<std::uint32_t> pid;
  std::optional<std::int32_t> exit_code;
  std::string reason_code;
  static constexpr std::string_view kind = "status";
  static constexpr auto keys = json::keys(
      json::required("service", &ServiceStatusResponse::service),
      json::required("running", &ServiceStatusResponse::running),
      json::nullable("pid", &ServiceStatusResponse::pid),
      json::nullable("exit_code", &ServiceStatusResponse::exit_code),
      json::required("reason_code", &ServiceStatusResponse::reason_code));
};

struct SourceBackendAttestationResponse {
  std::string contract_version = "kelto_source_backend_attestation_v1";
  std::string broker_session_digest;
  std::string source_digest;
  std::uint32_t app_pid = 0;
  std::string app_executable_sha256;
  std::string app_identity_digest;
  std::uint32_t backend_pid = 0;
  std::string backend_process_binding_digest;
  std::string backend_executable_sha256;
  std::string launch_arguments_digest;
  std::string binding_digest;
  using S = SourceBackendAttestationResponse;
  static constexpr std::string_view kind = "source_backend_attestation";
  static constexpr auto keys = json::keys(
      json::required("contract_version", &S::contract_version),
      json::required("broker_session_digest", &S::broker_session_digest),
      json::required("source_digest", &S::source_digest), json::required("app_pid", &S::app_pid),
      json::required("app_executable_sha256", &S::app_executable_sha256),
      json::required("app_identity_digest", &S::app_identity_digest),
      json::required("backend_pid", &S::backend_pid),
      json::required("backend_process_binding_digest", &S::backend_process_binding_digest),
      json::required("backend_executable_sha256", &S::backend_executable_sha256),
      json::required("launch_arguments_digest", &S::launch_arguments_digest),
      json::required("binding_digest", &S::binding_digest));
};

}  // namespace kelto::runtime_control
