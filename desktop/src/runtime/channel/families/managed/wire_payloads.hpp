#pragma once

// Inline payloads of the managed-service family: the starts of the managed
// services and model servers, their status and stop operations, GPU capacity
// and readiness, the model-preparation operations, the system-one operations
// and "source_backend_attestation". Keys a payload does not know are ignored;
// the nested records (GPU admission, preparation launch and request) refuse
// them. The managed-service supervisor and the model preparation give the
// values their meaning.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/channel/protocol/payload_type.hpp"

namespace kelto::runtime_control {

// A service's environment by name; a name given twice keeps the later value.
using StringMap = std::map<std::string, std::string>;
// Values meant only for the started service, delivered through its secret
// hand-off and wiped when released.
using SecretStringMap = std::map<std::string, SecretString>;

// The GPU memory demand of one speech or model-server instance. Strict: an
// unknown or repeated key makes the whole request unreadable.
struct ManagedGpuAdmission {
  std::string model_id;
  std::string model_fingerprint;
  std::string engine_fingerprint;
  std::uint64_t context_window_tokens = 0;
  std::optional<std::uint64_t> total_kv_tokens;
  std::string capacity_kind = "full_context_requests";
  std::uint32_t max_parallel_requests = 0;
  std::uint64_t required_gpu_bytes = 0;
  std::uint64_t safety_margin_bytes = 0;
  std::optional<std::uint64_t> configured_limit_bytes;
  std::uint64_t retained_gpu_bytes = 0;

  using A = ManagedGpuAdmission;
  static constexpr auto keys = json::keys(
      json::required("model_id", &A::model_id), json::required("model_fingerprint", &A::model_fingerprint),
      json::required("engine_fingerprint", &A::engine_fingerprint),
      json::required("context_window_tokens", &A::context_window_tokens),
      json::nullable("total_kv_tokens", &A::total_kv_tokens), json::defaulted("capacity_kind", &A::capacity_kind),
      json::required("max_parallel_requests", &A::max_parallel_requests),
      json::required("required_gpu_bytes", &A::required_gpu_bytes),
      json::required("safety_margin_bytes", &A::safety_margin_bytes),
      json::nullable("configured_limit_bytes", &A::configured_limit_bytes),
      json::defaulted("retained_gpu_bytes", &A::retained_gpu_bytes));
};

// One model preparation: which model on which engine and device, with which
// context and parallelism, within which GPU ceiling, time and purpose.
// Reading checks types and presence only; `validate` checks the values.
struct ManagedPreparationRequest {
  std::string preparation_id;
  std::string model_id;
  std::string spec_fingerprint;
  std::string model_fingerprint;
  std::string engine_fingerprint;
  std::string provider;
  std::string engine_version;
  std::string device_id;
  std::uint64_t context_window_tokens = 0;
  std::uint32_t max_parallel_requests = 0;
  std::uint64_t reserved_gpu_ceiling_bytes = 0;
  double timeout_seconds = 180;
  std::string purpose = "chat";

  using R = ManagedPreparationRequest;
  static constexpr auto keys = json::keys(
      json::required("preparation_id", &R::preparation_id), json::required("model_id", &R::model_id),
      json::required("spec_fingerprint", &R::spec_fingerprint),
      json::required("model_fingerprint", &R::model_fingerprint),
      json::required("engine_fingerprint", &R::engine_fingerprint), json::required("provider", &R::provider),
      json::required("engine_version", &R::engine_version), json::required("device_id", &R::device_id),
      json::required("context_window_tokens", &R::context_window_tokens),
      json::required("max_parallel_requests", &R::max_parallel_requests),
      json::required("reserved_gpu_ceiling_bytes", &R::reserved_gpu_ceiling_bytes),
      json::defaulted("timeout_seconds", &R::timeout_seconds), json::defaulted("purpose", &R::purpose));

  // Every field equal; the time-out as a number (180 equals 180.0).
  friend bool operator==(const ManagedPreparationRequest&, const ManagedPreparationRequest&) = default;
};

// The candidate launch of a model preparation carried by "start_llama".
struct ManagedPreparationLaunch {
  ManagedPreparationRequest request;
  std::uint64_t safety_margin_bytes = 0;
  std::optional<std::uint64_t> configured_limit_bytes;

