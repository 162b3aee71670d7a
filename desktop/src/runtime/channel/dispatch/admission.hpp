#pragma once

// Lane admission: which operations a listener serves at all, and whether a
// request's bearer token, session and the session's sequencing gate let it
// run.

#include <cstdint>
#include <optional>

#include "runtime/channel/bridge_inner.hpp"
#include "runtime/channel/protocol/wire_request.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control {

// Whether the listener serves the operation at all.
[[nodiscard]] bool lane_serves(Lane lane, Operation op) noexcept;

// The private control bridge class of an operation (its frame kind is the
// class plus one).
[[nodiscard]] std::uint8_t operation_class(Operation op) noexcept;

// Whether a request stays admitted while the session stops: both flags set
// and, on the bootstrap lane, the read of the runtime token, or on the
// browser lane a system export the browser policy recognises. Never lane 0.
[[nodiscard]] bool shutdown_export_admitted(BridgeInner& bridge, Lane lane,
                                            const WireRequest& request);

// Nothing when admitted, else the refusal to answer.
[[nodiscard]] std::optional<WireResponse> admit_regular_control_request(const WireRequest& request,
                                                                         BridgeInner& bridge,
                                                                         Lane lane);

// The reason code for a code of the private control bridge.
[[nodiscard]] std::string_view private_control_reason(std::uint8_t code) noexcept;

}  // namespace kelto::runtime_control
