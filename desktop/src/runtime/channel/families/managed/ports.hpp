#pragma once

// What the supervisor calls on subsystems that are built elsewhere: the
// model preparation and the system-one actor, the source-backend attestation
// and its digests, the worker signing, the gateway listener, the browser
// policy, the computer-use broker and the connector-widget binding. Each is
// an interface shaped by what the supervisor expects of it; its stand-in
// (unavailable_ports.hpp) answers the reason code of an unavailable service,
// or changes nothing where the call has no answer.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_core/required.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_core/unique_fd.hpp"
#include "runtime/channel/families/managed/catalog.hpp"
#include "runtime/channel/families/managed/gateway_listener.hpp"
#include "runtime/channel/families/managed/session_context.hpp"
#include "runtime/channel/families/managed/wire_payloads.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control::managed {

// The decision a preparation worker's signed answer carries.
struct PreparationDecision {
  std::string decision;
  std::string reason_code;
};

// Model preparation: preparing, measuring and promoting local models, the
// application's Python worker source and the preparation workers' signing.
class ModelPreparationService {
 public:
  virtual ~ModelPreparationService() = default;

  // AppPythonSource::for_launch of a pending runtime launch.
  virtual Result<std::shared_ptr<AppPythonSource>> app_python_source_for_launch(
      const runtime::controller::RuntimeLaunchSpec&) = 0;
  // The prepared Python launch of a candidate (engine role and probe).
  virtual Result<std::shared_ptr<PreparedPythonLaunch>> qualify_python_preparation(
      ManagedServices&, ServiceKind, const ManagedPreparationRequest&, std::string_view /*executable*/,
      std::span<const std::string> /*args*/) = 0;
  // Re-checks the executable and source identity right before use.
  virtual Status revalidate(const PreparedPythonLaunch&, const ManagedModelPreparation&) = 0;
  // Removes the loader and interpreter overrides from a candidate's command.
  virtual void restrict_python_loader_environment(Environment&) = 0;
  // Stops the preparation's worker and ends the preparation.
  virtual Status cancel_preparation(ManagedServices&, std::string_view /*preparation_id*/,
                                    std::string_view /*worker_receipt*/) = 0;
  virtual Status promote_preparation(ManagedServices&, std::string_view /*preparation_id*/,
                                     std::string_view /*worker_receipt*/,
                                     const std::optional<std::string>& /*expected_incumbent*/,
                                     bool /*idle_verified*/) = 0;
  virtual Status record_preparation_report(ManagedServices&, ManagedModelPreparation&, std::string_view /*report*/,
                                           const json::Value& /*verified_request*/) = 0;
  virtual Result<PreparationDecision> observe_preparation(const ManagedModelPreparation&,
                                                          std::optional<std::string_view> /*serving_receipt*/) = 0;

  // The worker signing of preparation requests and answers.
  virtual std::optional<std::string> preparation_key_id(const SecretString&) = 0;
  virtual Result<json::Value> verify_request(const SecretString& /*key*/, const json::Value& /*worker*/,
                                             std::string_view /*operation*/, const json::Value& /*request*/,
                                             std::string_view /*signature*/) = 0;
  virtual Result<json::Value> sign_response(const SecretString& /*key*/, const json::Value& /*worker*/,
                                            const json::Value& /*verified*/, const PreparationDecision&) = 0;
  virtual Result<json::Value> sign_measure_response(const SecretString& /*key*/, const json::Value& /*worker*/,
                                                    const json::Value& /*verified*/, std::string_view /*device*/,
                                                    const GpuSample&) = 0;

  // The worker HTTP authority's request check and signed answer.
  virtual Status verify_worker_http_authority_request(const SecretString& /*key*/, std::string_view /*session*/,
                                                      const json::Value& /*payload*/,
                                                      std::string_view /*signature*/) = 0;
  virtual Result<json::Value> sign_worker_http_authority_response(const SecretString& /*key*/,
                                                                  std::string_view /*session*/,
                                                                  std::string_view /*challenge*/,
                                                                  const json::Value& /*authority*/,
                                                                  const SecretString& /*token*/) = 0;
};

struct ManagedState;

// The system-one actor. Its job table lives in the services table
// (`system_one_state`); the operations take the services lock themselves.
class SystemOneActor {
 public:
  virtual ~SystemOneActor() = default;
  virtual WireResponse status(const SessionContext&, ManagedState&, const payload::SystemOneStatus&) = 0;
  virtual WireResponse begin(const SessionContext&, ManagedState&, const payload::SystemOneBegin&) = 0;
  virtual WireResponse job_operation(const SessionContext&, ManagedState&, const payload::SystemOneJob&,
                                     bool /*cancel*/) = 0;
  virtual WireResponse qualify(const SessionContext&, ManagedState&, const payload::SystemOneQualify&) = 0;
  // Called under the services lock. True while the actor holds unsettled
  // work on the instance; with no jobs it holds none.
  virtual bool has_unsettled(ManagedServices&, std::string_view /*receipt*/) = 0;
  // Called under the services lock: the jobs of that engine process fail;
  // their threads come back for joining outside the lock.
  virtual std::vector<std::thread> owned_process_dead(ManagedServices&, std::string_view /*receipt*/) = 0;
};

