#pragma once

// The model-preparation port of the preparation tests: the module's own
// recording, observation, promotion, cancellation and worker signing, with a
// launch qualification that admits every candidate (the engine installation
// checks are tested with their own module). GPU figures come from an
// in-memory Apple device.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "preparation_fixtures.hpp"
#include "runtime/channel/families/managed/model_preparation.hpp"
#include "runtime/channel/families/managed/ports.hpp"
#include "runtime/channel/families/managed/unavailable_ports.hpp"
#include "runtime/channel/families/managed/worker_preparation_auth.hpp"
#include "runtime_composition.hpp"
#include "kelto_platform/gpu_memory.hpp"

namespace kelto::runtime_control::managed::testing {

class StandInLaunch final : public PreparedPythonLaunch {};

class LivePreparation final : public Unavailable<ModelPreparationService> {
 public:
  Result<std::shared_ptr<PreparedPythonLaunch>> qualify_python_preparation(ManagedServices&, ServiceKind,
                                                                           const ManagedPreparationRequest&,
                                                                           std::string_view,
                                                                           std::span<const std::string>) override {
    return std::shared_ptr<PreparedPythonLaunch>(std::make_shared<StandInLaunch>());
  }
  Status revalidate(const PreparedPythonLaunch&, const ManagedModelPreparation&) override { return ok(); }
  Status cancel_preparation(ManagedState& state, ManagedServices& services, std::string_view id,
                            std::string_view receipt) override {
    return model_preparation::cancel_preparation(state, services, id, receipt);
  }
  Status promote_preparation(ManagedState& state, ManagedServices& services, std::string_view id,
                             std::string_view receipt, const std::optional<std::string>& incumbent,
                             bool idle) override {
    return model_preparation::promote_preparation(state, services, id, receipt, incumbent, idle);
  }
  Status record_preparation_report(ManagedServices& services, ManagedModelPreparation& preparation,
                                   std::string_view report, const json::Value& verified) override {
    return model_preparation::record_preparation_report(services, preparation, report, verified);
  }
  Result<PreparationDecision> observe_preparation(const ManagedModelPreparation& preparation,
                                                  std::optional<std::string_view> serving) override {
    return model_preparation::observe_preparation(preparation, serving);
  }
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
};

inline ManagedPorts live_ports() {
  ManagedPorts ports = kelto::testing::managed_ports();
  ports.model_preparation = std::make_shared<LivePreparation>();
  return ports;
}

inline std::shared_ptr<platform::InMemoryGpuMemoryPlatform> apple_gpu(std::uint64_t free_bytes = 48 * kGiBytes) {
  auto gpu = std::make_shared<platform::InMemoryGpuMemoryPlatform>();
  gpu->set_device(platform::MetalDeviceFigures{true, 64 * kGiBytes});
  gpu->set_host(platform::HostMemoryFigures{free_bytes / 4096, 4096});
  return gpu;
}

}  // namespace kelto::runtime_control::managed::testing
