#pragma once

// The controller's control-bridge service served by the real bridge: each
// session's start starts a RuntimeControlBridge over the controller's
// environment and the session factory.

#include <memory>

#include "runtime/channel/bridge/runtime_control_bridge.hpp"
#include "runtime/controller/services.hpp"

namespace kelto::runtime_control {

[[nodiscard]] std::shared_ptr<runtime::controller::ControlBridgeFactory> control_bridges(
    BridgeDependencies dependencies);

}  // namespace kelto::runtime_control
