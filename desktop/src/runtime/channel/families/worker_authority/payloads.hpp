#pragma once

// The worker authority family's operations and their payload types (see
// protocol/payload_type.hpp).

#include "runtime/channel/protocol/payload_type.hpp"
#include "runtime/channel/families/worker_authority/worker_payloads.hpp"

namespace kelto::runtime_control {

KELTO_CONTROL_PAYLOAD(worker_http_authority, WorkerRequest)
KELTO_CONTROL_PAYLOAD(worker_preparation_report, WorkerRequest)
KELTO_CONTROL_PAYLOAD(worker_preparation_observe, WorkerRequest)
KELTO_CONTROL_PAYLOAD(worker_preparation_measure, WorkerRequest)

}  // namespace kelto::runtime_control