// The facts of a development checkout from which the source backend is
// attested, found once per runtime session; absent for packaged builds.
// Every path is canonical or formed from canonical ones.
struct SourceBackendAuthority {
  std::filesystem::path repository_root;
  std::filesystem::path source_directory;
  std::filesystem::path app_module;
  // The app module's binding digest when the authority was found.
  std::string expected_module_digest;
  std::filesystem::path bundle_path;
  std::filesystem::path executable_path;
  std::filesystem::path info_plist_path;
  std::filesystem::path code_resources_path;
  std::uint32_t application_pid = 0;
};

// The digests of the development source: of a regular file (never through a
// link), of a value's JSON text, of the app module's binding and of the whole
// checkout. Every failure is "invalid".
class SourceDigests {
 public:
  virtual ~SourceDigests() = default;
  virtual Result<std::string> sha256_regular_file(const std::filesystem::path&) = 0;
  virtual Result<std::string> sha256_bytes(std::string_view) = 0;
  virtual Result<std::string> json_digest_of_texts(const std::vector<std::string>&) = 0;
  virtual Result<std::string> json_digest_of_map(const std::map<std::string, std::string>&) = 0;
  virtual Result<std::string> source_module_binding_digest(const std::filesystem::path& /*source*/,
                                                           const std::filesystem::path& /*module*/) = 0;
  virtual Result<std::string> compute_source_checkout_digest(const std::filesystem::path&) = 0;
};

// The signed attestation of a source backend.
class SourceBackendAttestor {
 public:
  virtual ~SourceBackendAttestor() = default;
  virtual WireResponse attestation_response(const SessionContext&, ManagedState&,
                                            const payload::SourceBackendAttestation&) = 0;
};


// The browser policy's records bound to the backend instance.
class BrowserBackendHooks {
 public:
  virtual ~BrowserBackendHooks() = default;
  virtual void retire_backend_admissions(std::string_view /*backend_receipt*/) = 0;
  virtual void invalidate_backend_task_preparations() = 0;
  // Empties the registry's policy leases unless its lock is poisoned.
  virtual void clear_policy_leases() = 0;
};

// The computer-use broker's capability channel (a FIFO named by the token in
// the broker directory).
class ComputerUseBroker {
 public:
  virtual ~ComputerUseBroker() = default;
  virtual Result<UniqueFd> capability_channel(std::string_view /*token*/, const std::filesystem::path& /*dir*/) = 0;
};

// What the bridge registers for the computer-use hand-off to the backend.
struct ComputerUseHandoffSource {
  SecretString capability_token;
  std::filesystem::path socket_path;
  std::string session_id;
  std::optional<std::filesystem::path> frame_root;
};

// The session's connector-widget native hand-off and the widget backend
// binding that decides which backend may receive it.
struct ConnectorWidgetHandoffRecord {
  std::string endpoint;
  SecretString token;
  std::string session_id;
};

class ConnectorWidgetRecipients {
 public:
  virtual ~ConnectorWidgetRecipients() = default;
  // The issued record under its lock; nothing when none was issued or the
  // lock is poisoned.
  virtual std::optional<ConnectorWidgetHandoffRecord> issued_handoff() = 0;
  // WidgetBackendBinding::validate_recipient under the binding's lock: the
  // text kept for the recipient, or a failure.
  virtual Result<std::string> validate_recipient(std::string_view /*executable*/,
                                                 std::span<const std::string> /*args*/,
                                                 const StringMap& /*env*/, std::string_view /*endpoint*/) = 0;
  // The recipient's canonical executable recorded by the binding.
  virtual std::optional<std::filesystem::path> recipient_executable() = 0;
};

// A program run to completion with its output captured (the development
// build's "plutil" and "codesign").
struct ToolOutput {
  int exit_status = -1;
  std::string standard_output;
  std::string standard_error;
};

class DevelopmentTools {
 public:
  virtual ~DevelopmentTools() = default;
  // Fails with "development_tool_unavailable" when the program cannot run.
  virtual Result<ToolOutput> run(const std::filesystem::path& program, const std::vector<std::string>& args) = 0;
};

// The ports of one supervisor, every one required: the composition root
// places the real service or Unavailable<I> in each.
struct ManagedPorts {
  Required<ModelPreparationService> model_preparation;
  Required<SystemOneActor> system_one;
  Required<SourceDigests> source_digests;
  Required<SourceBackendAttestor> source_attestation;
  Required<GatewayListener> gateway_listener;
  Required<BrowserBackendHooks> browser;
  Required<ComputerUseBroker> computer_use;
};

}  // namespace kelto::runtime_control::managed
