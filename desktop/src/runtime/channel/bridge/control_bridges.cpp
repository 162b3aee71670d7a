#include "runtime/channel/bridge/control_bridges.hpp"

namespace kelto::runtime_control {

namespace {

namespace rc = runtime::controller;

class ControlBridges final : public rc::ControlBridgeFactory {
 public:
  explicit ControlBridges(BridgeDependencies dependencies) : dependencies_(std::move(dependencies)) {}

  Result<std::shared_ptr<rc::RuntimeControlBridge>> start_control_bridge(
      const rc::ControlBridgeStart& request) override {
    auto bridge = KELTO_TRY(RuntimeControlBridge::start_with_native_callbacks(request, dependencies_));
    return std::shared_ptr<rc::RuntimeControlBridge>(std::make_shared<RuntimeControlBridge>(std::move(bridge)));
  }

 private:
  BridgeDependencies dependencies_;
};

}  // namespace

std::shared_ptr<rc::ControlBridgeFactory> control_bridges(BridgeDependencies dependencies) {
  return std::make_shared<ControlBridges>(std::move(dependencies));
}

}  // namespace kelto::runtime_control
