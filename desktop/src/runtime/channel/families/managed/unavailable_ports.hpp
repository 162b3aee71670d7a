#pragma once

// The stand-ins of the managed family's ports: what the supervisor meets
// while the subsystem behind a port is not wired. Each answers that
// subsystem's reason code for being unavailable, or changes nothing where the
// call has no answer. Test doubles derive from them and override only what
// they observe.

#include "kelto_core/unavailable.hpp"
#include "runtime/channel/families/managed/ports.hpp"

namespace kelto {

// Without a listener of the desktop's own none runs, so stopping succeeds.
template <>
class Unavailable<runtime_control::managed::GatewayListener> final : public runtime_control::managed::GatewayListener {
 public:
  Status start(std::string_view, std::string_view) override { return refusal<GatewayListener>(); }
  Status stop() override { return ok(); }
};

template <>
class Unavailable<runtime_control::managed::ModelPreparationService> : public runtime_control::managed::ModelPreparationService {
 public:
  Result<std::shared_ptr<runtime_control::managed::AppPythonSource>> app_python_source_for_launch( const runtime::controller::RuntimeLaunchSpec&) override {
    return fail("managed_worker_source_unavailable");
  }
  Result<std::shared_ptr<runtime_control::managed::PreparedPythonLaunch>> qualify_python_preparation( runtime_control::managed::ManagedServices&, runtime_control::managed::ServiceKind, const runtime_control::ManagedPreparationRequest&, std::string_view /*executable*/, std::span<const std::string> /*args*/) override {
    return fail("managed_engine_probe_unavailable");
  }
  Status revalidate(const runtime_control::managed::PreparedPythonLaunch&, const runtime_control::managed::ManagedModelPreparation&) override {
    return fail("managed_worker_source_unavailable");
  }
  void restrict_python_loader_environment(Environment&) override {}
  Status cancel_preparation(runtime_control::managed::ManagedState&, runtime_control::managed::ManagedServices&, std::string_view /*preparation_id*/, std::string_view /*worker_receipt*/) override {
    return fail("managed_preparation_stop_unconfirmed");
  }
  Status promote_preparation(runtime_control::managed::ManagedState&, runtime_control::managed::ManagedServices&, std::string_view /*preparation_id*/, std::string_view /*worker_receipt*/, const std::optional<std::string>& /*expected_incumbent*/, bool /*idle_verified*/) override {
    return fail("managed_preparation_not_ready");
  }
  Status record_preparation_report(runtime_control::managed::ManagedServices&, runtime_control::managed::ManagedModelPreparation&, std::string_view /*report*/, const json::Value& /*verified_request*/) override {
    return fail("managed_preparation_status_unavailable");
  }
  Result<runtime_control::managed::PreparationDecision> observe_preparation(const runtime_control::managed::ManagedModelPreparation&, std::optional<std::string_view> /*serving_receipt*/) override {
    return fail("managed_preparation_status_unavailable");
  }
  Result<std::string> preparation_key_id(const SecretString&) override { return fail("worker_preparation_auth_invalid"); }
  Result<runtime_control::managed::VerifiedWorkerPreparationRequest> verify_request(const SecretString& /*key*/, const json::Value& /*binding*/, std::string_view /*operation*/, const json::Value& /*request*/, std::string_view /*auth_tag*/) override {
    return fail("worker_preparation_auth_invalid");
  }
  Result<json::Value> sign_response(const SecretString& /*key*/, const json::Value& /*binding*/, const runtime_control::managed::VerifiedWorkerPreparationRequest&, const runtime_control::managed::PreparationDecision&) override {
    return fail("worker_preparation_auth_invalid");
  }
  Result<json::Value> sign_measure_response(const SecretString& /*key*/, const json::Value& /*binding*/, const runtime_control::managed::VerifiedWorkerPreparationRequest&, std::string_view /*device_id*/, const runtime_control::managed::GpuSample&) override {
    return fail("worker_preparation_auth_invalid");
  }
  Result<std::string> verify_worker_http_authority_request(const SecretString& /*key*/, std::string_view /*session*/, const json::Value& /*request*/, std::string_view /*auth_tag*/) override {
    return fail("worker_http_authority_unavailable");
  }
  Result<json::Value> sign_worker_http_authority_response(const SecretString& /*key*/, std::string_view /*session*/, std::string_view /*request_digest*/, std::string_view /*challenge*/, const json::Value& /*scope*/, const SecretString& /*token*/) override {
    return fail("worker_http_authority_unavailable");
  }
};

template <>
class Unavailable<runtime_control::managed::SystemOneActor> : public runtime_control::managed::SystemOneActor {
 public:
  runtime_control::WireResponse status(const runtime_control::managed::SessionContext&, runtime_control::managed::ManagedState&, const runtime_control::payload::SystemOneStatus&) override {
    return runtime_control::WireResponse::rejected("system_one_unavailable");
  }
  runtime_control::WireResponse begin(const runtime_control::managed::SessionContext&, runtime_control::managed::ManagedState&, const runtime_control::payload::SystemOneBegin&) override {
    return runtime_control::WireResponse::rejected("system_one_unavailable");
  }
  runtime_control::WireResponse job_operation(const runtime_control::managed::SessionContext&, runtime_control::managed::ManagedState&, const runtime_control::payload::SystemOneJob&, bool /*cancel*/) override {
    return runtime_control::WireResponse::rejected("system_one_unavailable");
  }
  runtime_control::WireResponse qualify(const runtime_control::managed::SessionContext&, runtime_control::managed::ManagedState&, const runtime_control::payload::SystemOneQualify&) override {
    return runtime_control::WireResponse::rejected("system_one_unavailable");
  }
  bool has_unsettled(runtime_control::managed::ManagedServices&, std::string_view /*receipt*/) override { return false; }
  std::vector<std::thread> owned_process_dead(runtime_control::managed::ManagedServices&, std::string_view /*receipt*/) override {
    return {};
  }
};

template <>
class Unavailable<runtime_control::managed::SourceDigests> : public runtime_control::managed::SourceDigests {
 public:
  Result<std::string> sha256_regular_file(const std::filesystem::path&) override { return fail("invalid"); }
  Result<std::string> sha256_bytes(std::string_view) override { return fail("invalid"); }
  Result<std::string> json_digest_of_texts(const std::vector<std::string>&) override { return fail("invalid"); }
  Result<std::string> json_digest_of_map(const std::map<std::string, std::string>&) override {
    return fail("invalid");
  }
  Result<std::string> source_module_binding_digest(const std::filesystem::path& /*source*/, const std::filesystem::path& /*module*/) override {
    return fail("invalid");
  }
  Result<std::string> compute_source_checkout_digest(const std::filesystem::path&) override {
    return fail("invalid");
  }
};

template <>
class Unavailable<runtime_control::managed::SourceBackendAttestor> : public runtime_control::managed::SourceBackendAttestor {
 public:
  runtime_control::WireResponse attestation_response(const runtime_control::managed::SessionContext&, runtime_control::managed::ManagedState&, const runtime_control::payload::SourceBackendAttestation&) override {
    return runtime_control::WireResponse::rejected("computer_use_equivalence_source_backend_attestation_unavailable");
  }
};

template <>
class Unavailable<runtime_control::managed::BrowserBackendHooks> : public runtime_control::managed::BrowserBackendHooks {
 public:
  void retire_backend_admissions(std::string_view /*backend_receipt*/) override {}
  void invalidate_backend_task_preparations() override {}
  void clear_policy_leases() override {}
};

template <>
class Unavailable<runtime_control::managed::ComputerUseBroker> : public runtime_control::managed::ComputerUseBroker {
 public:
  Result<UniqueFd> capability_channel(std::string_view /*token*/, const std::filesystem::path& /*dir*/) override {
    return fail("computer_broker_capability_pipe_failed");
  }
};

template <>
class Unavailable<runtime_control::managed::ConnectorWidgetRecipients> : public runtime_control::managed::ConnectorWidgetRecipients {
 public:
  std::optional<runtime_control::managed::ConnectorWidgetHandoffRecord> issued_handoff() override { return std::nullopt; }
  Result<std::string> validate_recipient(std::string_view /*executable*/, std::span<const std::string> /*args*/, const runtime_control::StringMap& /*env*/, std::string_view /*endpoint*/) override {
    return fail("connector_widget_backend_unavailable");
  }
  std::optional<std::filesystem::path> recipient_executable() override { return std::nullopt; }
};

}  // namespace kelto
