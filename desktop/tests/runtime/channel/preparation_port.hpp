#pragma once

// The model-preparation port of the preparation tests: the real one, with a
// launch qualification that admits every candidate (the engine installation
// checks are tested with their own module). GPU figures come from an
// in-memory Apple device.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "managed_support.hpp"
#include "preparation_fixtures.hpp"
#include "runtime/channel/families/managed/preparation_service.hpp"
#include "runtime/channel/families/managed/worker_preparation_auth.hpp"
#include "runtime_composition.hpp"
#include "kelto_platform/gpu_memory.hpp"

namespace kelto::runtime_control::managed::testing {

class LivePreparation final : public PreparationService {
 public:
  Result<std::shared_ptr<PreparedPythonLaunch>> qualify_python_preparation(ManagedServices&, ServiceKind,
                                                                           const ManagedPreparationRequest&,
                                                                           std::string_view,
                                                                           std::span<const std::string>) override {
    return std::shared_ptr<PreparedPythonLaunch>(std::make_shared<StandInLaunch>());
  }
  Status revalidate(const PreparedPythonLaunch&, const ManagedModelPreparation&) override { return ok(); }
};

inline ManagedPorts live_ports() {
  ManagedPorts ports = kelto::testing::managed_ports();
  ports.model_preparation = std::make_shared<LivePreparation>();
  return ports;
}

// Whether worker requests are signed: the tests that need signing assert it
// first, so a signing that answers unavailable fails them plainly.
inline bool signing_available() {
  std::string text(64, 'a');
  return worker_preparation_auth::preparation_key_id(SecretString::take(text)).has_value();
}

// The preparation tests' Apple device: 48 GiB of the host free.
inline std::shared_ptr<platform::InMemoryGpuMemoryPlatform> preparation_gpu() { return apple_gpu(48 * kGiBytes); }

}  // namespace kelto::runtime_control::managed::testing
