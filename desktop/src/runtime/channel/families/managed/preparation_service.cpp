#include "runtime/channel/families/managed/preparation_service.hpp"

#include "runtime/channel/families/managed/app_python_source.hpp"
#include "runtime/channel/families/managed/model_preparation.hpp"
#include "runtime/channel/families/managed/worker_preparation_auth.hpp"

namespace kelto::runtime_control::managed {

Result<std::shared_ptr<AppPythonSource>> PreparationService::app_python_source_for_launch(
    const runtime::controller::RuntimeLaunchSpec& launch) {
  return app_python_source::for_launch(launch);
}

Result<std::shared_ptr<PreparedPythonLaunch>> PreparationService::qualify_python_preparation(
    ManagedServices& services, ServiceKind kind, const ManagedPreparationRequest& request, std::string_view executable,
    std::span<const std::string> args) {
  return app_python_source::qualify_python_preparation(services, kind, request, executable, args);
}

Status PreparationService::revalidate(const PreparedPythonLaunch& launch, const ManagedModelPreparation& preparation) {
  return app_python_source::revalidate(launch, preparation);
}

void PreparationService::restrict_python_loader_environment(Environment& environment) {
  app_python_source::restrict_python_loader_environment(environment);
}

Status PreparationService::cancel_preparation(ManagedState& state, ManagedServices& services,
                                              std::string_view preparation_id, std::string_view worker_receipt) {
  return model_preparation::cancel_preparation(state, services, preparation_id, worker_receipt);
}

Status PreparationService::promote_preparation(ManagedState& state, ManagedServices& services,
                                               std::string_view preparation_id, std::string_view worker_receipt,
                                               const std::optional<std::string>& expected_incumbent,
                                               bool idle_verified) {
  return model_preparation::promote_preparation(state, services, preparation_id, worker_receipt, expected_incumbent,
                                                idle_verified);
}

Status PreparationService::record_preparation_report(ManagedServices& services, ManagedModelPreparation& preparation,
                                                     std::string_view report, const json::Value& verified_request) {
  return model_preparation::record_preparation_report(services, preparation, report, verified_request);
}

Result<PreparationDecision> PreparationService::observe_preparation(const ManagedModelPreparation& preparation,
                                                                    std::optional<std::string_view> serving_receipt) {
  return model_preparation::observe_preparation(preparation, serving_receipt);
}

Result<std::string> PreparationService::preparation_key_id(const SecretString& key) {
  return worker_preparation_auth::preparation_key_id(key);
}

Result<VerifiedWorkerPreparationRequest> PreparationService::verify_request(const SecretString& key,
                                                                            const json::Value& binding,
                                                                            std::string_view operation,
                                                                            const json::Value& request,
                                                                            std::string_view auth_tag) {
  return worker_preparation_auth::verify_request(key, binding, operation, request, auth_tag);
}

Result<json::Value> PreparationService::sign_response(const SecretString& key, const json::Value& binding,
                                                      const VerifiedWorkerPreparationRequest& verified,
                                                      const PreparationDecision& decision) {
  return worker_preparation_auth::sign_response(key, binding, verified, decision.decision, decision.reason_code);
}

Result<json::Value> PreparationService::sign_measure_response(const SecretString& key, const json::Value& binding,
                                                              const VerifiedWorkerPreparationRequest& verified,
                                                              std::string_view device_id, const GpuSample& sample) {
  return worker_preparation_auth::sign_measure_response(key, binding, verified, device_id,
                                                        worker_preparation_auth::resident_bytes(sample));
}

Result<std::string> PreparationService::verify_worker_http_authority_request(const SecretString& key,
                                                                             std::string_view session,
                                                                             const json::Value& request,
                                                                             std::string_view auth_tag) {
  return worker_preparation_auth::verify_worker_http_authority_request(key, session, request, auth_tag);
}

Result<json::Value> PreparationService::sign_worker_http_authority_response(const SecretString& key,
                                                                            std::string_view session,
                                                                            std::string_view request_digest,
                                                                            std::string_view challenge,
                                                                            const json::Value& scope,
                                                                            const SecretString& token) {
  return worker_preparation_auth::sign_worker_http_authority_response(key, session, request_digest, challenge, scope,
                                                                      token);
}

std::shared_ptr<ModelPreparationService> make_model_preparation_service() {
  return std::make_shared<PreparationService>();
}

}  // namespace kelto::runtime_control::managed
