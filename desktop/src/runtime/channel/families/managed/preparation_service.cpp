#include "runtime/channel/families/managed/preparation_service.hpp"

#include "runtime/channel/families/managed/app_python_source.hpp"
#include "runtime/channel/families/managed/model_preparation.hpp"
#include "runtime/channel/families/managed/worker_preparation_auth.hpp"

namespace kelto::runtime_control::managed {
namespace {

class PreparationService final : public ModelPreparationService {
 public:
  // ---------------------------------------------------------------- worker sources and launch qualification
  Result<std::shared_ptr<AppPythonSource>> app_python_source_for_launch(
      const runtime::controller::RuntimeLaunchSpec& launch) override {
    return app_python_source::for_launch(launch);
  }
  Result<std::shared_ptr<PreparedPythonLaunch>> qualify_python_preparation(ManagedServices& services, ServiceKind kind,
                                                                           const ManagedPreparationRequest& request,
                                                                           std::string_view executable,
                                                                           std::span<const std::string> args) override {
    return app_python_source::qualify_python_preparation(services, kind, request, executable, args);
  }
  Status revalidate(const PreparedPythonLaunch& launch, const ManagedModelPreparation& preparation) override {
    return app_python_source::revalidate(launch, preparation);
  }
  void restrict_python_loader_environment(Environment& environment) override {
    app_python_source::restrict_python_loader_environment(environment);
  }

  // ---------------------------------------------------------------- the preparation's life
  Status cancel_preparation(ManagedServices& services, std::string_view preparation_id,
                            std::string_view worker_receipt) override {
    return model_preparation::cancel_preparation(services, preparation_id, worker_receipt);
  }
  Status promote_preparation(ManagedServices& services, std::string_view preparation_id,
                             std::string_view worker_receipt, const std::optional<std::string>& expected_incumbent,
                             bool idle_verified) override {
    return model_preparation::promote_preparation(services, preparation_id, worker_receipt, expected_incumbent,
                                                  idle_verified);
  }
  Status record_preparation_report(ManagedServices& services, ManagedModelPreparation& preparation,
                                   std::string_view report, const json::Value& verified_request) override {
    return model_preparation::record_preparation_report(services, preparation, report, verified_request);
  }
  Result<PreparationDecision> observe_preparation(const ManagedModelPreparation& preparation,
                                                  std::optional<std::string_view> serving_receipt) override {
    return model_preparation::observe_preparation(preparation, serving_receipt);
  }

  // ---------------------------------------------------------------- worker signing
  Result<std::string> preparation_key_id(const SecretString& key) override {
    return worker_preparation_auth::preparation_key_id(key);
  }
  Result<VerifiedWorkerPreparationRequest> verify_request(const SecretString& key, const json::Value& binding,
                                                          std::string_view operation, const json::Value& request,
                                                          std::string_view auth_tag) override {
    return worker_preparation_auth::verify_request(key, binding, operation, request, auth_tag);
  }
  Result<json::Value> sign_response(const SecretString& key, const json::Value& binding,
                                    const VerifiedWorkerPreparationRequest& verified,
                                    const PreparationDecision& decision) override {
    return worker_preparation_auth::sign_response(key, binding, verified, decision.decision, decision.reason_code);
  }
  Result<json::Value> sign_measure_response(const SecretString& key, const json::Value& binding,
                                            const VerifiedWorkerPreparationRequest& verified,
                                            std::string_view device_id, const GpuSample& sample) override {
    return worker_preparation_auth::sign_measure_response(key, binding, verified, device_id,
                                                          worker_preparation_auth::resident_bytes(sample));
  }
  Result<std::string> verify_worker_http_authority_request(const SecretString& key, std::string_view session,
                                                           const json::Value& request,
                                                           std::string_view auth_tag) override {
    return worker_preparation_auth::verify_worker_http_authority_request(key, session, request, auth_tag);
  }
  Result<json::Value> sign_worker_http_authority_response(const SecretString& key, std::string_view session,
                                                          std::string_view request_digest, std::string_view challenge,
                                                          const json::Value& scope,
                                                          const SecretString& token) override {
    return worker_preparation_auth::sign_worker_http_authority_response(key, session, request_digest, challenge,
                                                                        scope, token);
  }
};

}  // namespace

std::shared_ptr<ModelPreparationService> make_model_preparation_service() {
  return std::make_shared<PreparationService>();
}

}  // namespace kelto::runtime_control::managed