  using L = ManagedPreparationLaunch;
  static constexpr auto keys = json::keys(json::required("request", &L::request),
                                          json::required("safety_margin_bytes", &L::safety_margin_bytes),
                                          json::nullable("configured_limit_bytes", &L::configured_limit_bytes));
};

namespace payload {

// "start_internet_mcp", "start_vault".
struct StartPlainService {
  std::string executable;
  std::vector<std::string> args;
  StringMap env;
  std::string endpoint;
  std::string log_path;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(
      json::required("executable", &StartPlainService::executable), json::required("args", &StartPlainService::args),
      json::required("env", &StartPlainService::env), json::required("endpoint", &StartPlainService::endpoint),
      json::required("log_path", &StartPlainService::log_path));
};

// "start_backend", "start_gateway_worker", "start_google_mcp".
struct StartServiceWithSecrets {
  std::string executable;
  std::vector<std::string> args;
  StringMap env;
  SecretStringMap secret_env;
  std::string endpoint;
  std::string log_path;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("executable", &StartServiceWithSecrets::executable),
                                          json::required("args", &StartServiceWithSecrets::args),
                                          json::required("env", &StartServiceWithSecrets::env),
                                          json::defaulted("secret_env", &StartServiceWithSecrets::secret_env),
                                          json::required("endpoint", &StartServiceWithSecrets::endpoint),
                                          json::required("log_path", &StartServiceWithSecrets::log_path));
};

// "start_stt", "start_tts".
struct StartSpeechService {
  std::string executable;
  std::vector<std::string> args;
  StringMap env;
  std::string endpoint;
  std::string gpu_device;
  std::string log_path;
  std::optional<ManagedGpuAdmission> gpu_admission;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("executable", &StartSpeechService::executable),
                                          json::required("args", &StartSpeechService::args),
                                          json::required("env", &StartSpeechService::env),
                                          json::required("endpoint", &StartSpeechService::endpoint),
                                          json::required("gpu_device", &StartSpeechService::gpu_device),
                                          json::required("log_path", &StartSpeechService::log_path),
                                          json::nullable("gpu_admission", &StartSpeechService::gpu_admission));
};

// "start_llama"; no lane means the main lane.
struct StartLlama {
  std::optional<std::string> lane;
  std::string executable;
  std::vector<std::string> args;
  StringMap env;
  std::string endpoint;
  std::string gpu_device;
  std::string log_path;
  std::optional<ManagedGpuAdmission> gpu_admission;
  std::optional<ManagedPreparationLaunch> preparation;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(
      json::nullable("lane", &StartLlama::lane), json::required("executable", &StartLlama::executable),
      json::required("args", &StartLlama::args), json::required("env", &StartLlama::env),
      json::required("endpoint", &StartLlama::endpoint), json::required("gpu_device", &StartLlama::gpu_device),
      json::required("log_path", &StartLlama::log_path), json::nullable("gpu_admission", &StartLlama::gpu_admission),
      json::nullable("preparation", &StartLlama::preparation));
};

// "start_gateway_edge".
struct StartGatewayEdge {
  std::string executable;
  std::vector<std::string> args;
  StringMap env;
  SecretStringMap secret_env;
  std::string endpoint;
  std::optional<std::string> listener_endpoint;
  std::string log_path;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("executable", &StartGatewayEdge::executable),
                                          json::required("args", &StartGatewayEdge::args),
                                          json::required("env", &StartGatewayEdge::env),
                                          json::defaulted("secret_env", &StartGatewayEdge::secret_env),
                                          json::required("endpoint", &StartGatewayEdge::endpoint),
                                          json::nullable("listener_endpoint", &StartGatewayEdge::listener_endpoint),
                                          json::required("log_path", &StartGatewayEdge::log_path));
};

// The status and stop operations of every service but the model server:
// the instance's receipt alone.
struct ServiceReceipt {
  std::string receipt;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("receipt", &ServiceReceipt::receipt));
};

// "status_llama".
struct StatusLlama {
  std::optional<std::string> lane;
  std::string receipt;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::nullable("lane", &StatusLlama::lane), json::required("receipt", &StatusLlama::receipt));
};

// "stop_llama".
struct StopLlama {
  std::optional<std::string> lane;
  std::string receipt;
  bool require_idle = false;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::nullable("lane", &StopLlama::lane), json::required("receipt", &StopLlama::receipt),
                 json::defaulted("require_idle", &StopLlama::require_idle));
};

