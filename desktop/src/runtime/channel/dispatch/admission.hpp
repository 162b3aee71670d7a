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

// Whether a request stays admitted while the session stops: both flags set,
// the listener serves the operation and its row's export column lets it
// through (its guard passing, or its family deciding). Never on lane 0, whose
// rows export nothing.
[[nodiscard]] bool shutdown_export_admitted(BridgeInner& bridge, Lane lane,
                                            const WireRequest& request);

// Nothing when admitted, else the refusal to answer.
[[nodiscard]] std::optional<WireResponse> admit_regular_control_request(const WireRequest& request,
                                                                         BridgeInner& bridge,
                                                                         Lane lane);

// The reason code for a code of the private control bridge.
[[nodiscard]] std::string_view private_control_reason(std::uint8_t code) noexcept;

}  // namespace kelto::runtime_control
