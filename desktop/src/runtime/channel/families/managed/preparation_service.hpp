#pragma once

// The supervisor's model-preparation port: the worker sources and launch
// qualification, the preparation's own life, and the worker signing, each
// from its own module.

#include <memory>

#include "runtime/channel/families/managed/ports.hpp"

namespace kelto::runtime_control::managed {

// The composite: each method hands over to the module that owns it. Tests
// derive from it to stand in for one part (the launch qualification) and
// keep the rest.
class PreparationService : public ModelPreparationService {
 public:
  // ---------------------------------------------------------------- worker sources and launch qualification
  Result<std::shared_ptr<AppPythonSource>> app_python_source_for_launch(
      const runtime::controller::RuntimeLaunchSpec& launch) override;
  Result<std::shared_ptr<PreparedPythonLaunch>> qualify_python_preparation(ManagedServices& services, ServiceKind kind,
                                                                           const ManagedPreparationRequest& request,
                                                                           std::string_view executable,
                                                                           std::span<const std::string> args) override;
  Status revalidate(const PreparedPythonLaunch& launch, const ManagedModelPreparation& preparation) override;
  void restrict_python_loader_environment(Environment& environment) override;
  // ---------------------------------------------------------------- the preparation's life
  Status cancel_preparation(ManagedState& state, ManagedServices& services, std::string_view preparation_id,
                            std::string_view worker_receipt) override;
  Status promote_preparation(ManagedState& state, ManagedServices& services, std::string_view preparation_id,
                             std::string_view worker_receipt, const std::optional<std::string>& expected_incumbent,
                             bool idle_verified) override;
  Status record_preparation_report(ManagedServices& services, ManagedModelPreparation& preparation,
                                   std::string_view report, const json::Value& verified_request) override;
  Result<PreparationDecision> observe_preparation(const ManagedModelPreparation& preparation,
                                                  std::optional<std::string_view> serving_receipt) override;
  // ---------------------------------------------------------------- worker signing
  Result<std::string> preparation_key_id(const SecretString& key) override;
  Result<VerifiedWorkerPreparationRequest> verify_request(const SecretString& key, const json::Value& binding,
                                                          std::string_view operation, const json::Value& request,
                                                          std::string_view auth_tag) override;
  Result<json::Value> sign_response(const SecretString& key, const json::Value& binding,
                                    const VerifiedWorkerPreparationRequest& verified,
                                    const PreparationDecision& decision) override;
  Result<json::Value> sign_measure_response(const SecretString& key, const json::Value& binding,
                                            const VerifiedWorkerPreparationRequest& verified,
                                            std::string_view device_id, const GpuSample& sample) override;
  Result<std::string> verify_worker_http_authority_request(const SecretString& key, std::string_view session,
                                                           const json::Value& request,
                                                           std::string_view auth_tag) override;
  Result<json::Value> sign_worker_http_authority_response(const SecretString& key, std::string_view session,
                                                          std::string_view request_digest, std::string_view challenge,
                                                          const json::Value& scope, const SecretString& token) override;
};

[[nodiscard]] std::shared_ptr<ModelPreparationService> make_model_preparation_service();

}  // namespace kelto::runtime_control::managed
