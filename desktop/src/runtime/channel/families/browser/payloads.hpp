#pragma once

// The browser family's operations and their payload types (see
// protocol/payload_type.hpp).

#include "runtime/channel/protocol/payload_type.hpp"
#include "runtime/channel/families/browser/browser_task_records.hpp"
#include "runtime/channel/families/durable/durable_records.hpp"

namespace kelto::runtime_control {

KELTO_CONTROL_PAYLOAD(browser_profile_admit, Deferred)
KELTO_CONTROL_PAYLOAD(browser_profile_invalidate_foreground, Deferred)
KELTO_CONTROL_PAYLOAD(browser_profile_revoke, Deferred)
KELTO_CONTROL_PAYLOAD(browser_guard, payload::BrowserGuard)
KELTO_CONTROL_PAYLOAD(browser_execute, Deferred)
KELTO_CONTROL_PAYLOAD(browser_task_consent_register, Deferred)
KELTO_CONTROL_PAYLOAD(browser_task_prepare, Deferred)
KELTO_CONTROL_PAYLOAD(browser_task_recovery_prepare, Deferred)
KELTO_CONTROL_PAYLOAD(browser_task_status, BrowserTaskLookup)
KELTO_CONTROL_PAYLOAD(browser_task_revoke, BrowserTaskLookup)
KELTO_CONTROL_PAYLOAD(browser_task_trust, Deferred)
KELTO_CONTROL_PAYLOAD(browser_task_check, Deferred)
KELTO_CONTROL_PAYLOAD(browser_task_reconcile, BrowserTaskReconcileRequest)
KELTO_CONTROL_PAYLOAD(browser_task_start, BrowserTaskReconcileRequest)
KELTO_CONTROL_PAYLOAD(browser_task_refresh, BrowserTaskReconcileRequest)
KELTO_CONTROL_PAYLOAD(browser_task_cleanup, Deferred)
KELTO_CONTROL_PAYLOAD(browser_task_release, Deferred)
KELTO_CONTROL_PAYLOAD(browser_task_stamp_command, Deferred)
KELTO_CONTROL_PAYLOAD(browser_task_preflight, Deferred)
KELTO_CONTROL_PAYLOAD(browser_task_guard, Deferred)
KELTO_CONTROL_PAYLOAD(browser_task_execute, Deferred)
KELTO_CONTROL_PAYLOAD(browser_system, Deferred)
KELTO_CONTROL_PAYLOAD(browser_vault_state, Deferred)
KELTO_CONTROL_PAYLOAD(browser_preflight, Deferred)
KELTO_CONTROL_PAYLOAD(browser_revoke_run, Deferred)

}  // namespace kelto::runtime_control
