#pragma once

// The session's private control bridge behind admission's port: frames are
// built with the worker control frame, wrapped with the session receipt and
// queued on the bridge; outcomes travel as the bridge's numeric codes.

#include <memory>
#include <string_view>

#include "kelto_core/result.hpp"
#include "kelto_private_control_bridge/private_control_bridge.hpp"
#include "runtime/channel/dispatch/private_control.hpp"

namespace kelto::runtime_control {

// A bridge of capacity 16 for the session, bound to a fresh 32-byte binding.
// Fails with "invalid_session_receipt" for an identifier the receipt refuses
// (empty, longer than 256 bytes, control bytes), or
// "runtime_control_entropy_unavailable".
[[nodiscard]] Result<std::unique_ptr<PrivateControl>> open_session_private_control(
    std::string_view session_id);

// Admission's port over a bridge the caller opened for the receipt.
[[nodiscard]] std::unique_ptr<PrivateControl> wrap_session_private_control(
    private_control_bridge::SessionReceipt receipt, private_control_bridge::PrivateControlBridge bridge);

}  // namespace kelto::runtime_control
