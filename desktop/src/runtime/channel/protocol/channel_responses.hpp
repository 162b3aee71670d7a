#pragma once

// The response kinds of the families that the channel itself defines (managed
// services, model preparation, system one, private inference, script runtime,
// recording, speech, credential management, notifications, keep-awake and the
// secret-store bootstrap). Each record is written through WireResponse::of:
// "kind" first, then its members in the order declared here.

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

// Carries the broker's endpoint and a bearer token: only ever written to the
// authenticated connection that asked for it.
struct PrivateInferenceBrokerResponse {
  json::Value handoff;
  static constexpr std::string_view kind = "private_inference_broker";
  static constexpr auto keys =
      json::keys(json::required("handoff", &PrivateInferenceBrokerResponse::handoff));
};

// The admission record of the script runtime, written flat after "kind".
struct ScriptRuntimeAdmission {
  std::string contract_version;
  std::string application_session_id;
  std::string runtime_mode;
  std::string app_identifier;
  std::uint32_t native_pid = 0;
  std::string native_executable;
  std::string native_executable_sha256;
  std::uint32_t backend_pid = 0;
  std::string engine_executable;
  std::string engine_sha256;
  static constexpr std::string_view kind = "script_runtime_admission";
  static constexpr auto keys = json::keys(
      json::required("contract_version", &ScriptRuntimeAdmission::contract_version),
      json::required("application_session_id", &ScriptRuntimeAdmission::application_session_id),
      json::required("runtime_mode", &ScriptRuntimeAdmission::runtime_mode),
      json::required("app_identifier", &ScriptRuntimeAdmission::app_identifier),
      json::required("native_pid", &ScriptRuntimeAdmission::native_pid),
      json::required("native_executable", &ScriptRuntimeAdmission::native_executable),
      json::required("native_executable_sha256", &ScriptRuntimeAdmission::native_executable_sha256),
      json::required("backend_pid", &ScriptRuntimeAdmission::backend_pid),
      json::required("engine_executable", &ScriptRuntimeAdmission::engine_executable),
      json::required("engine_sha256", &ScriptRuntimeAdmission::engine_sha256));
};

// The admission answer; unwritable when a path is not valid UTF-8.
[[nodiscard]] WireResponse script_runtime_admission_response(const ScriptRuntimeAdmission& record);

// Receipt of the recording-audio owner, tagged by "phase".
namespace recording_receipt {
struct Decoding {
  static constexpr std::string_view tag = "decoding";
  static constexpr auto keys = json::keys();
};
struct Waiting {
  std::string handle;
  std::uint64_t sequence = 0;
  static constexpr std::string_view tag = "waiting";
  static constexpr auto keys = json::keys(json::required("handle", &Waiting::handle),
                                          json::required("sequence", &Waiting::sequence));
};
struct Uploading {
  std::string handle;
  std::uint64_t received_bytes = 0;
  static constexpr std::string_view tag = "uploading";
  static constexpr auto keys =
      json::keys(json::required("handle", &Uploading::handle),
                 json::required("received_bytes", &Uploading::received_bytes));
};
struct Complete {
  std::string handle;
  std::uint64_t sequence = 0;
  std::uint64_t frames = 0;
  std::string sha256;
  static constexpr std::string_view tag = "complete";
  static constexpr auto keys = json::keys(
      json::required("handle", &Complete::handle), json::required("sequence", &Complete::sequence),
      json::required("frames", &Complete::frames), json::required("sha256", &Complete::sha256));
};
struct Closed {
  std::string handle;
  static constexpr std::string_view tag = "closed";
  static constexpr auto keys = json::keys(json::required("handle", &Closed::handle));
};
struct Pcm {
  std::string handle;
  std::uint64_t sequence = 0;
  std::uint64_t offset = 0;
  std::string data_base64;
  static constexpr std::string_view tag = "pcm";
  static constexpr auto keys = json::keys(
      json::required("handle", &Pcm::handle), json::required("sequence", &Pcm::sequence),
      json::required("offset", &Pcm::offset), json::required("data_base64", &Pcm::data_base64));
};
}  // namespace recording_receipt

using RecordingAudioReceipt =
    std::variant<recording_receipt::Decoding, recording_receipt::Waiting,
                 recording_receipt::Uploading, recording_receipt::Complete,
                 recording_receipt::Closed, recording_receipt::Pcm>;

}  // namespace kelto::runtime_control

template <>
inline constexpr std::string_view kelto::json::tag_key<kelto::runtime_control::RecordingAudioReceipt> =
    "phase";

