#pragma once

// Binds every operation of the worker authority family to its payload type. The
// family's codec and handler include this; code that names payload_t of
// one of these operations must include it too (an unbound operation's
// payload type is incomplete, never silently another type).

#include "runtime/channel/protocol/payload_type.hpp"
#include "runtime/channel/families/worker_authority/worker_payloads.hpp"

namespace kelto::runtime_control {

KELTO_CONTROL_PAYLOAD(worker_http_authority, WorkerRequest)
KELTO_CONTROL_PAYLOAD(worker_preparation_report, WorkerRequest)
KELTO_CONTROL_PAYLOAD(worker_preparation_observe, WorkerRequest)
KELTO_CONTROL_PAYLOAD(worker_preparation_measure, WorkerRequest)

}  // namespace kelto::runtime_control
