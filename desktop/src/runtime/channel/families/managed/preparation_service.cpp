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
  Status cancel_preparation(ManagedState& state, ManagedServices& services, std::string_view preparation_id,
                            std::string_view worker_receipt) override {
    return model_preparation::cancel_preparation(state, services, preparation_id, worker_receipt);
  }
  Status promote_preparation(ManagedState& state, ManagedServices& services, std::string_view preparation_id,
                             std::string_view worker_receipt, const std::optional<std::string>& expected_incumbent,
                             bool idle_verified) override {
    return model_preparation::promote_preparation(state, services, preparation_id, worker_receipt,
                                                  expected_incumbent, idle_verified);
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
  std::optional<std::string> preparation_key_id(const SecretString& key) override {
    return worker_preparation_auth::preparation_key_id(key);
  }
  Result<json::Value> verify_request(const SecretString& key, const json::Value& worker, std::string_view operation,
                                     const json::Value& request, std::string_view signature) override {
    return worker_preparation_auth::verify_request(key, worker, operation, request, signature);
  }
  Result<json::Value> sign_response(const SecretString& key, const json::Value& worker, const json::Value& verified,
                                    const PreparationDecision& decision) override {
    return worker_preparation_auth::sign_response(key, worker, verified, decision);
  }
  Result<json::Value> sign_measure_response(const SecretString& key, const json::Value& worker,
                                            const json::Value& verified, std::string_view device,
                                            const GpuSample& sample) override {
    return worker_preparation_auth::sign_measure_response(key, worker, verified, device, sample);
  }
  Status verify_worker_http_authority_request(const SecretString& key, std::string_view session,
                                              const json::Value& payload, std::string_view signature) override {
    return worker_preparation_auth::verify_worker_http_authority_request(key, session, payload, signature);
  }
  Result<json::Value> sign_worker_http_authority_response(const SecretString& key, std::string_view session,
                                                          std::string_view challenge, const json::Value& authority,
                                                          const SecretString& token) override {
    return worker_preparation_auth::sign_worker_http_authority_response(key, session, challenge, authority, token);
  }
};

}  // namespace

std::shared_ptr<ModelPreparationService> make_model_preparation_service() {
  return std::make_shared<PreparationService>();
}

}  // namespace kelto::runtime_control::managed
