#pragma once

// The durable family's operations and their payload types (see
// protocol/payload_type.hpp).

#include "runtime/channel/protocol/payload_type.hpp"
#include "runtime/channel/families/durable/durable_records.hpp"

namespace kelto::runtime_control {

KELTO_CONTROL_PAYLOAD(validate_run_transition, payload::ValidateRunTransition)
KELTO_CONTROL_PAYLOAD(validate_client_command_settlement, payload::ValidateClientCommandSettlement)
KELTO_CONTROL_PAYLOAD(validate_approval_resolution, payload::ValidateApprovalResolution)
KELTO_CONTROL_PAYLOAD(durable_approval_claim, payload::DurableApprovalClaim)
KELTO_CONTROL_PAYLOAD(durable_approval_release, payload::DurableApprovalRelease)
KELTO_CONTROL_PAYLOAD(durable_publication_claim, payload::DurablePublicationClaim)
KELTO_CONTROL_PAYLOAD(durable_publication_release, payload::DurablePublicationRelease)
KELTO_CONTROL_PAYLOAD(durable_cancellation_claim, payload::DurableCancellationClaim)
KELTO_CONTROL_PAYLOAD(durable_cancellation_release, payload::DurableCancellationRelease)
KELTO_CONTROL_PAYLOAD(persist_run_cancellation, payload::PersistRunCancellation)
KELTO_CONTROL_PAYLOAD(durable_scheduler_claim, payload::DurableSchedulerClaim)
KELTO_CONTROL_PAYLOAD(durable_scheduler_release, payload::DurableSchedulerRelease)
KELTO_CONTROL_PAYLOAD(scheduled_contract_capabilities, NoFields)
KELTO_CONTROL_PAYLOAD(persist_wake_up_run_claim, payload::PersistWakeUpRunClaim)
KELTO_CONTROL_PAYLOAD(renew_wake_up_run_lease, payload::RenewWakeUpRunLease)
KELTO_CONTROL_PAYLOAD(persist_wake_up_run_outcome, payload::PersistWakeUpRunOutcome)
KELTO_CONTROL_PAYLOAD(recover_wake_up_run, payload::RecoverWakeUpRun)
KELTO_CONTROL_PAYLOAD(persist_wake_up_schedule_tick, payload::PersistWakeUpScheduleTick)

}  // namespace kelto::runtime_control
