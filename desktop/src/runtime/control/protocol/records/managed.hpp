#pragma once

// Inline payloads of the operations that start managed services and model
// servers, of "system_one_begin" and of "source_backend_attestation". Keys
// a payload does not know are ignored; the managed-service supervisor and
// the model preparation give the values their meaning.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/control/protocol/payload_type.hpp"

namespace kelto::runtime_control {

// A service's environment by name; a name given twice keeps the later value.
using StringMap = std::map<std::string, std::string>;
// Values meant only for the started service, delivered through its secret
// hand-off and wiped when released.
using SecretStringMap = std::map<std::string, SecretString>;

// The GPU admission of a model server and the preparation request of
// "start_llama" are the supervisor's and the model preparation's records;
// they are passed on unread until those declare them.
using ManagedGpuAdmission = Deferred;
using ManagedPreparationRequest = Deferred;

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
  std::optional<ManagedPreparationRequest> preparation;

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

// "binding" and "request" are any JSON value, null included, but must be
// present.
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

KELTO_CONTROL_PAYLOAD(start_backend, payload::StartBackend)
KELTO_CONTROL_PAYLOAD(start_gateway_worker, payload::StartGatewayWorker)
KELTO_CONTROL_PAYLOAD(start_google_mcp, payload::StartGoogleMcp)
KELTO_CONTROL_PAYLOAD(start_internet_mcp, payload::StartInternetMcp)
KELTO_CONTROL_PAYLOAD(start_vault, payload::StartVault)
KELTO_CONTROL_PAYLOAD(start_stt, payload::StartStt)
KELTO_CONTROL_PAYLOAD(start_tts, payload::StartTts)
KELTO_CONTROL_PAYLOAD(start_llama, payload::StartLlama)
KELTO_CONTROL_PAYLOAD(start_gateway_edge, payload::StartGatewayEdge)
KELTO_CONTROL_PAYLOAD(system_one_begin, payload::SystemOneBegin)
KELTO_CONTROL_PAYLOAD(source_backend_attestation, payload::SourceBackendAttestation)

}  // namespace kelto::runtime_control
