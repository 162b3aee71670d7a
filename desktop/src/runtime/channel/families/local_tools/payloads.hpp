#pragma once

// Binds every operation of the local tools family to its payload type. The
// family's codec and handler include this; code that names payload_t of
// one of these operations must include it too (an unbound operation's
// payload type is incomplete, never silently another type).

#include "runtime/channel/protocol/payload_type.hpp"
#include "runtime/channel/families/local_tools/network_records.hpp"
#include "runtime/channel/families/local_tools/terminal_records.hpp"

namespace kelto::runtime_control {

KELTO_CONTROL_PAYLOAD(terminal_controls_capabilities, NoFields)
KELTO_CONTROL_PAYLOAD(terminal_file_access_capabilities, NoFields)
KELTO_CONTROL_PAYLOAD(terminal_toolchain_capabilities, NoFields)
KELTO_CONTROL_PAYLOAD(terminal_toolchain_capture, ToolchainCaptureRequest)
KELTO_CONTROL_PAYLOAD(terminal_managed_network_capabilities, NoFields)
KELTO_CONTROL_PAYLOAD(network_proxy_resolve, ProxyRequest)
KELTO_CONTROL_PAYLOAD(terminal_start_managed, ManagedTerminalStart)
KELTO_CONTROL_PAYLOAD(terminal_attestation_owner, NoFields)
KELTO_CONTROL_PAYLOAD(terminal_attestation_prepare, CommandAttestationPrepare)
KELTO_CONTROL_PAYLOAD(terminal_attestation_consume, CommandAttestationConsume)
KELTO_CONTROL_PAYLOAD(terminal_attestation_observe, CommandAttestationLookup)
KELTO_CONTROL_PAYLOAD(terminal_attestation_retire, CommandAttestationLookup)
KELTO_CONTROL_PAYLOAD(terminal_network_pending, CommandNetworkPending)
KELTO_CONTROL_PAYLOAD(terminal_network_observe, CommandNetworkObserve)
KELTO_CONTROL_PAYLOAD(terminal_network_resolve, CommandNetworkResolve)
KELTO_CONTROL_PAYLOAD(terminal_network_retire, CommandNetworkRetire)
KELTO_CONTROL_PAYLOAD(terminal_temporary_reach_prepare, TemporaryReachPrepare)
KELTO_CONTROL_PAYLOAD(terminal_temporary_reach_revoke, Deferred)
KELTO_CONTROL_PAYLOAD(terminal_policy_freeze, CommandPolicyFreeze)
KELTO_CONTROL_PAYLOAD(terminal_policy_finish, CommandPolicyFinish)
KELTO_CONTROL_PAYLOAD(terminal_destination_prepare, DestinationAmendment)
KELTO_CONTROL_PAYLOAD(terminal_destination_finish, CommandPolicyFinish)
KELTO_CONTROL_PAYLOAD(terminal_destination_compatible, DestinationCompatibility)
KELTO_CONTROL_PAYLOAD(shared_policy_freeze, SharedPolicyUpdate)
KELTO_CONTROL_PAYLOAD(shared_policy_sync, SharedPolicyUpdate)
KELTO_CONTROL_PAYLOAD(shared_policy_finish, SharedPolicyFinish)
KELTO_CONTROL_PAYLOAD(terminal_start_controlled, payload::TerminalStartControlled)
KELTO_CONTROL_PAYLOAD(terminal_start, payload::TerminalStart)
KELTO_CONTROL_PAYLOAD(terminal_write_controlled, payload::TerminalWriteControlled)
KELTO_CONTROL_PAYLOAD(terminal_write, Deferred)
KELTO_CONTROL_PAYLOAD(terminal_status, Deferred)
KELTO_CONTROL_PAYLOAD(terminal_interrupt_wait, Deferred)
KELTO_CONTROL_PAYLOAD(terminal_cancel, Deferred)
KELTO_CONTROL_PAYLOAD(terminal_close, Deferred)
KELTO_CONTROL_PAYLOAD(terminal_resize, Deferred)
KELTO_CONTROL_PAYLOAD(terminal_cancel_run, Deferred)
KELTO_CONTROL_PAYLOAD(terminal_cancel_all, Deferred)
KELTO_CONTROL_PAYLOAD(code_start, payload::CodeStart)
KELTO_CONTROL_PAYLOAD(code_write, Deferred)
KELTO_CONTROL_PAYLOAD(code_read, Deferred)
KELTO_CONTROL_PAYLOAD(code_stop, Deferred)
KELTO_CONTROL_PAYLOAD(code_stop_all, NoFields)
KELTO_CONTROL_PAYLOAD(code_stop_workspace, Deferred)
KELTO_CONTROL_PAYLOAD(chrome_launch, Deferred)
KELTO_CONTROL_PAYLOAD(chrome_native_host_status, NoFields)
KELTO_CONTROL_PAYLOAD(chrome_native_host_configure, NoFields)
KELTO_CONTROL_PAYLOAD(chrome_native_host_remove, NoFields)
KELTO_CONTROL_PAYLOAD(browser_import_helper_host_status, NoFields)
KELTO_CONTROL_PAYLOAD(browser_import_helper_host_configure, NoFields)
KELTO_CONTROL_PAYLOAD(browser_import_helper_host_remove, NoFields)

}  // namespace kelto::runtime_control