namespace kelto::runtime_control {

struct RecordingAudioResponse {
  RecordingAudioReceipt result;
  static constexpr std::string_view kind = "recording_audio";
  static constexpr auto keys = json::keys(json::required("result", &RecordingAudioResponse::result));
};

struct SpeechReceipt {
  std::optional<std::string> lease_id;
  std::optional<std::string> kind;  // "voice", "transcription" or "dictation"
  std::string state;                // "pending", "active", "revoked" or "closed"
  static constexpr auto keys = json::keys(json::nullable("lease_id", &SpeechReceipt::lease_id),
                                          json::nullable("kind", &SpeechReceipt::kind),
                                          json::required("state", &SpeechReceipt::state));
};

struct SpeechCaptureResponse {
  SpeechReceipt result;
  static constexpr std::string_view kind = "speech_capture";
  static constexpr auto keys = json::keys(json::required("result", &SpeechCaptureResponse::result));
};

struct ScreenContextReceipt {
  std::string state;  // "transferring", "committed" or "closed"
  std::optional<json::Value> image;
  static constexpr auto keys =
      json::keys(json::required("state", &ScreenContextReceipt::state),
                 json::nullable("image", &ScreenContextReceipt::image, json::Emit::omit_when_absent));
};

struct SpeechObservationResponse {
  ScreenContextReceipt result;
  static constexpr std::string_view kind = "speech_observation";
  static constexpr auto keys =
      json::keys(json::required("result", &SpeechObservationResponse::result));
};

struct CredentialManagementResponse {
  json::Value result;
  static constexpr std::string_view kind = "credential_management";
  static constexpr auto keys =
      json::keys(json::required("result", &CredentialManagementResponse::result));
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

struct NotificationDeliveryResponse {
  bool delivered = false;
  bool retryable = false;
  std::optional<std::string> reason_code;
  static constexpr std::string_view kind = "notification_delivery";
  static constexpr auto keys =
      json::keys(json::required("delivered", &NotificationDeliveryResponse::delivered),
                 json::required("retryable", &NotificationDeliveryResponse::retryable),
                 json::nullable("reason_code", &NotificationDeliveryResponse::reason_code));
};

// The relay envelope for a paired phone; "aad" keeps its members in ascending
// key order, as every generic JSON value does.
struct RelayEnvelope {
  std::uint32_t version = 1;
  std::string alg;
  std::string kid;
  std::string sender_key_id;
  std::string recipient_key_id;
  std::string ephemeral_public_key;
  std::string nonce;
  std::string ciphertext;
  json::Value aad;
  static constexpr auto keys = json::keys(
      json::required("version", &RelayEnvelope::version), json::required("alg", &RelayEnvelope::alg),
      json::required("kid", &RelayEnvelope::kid),
      json::required("sender_key_id", &RelayEnvelope::sender_key_id),
      json::required("recipient_key_id", &RelayEnvelope::recipient_key_id),
      json::required("ephemeral_public_key", &RelayEnvelope::ephemeral_public_key),
      json::required("nonce", &RelayEnvelope::nonce),
      json::required("ciphertext", &RelayEnvelope::ciphertext),
      json::required("aad", &RelayEnvelope::aad));
};

struct NotificationPresentationEnvelopeResponse {
  RelayEnvelope encrypted_envelope;
  static constexpr std::string_view kind = "notification_presentation_envelope";
  static constexpr auto keys = json::keys(
      json::required("encrypted_envelope", &NotificationPresentationEnvelopeResponse::encrypted_envelope));
};

struct NotificationBadgeResponse {
  bool accepted = false;
  std::string reason_code;
  static constexpr std::string_view kind = "notification_badge";
  static constexpr auto keys =
      json::keys(json::required("accepted", &NotificationBadgeResponse::accepted),
                 json::required("reason_code", &NotificationBadgeResponse::reason_code));
};

struct NotificationActivationCleanupResponse {
  std::uint64_t removed = 0;
  std::string reason_code;
  static constexpr std::string_view kind = "notification_activation_cleanup";
  static constexpr auto keys =
      json::keys(json::required("removed", &NotificationActivationCleanupResponse::removed),
                 json::required("reason_code", &NotificationActivationCleanupResponse::reason_code));
};

struct PowerKeepAwakeResponse {
  std::optional<std::string> lease_id;
  std::optional<std::uint64_t> lease_ms;
  bool active = false;
  bool supported = false;
  std::uint64_t lease_count = 0;
  std::string reason_code;
  std::string diagnosis;
  static constexpr std::string_view kind = "power_keep_awake";
  static constexpr auto keys =
      json::keys(json::nullable("lease_id", &PowerKeepAwakeResponse::lease_id),
                 json::nullable("lease_ms", &PowerKeepAwakeResponse::lease_ms),
                 json::required("active", &PowerKeepAwakeResponse::active),
                 json::required("supported", &PowerKeepAwakeResponse::supported),
                 json::required("lease_count", &PowerKeepAwakeResponse::lease_count),
                 json::required("reason_code", &PowerKeepAwakeResponse::reason_code),
                 json::required("diagnosis", &PowerKeepAwakeResponse::diagnosis));
};

// "value" is a keychain secret: present only after a successful read, wiped
// with the record.
struct VaultBootstrapResponse {
  std::string operation;
  bool success = false;
  bool found = false;
  std::optional<SecretString> value;
  bool migrated = false;
  std::string reason_code;
  std::string diagnosis;
  static constexpr std::string_view kind = "vault_bootstrap";
  static constexpr auto keys = json::keys(
      json::required("operation", &VaultBootstrapResponse::operation),
      json::required("success", &VaultBootstrapResponse::success),
      json::required("found", &VaultBootstrapResponse::found),
      json::nullable("value", &VaultBootstrapResponse::value, json::Emit::omit_when_absent),
      json::required("migrated", &VaultBootstrapResponse::migrated),
      json::required("reason_code", &VaultBootstrapResponse::reason_code),
      json::required("diagnosis", &VaultBootstrapResponse::diagnosis));
};

// The three answers of the worker-authority path carry a signed object flat.
[[nodiscard]] WireResponse worker_http_authority_response(const json::Value& signed_record);
[[nodiscard]] WireResponse worker_preparation_response(const json::Value& signed_record);
[[nodiscard]] WireResponse worker_preparation_measurement_response(const json::Value& signed_record);

}  // namespace kelto::runtime_control
