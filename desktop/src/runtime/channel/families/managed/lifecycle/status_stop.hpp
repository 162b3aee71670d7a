#pragma once

// The status and stop operations of every managed kind, and the tear-down of
// every instance when the runtime session's bridge stops. A status request
// also cleans up: an instance found exited is stopped, removed and its
// receipt retired before the answer goes out. A failed stop never loses the
// instance: it returns to its slot, to the end of the extras, or to the
// stranded list.

#include <string_view>

#include "kelto_core/result.hpp"
#include "runtime/channel/families/managed/catalog.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control::managed {
struct ManagedState;
}

namespace kelto::runtime_control::managed::lifecycle {

[[nodiscard]] WireResponse status_service(ManagedState& state, ServiceKind kind, std::string_view receipt);

// Ends a preparation whose candidate is going: its receipt retiring, the
// preparation cancelled, then the receipt retired. Under the services lock;
// a failed cancel leaves the receipt retiring and reports the failure.
[[nodiscard]] Status end_preparation(ManagedState& state, ManagedServices& services, const std::string& id,
                                     const std::string& receipt);

// With `require_idle`, a stop is refused with "local_runtime_busy" while the
// system-one actor has unsettled work on the instance.
[[nodiscard]] WireResponse stop_service_request_with_idle_check(ManagedState& state, ServiceKind kind,
                                                                std::string_view receipt, bool require_idle);

// Stops every instance of the session (kinds in order, then the extras,
// the preparations' candidates and the stranded), each in every case, and
// reports the first failure in its generic form.
[[nodiscard]] Status stop_service(ManagedState& state);

}  // namespace kelto::runtime_control::managed::lifecycle
