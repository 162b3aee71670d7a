#pragma once

// The single entry of the managed-service family: every start, status and
// stop of the managed services, the speech-to-text inventory, GPU capacity
// and readiness, the model-preparation operations and the system-one
// operations. It routes each operation to its handler, serves four inline
// under the services lock, and returns exactly one answer; after every
// operation it joins the system-one threads that retirements left finished.

#include "runtime/channel/families/managed/session_context.hpp"
#include "runtime/channel/protocol/wire_request.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control::managed {
struct ManagedState;
}

namespace kelto::runtime_control::managed::dispatch {

[[nodiscard]] WireResponse dispatch_managed_operation(const SessionContext& session, ManagedState& state,
                                                      WireOperation operation);

}  // namespace kelto::runtime_control::managed::dispatch