// "gpu_capacity".
struct GpuCapacity {
  std::string gpu_device;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("gpu_device", &GpuCapacity::gpu_device));
};

// "mark_gpu_ready": "stt" and "tts" name the speech services, anything else
// is a model-server lane.
struct MarkGpuReady {
  std::optional<std::string> lane;
  std::string receipt;
  // The inference token may mark a model-server lane ready, never one of the
  // speech services.
  [[nodiscard]] bool admission_guard() const { return !lane || (*lane != "stt" && *lane != "tts"); }

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::nullable("lane", &MarkGpuReady::lane), json::required("receipt", &MarkGpuReady::receipt));
};

// "observe_model_preparation", "cancel_model_preparation".
struct PreparationReceipt {
  std::string preparation_id;
  std::string receipt;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("preparation_id", &PreparationReceipt::preparation_id),
                                          json::required("receipt", &PreparationReceipt::receipt));
};

// "promote_model_preparation".
struct PromoteModelPreparation {
  std::string preparation_id;
  std::string receipt;
  std::optional<std::string> expected_incumbent;
  bool idle_verified = false;

  using P = PromoteModelPreparation;
  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(
      json::required("preparation_id", &P::preparation_id), json::required("receipt", &P::receipt),
      json::nullable("expected_incumbent", &P::expected_incumbent),
      json::required("idle_verified", &P::idle_verified));
};

// "binding", "request" and "payload" of the system-one operations are any
// JSON value, null included, but must be present; the actor checks them.
struct SystemOneStatus {
  std::string contract;
  json::Value binding;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("contract", &SystemOneStatus::contract),
                                          json::required("binding", &SystemOneStatus::binding));
};

struct SystemOneBegin {
  std::string contract;
  json::Value binding;
  std::string request_id;
  std::string qualification_id;
  std::string qualification_fingerprint;
  std::uint64_t timeout_ms{};
  json::Value request;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("contract", &SystemOneBegin::contract),
                 json::required("binding", &SystemOneBegin::binding),
                 json::required("request_id", &SystemOneBegin::request_id),
                 json::required("qualification_id", &SystemOneBegin::qualification_id),
                 json::required("qualification_fingerprint", &SystemOneBegin::qualification_fingerprint),
                 json::required("timeout_ms", &SystemOneBegin::timeout_ms),
                 json::required("request", &SystemOneBegin::request));
};

// "system_one_poll", "system_one_cancel".
struct SystemOneJob {
  std::string contract;
  json::Value binding;
  std::string request_id;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("contract", &SystemOneJob::contract),
                                          json::required("binding", &SystemOneJob::binding),
                                          json::required("request_id", &SystemOneJob::request_id));
};

struct SystemOneQualify {
  std::string contract;
  json::Value binding;
  json::Value payload;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("contract", &SystemOneQualify::contract),
                                          json::required("binding", &SystemOneQualify::binding),
                                          json::required("payload", &SystemOneQualify::payload));
};

struct SourceBackendAttestation {
  std::string source_digest;
  std::uint32_t app_pid{};
  std::string app_executable_sha256;
  std::string app_identity_digest;
  std::uint32_t backend_pid{};
  std::string backend_executable_sha256;
  std::string launch_arguments_digest;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("source_digest", &SourceBackendAttestation::source_digest),
                 json::required("app_pid", &SourceBackendAttestation::app_pid),
                 json::required("app_executable_sha256", &SourceBackendAttestation::app_executable_sha256),
                 json::required("app_identity_digest", &SourceBackendAttestation::app_identity_digest),
                 json::required("backend_pid", &SourceBackendAttestation::backend_pid),
                 json::required("backend_executable_sha256", &SourceBackendAttestation::backend_executable_sha256),
                 json::required("launch_arguments_digest", &SourceBackendAttestation::launch_arguments_digest));
};

using StartBackend = StartServiceWithSecrets;
using StartGatewayWorker = StartServiceWithSecrets;
using StartGoogleMcp = StartServiceWithSecrets;
using StartInternetMcp = StartPlainService;
using StartVault = StartPlainService;
using StartStt = StartSpeechService;
using StartTts = StartSpeechService;

}  // namespace payload

}  // namespace kelto::runtime_control
