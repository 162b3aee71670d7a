#pragma once

// The runtime controller's session services with the real control bridge:
// starting a session's control bridge starts a RuntimeControlBridge over the
// desktop's environment and the session's service factories; everything
// else (computer use, the native-messaging broker, the packaged agent
// tools, ...) is left to the services this wraps.

#include <memory>

#include "kelto_core/shared_environment.hpp"
#include "runtime/channel/bridge/runtime_control_bridge.hpp"
#include "runtime/controller/services.hpp"

namespace kelto::runtime_control {

// `others` answers every service but the control bridge; `dependencies`
// (the environment among them) is what every session's bridge is built
// from.
[[nodiscard]] std::shared_ptr<runtime::controller::RuntimeSessionServices> with_control_bridge(
    std::shared_ptr<runtime::controller::RuntimeSessionServices> others, BridgeDependencies dependencies);

}  // namespace kelto::runtime_control
