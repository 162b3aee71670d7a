#include "runtime/channel/protocol/diagnostics.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace kelto::runtime_control::diagnostics {

namespace {

struct Row {
  std::string_view code;
  std::string_view sentence;
};

constexpr std::string_view kRuntimeUnavailable =
    "Local runtime control is unavailable. Restart KELTO Desktop.";
constexpr std::string_view kRequestInvalid =
    "The local runtime control request was invalid or sent to the wrong service.";
constexpr std::string_view kAuthorizationRejected =
    "Managed runtime control authorization was rejected.";
constexpr std::string_view kListenerUnavailable =
    "The source Gateway listener is unavailable. Restart KELTO Desktop.";

// Kept in any order here; sorted once at compile time for the lookup.
constexpr Row kRows[] = {
    // The channel itself.
    {"runtime_control_backpressure",
     "Managed runtime control is busy; retry after the current request finishes."},
    {"runtime_control_bind_failed", kRuntimeUnavailable},
    {"runtime_control_deadline_exceeded", "Managed runtime control request expired."},
    {"runtime_control_lane_mismatch", kRequestInvalid},
    {"runtime_control_poisoned", kRuntimeUnavailable},
    {"runtime_control_request_cancelled", "Managed runtime control request was cancelled."},
    {"runtime_control_request_invalid", kRequestInvalid},
    {"runtime_control_request_too_large", kRequestInvalid},
    {"runtime_control_sequence_invalid", "Managed runtime control request ordering was rejected."},
    {"runtime_control_session_mismatch", kAuthorizationRejected},
    {"runtime_control_thread_failed", kRuntimeUnavailable},
    {"runtime_control_unauthorized", kAuthorizationRejected},
    {"runtime_control_unavailable", kRuntimeUnavailable},

    // Managed services: "managed_" + kind + "_" + outcome.
    {"managed_gateway_edge_already_running", "The gateway edge is already running for this session."},
    {"managed_gateway_edge_endpoint_occupied",
     "The gateway edge endpoint is already in use by another process."},
    {"managed_gateway_edge_launch_failed", "The gateway edge could not be started."},
    {"managed_gateway_edge_log_unavailable", "Gateway edge diagnostics could not be opened."},
    {"managed_gateway_edge_stop_failed", "The gateway edge could not be stopped cleanly."},

    {"managed_gateway_worker_already_running",
     "The gateway worker is already running for this session."},
    {"managed_gateway_worker_endpoint_occupied",
     "The gateway worker endpoint is already in use by another process."},
    {"managed_gateway_worker_launch_failed", "The gateway worker could not be started."},
    {"managed_gateway_worker_log_unavailable", "Gateway worker diagnostics could not be opened."},
    {"managed_gateway_worker_stop_failed", "The gateway worker could not be stopped cleanly."},

    {"managed_gateway_listener_already_running",
     "The source Gateway listener is already running for this desktop session."},
    {"managed_gateway_listener_endpoint_invalid",
     "The source Gateway listener requires separate private and public loopback ports."},
    {"managed_gateway_listener_endpoint_occupied",
     "The source Gateway port is already owned by another process. Close that process or "
     "restart KELTO Desktop."},
    {"managed_gateway_listener_launch_failed", kListenerUnavailable},
    {"managed_gateway_listener_stop_failed",
     "The source Gateway listener could not be stopped cleanly."},
    {"managed_gateway_listener_unavailable", kListenerUnavailable},

    {"managed_google_mcp_already_running", "Managed Google MCP is already running for this session."},
    {"managed_google_mcp_endpoint_occupied",
     "The managed Google MCP endpoint is already in use by another process."},
    {"managed_google_mcp_launch_failed", "Managed Google MCP could not be started."},
    {"managed_google_mcp_log_unavailable", "Managed Google MCP diagnostics could not be opened."},
    {"managed_google_mcp_stop_failed", "Managed Google MCP could not be stopped cleanly."},

    {"managed_internet_mcp_already_running",
     "Managed Internet MCP is already running for this session."},
    {"managed_internet_mcp_endpoint_occupied",
     "The managed Internet MCP endpoint is already in use by another process."},
    {"managed_internet_mcp_launch_failed", "Managed Internet MCP could not be started."},
    {"managed_internet_mcp_log_unavailable",
     "Managed Internet MCP diagnostics could not be opened."},
    {"managed_internet_mcp_stop_failed", "Managed Internet MCP could not be stopped cleanly."},

    {"managed_llama_already_running",
     "The selected local model is already running for this session."},
    {"managed_llama_endpoint_occupied",
     "The selected local model endpoint is already in use by another process."},
    {"managed_llama_gpu_device_invalid", "The selected local model requires an approved GPU device."},
    {"managed_llama_launch_failed", "The selected local model could not be started."},
    {"managed_llama_log_unavailable", "Local model diagnostics could not be opened."},
    {"managed_llama_stop_failed", "The selected local model could not be stopped cleanly."},

    {"managed_stt_already_running", "Managed STT is already running for this session."},
    {"managed_stt_endpoint_occupied", "The managed STT endpoint is already in use by another process."},
    {"managed_stt_gpu_device_invalid", "Managed STT requires an approved GPU device."},
    {"managed_stt_launch_failed", "Managed STT could not be started."},
    {"managed_stt_log_unavailable", "Managed STT diagnostics could not be opened."},
    {"managed_stt_stop_failed", "Managed STT could not be stopped cleanly."},

    {"managed_tts_already_running", "Managed TTS is already running for this session."},
    {"managed_tts_endpoint_occupied", "The managed TTS endpoint is already in use by another process."},
    {"managed_tts_gpu_device_invalid", "Managed TTS requires an approved GPU device."},
    {"managed_tts_launch_failed", "Managed TTS could not be started."},
    {"managed_tts_log_unavailable", "Managed TTS diagnostics could not be opened."},
    {"managed_tts_stop_failed", "Managed TTS could not be stopped cleanly."},

    {"managed_vault_already_running", "Local secure storage is already running for this session."},
    {"managed_vault_endpoint_occupied", "Local secure storage is already in use by another process."},
    {"managed_vault_launch_failed", "Local secure storage could not be started."},
    {"managed_vault_log_unavailable", "Local secure-storage diagnostics could not be opened."},
    {"managed_vault_ownership_lease_unavailable",
     "KELTO could not persist safe ownership proof for local secure storage, so the new Vault "
     "was stopped instead of starting without crash recovery."},
    {"managed_vault_stop_failed", "Local secure storage could not be stopped cleanly."},

    // Model engine memory check and GPU admission.
    {"managed_engine_inventory_invalid",
     "The model engine or measurement helper changed. Repair its verified installation and "
     "retry."},
    {"managed_engine_probe_timeout",
     "The model memory check did not finish in time. Check local storage and repair the engine "
     "if the problem continues."},
    {"managed_engine_probe_unavailable",
     "The installed model engine could not complete its memory check. Repair or update it and "
     "retry."},
    {"managed_engine_request_invalid",
     "The model memory check is invalid. Refresh model setup and retry."},
    {"gpu_admission_invalid",
     "The model's GPU memory admission is invalid. Refresh its setup and retry."},
    {"gpu_allocation_unmeasured",
     "This runtime has no measured GPU allocation. Repair its engine before using managed "
     "memory admission."},
    {"gpu_device_identity_unavailable",
     "The engine's GPU could not be matched to a measured device. Check the GPU selection, then "
     "retry."},
    {"gpu_headroom_insufficient",
     "GPU memory is insufficient for this model and context. Unload an unused model or choose a "
     "smaller context, then retry."},
    {"gpu_memory_measurement_unavailable",
     "GPU memory could not be measured. Check the configured GPU and driver, then retry."},

    // Durable run lifecycle, approval, cancellation, publication and scheduler claims.
    {"durable_control_approval_already_claimed",
     "Another current-session request is already resolving this approval."},
    {"durable_control_approval_claimed",
     "The approval action is reserved for this current-session request."},
    {"durable_control_approval_committed",
     "The approval action was committed and its current-session lease was released."},
    {"durable_control_approval_lease_mismatch",
     "The approval resolution lease does not match the pending request."},
    {"durable_control_approval_lease_not_found",
     "The approval resolution lease is no longer active."},
    {"durable_control_approval_not_pending", "The approval is no longer waiting for a decision."},
    {"durable_control_approval_request_invalid", "The approval resolution request is invalid."},
    {"durable_control_approval_request_mismatch",
     "The approval resolution does not match the pending request."},
    {"durable_control_approval_resolution_allowed", "The approval resolution is allowed."},
    {"durable_control_approval_rolled_back",
     "The approval action was rolled back and may be retried."},
    {"durable_control_cancellation_already_claimed",
     "Another current-session request is already resolving this cancellation."},
    {"durable_control_cancellation_claimed",
     "The cancellation is reserved for this current-session request."},
    {"durable_control_cancellation_committed",
     "The cancellation was committed and its current-session lease was released."},
    {"durable_control_cancellation_lease_mismatch",
     "The cancellation lease does not match the pending request."},
    {"durable_control_cancellation_lease_not_found", "The cancellation lease is no longer active."},
    {"durable_control_cancellation_rolled_back",
     "The cancellation was rolled back and may be retried."},
    {"durable_control_client_command_receipt_required",
     "This run update needs the receipt of the client command that settles it."},
    {"durable_control_illegal_transition",
     "This run lifecycle update is not allowed from its current state."},
    {"durable_control_invalid_initial_status",
     "The run cannot begin in the requested lifecycle state."},
    {"durable_control_invalid_status", "The run lifecycle state is not recognized."},
    {"durable_control_publication_already_claimed",
     "Another current-session worker is already publishing the final result of this run."},
    {"durable_control_publication_claimed",
     "The final publication is reserved for this current-session request."},
    {"durable_control_publication_committed",
     "The final publication was committed and its current-session lease was released."},
    {"durable_control_publication_database_invalid",
     "The final publication store is not a valid run database."},
    {"durable_control_publication_database_unavailable",
     "The final publication store could not be opened. Retry later."},
    {"durable_control_publication_digest_invalid", "The final publication digest is invalid."},
    {"durable_control_publication_identifier_invalid",
     "The final publication identifier is invalid."},
    {"durable_control_publication_input_invalid",
     "The final publication request is outside the safe bounded contract."},
    {"durable_control_publication_lease_mismatch",
     "The final publication lease does not match the pending request."},
    {"durable_control_publication_lease_not_found",
     "The final publication lease is no longer active."},
    {"durable_control_publication_required",
     "The run needs its final publication before this update."},
    {"durable_control_publication_rolled_back",
     "The final publication was rolled back and may be retried."},
    {"durable_control_publication_schema_invalid",
     "The final publication store has an unexpected layout."},
    {"durable_control_publication_state_version_invalid",
     "The final publication state version is invalid."},
    {"durable_control_publication_transaction_failed",
     "The final publication lease was rolled back and can be retried."},
    {"durable_control_run_id_invalid", "The run identifier is invalid."},
    {"durable_control_scheduler_already_claimed",
     "Another current-session worker is already claiming this scheduled run."},
    {"durable_control_scheduler_claimed",
     "The scheduled run is reserved for this current-session worker."},
    {"durable_control_scheduler_committed",
     "The scheduled run claim was committed and its current-session lease was released."},
    {"durable_control_scheduler_lease_mismatch",
     "The scheduled run lease does not match the pending request."},
    {"durable_control_scheduler_lease_not_found", "The scheduled run lease is no longer active."},
    {"durable_control_scheduler_rolled_back",
     "The scheduled run claim was rolled back and may be retried."},
    {"durable_control_scheduler_worker_invalid", "The scheduled run worker is invalid."},
    {"durable_control_stale_state_version",
     "The run changed before this lifecycle update could be applied."},
    {"durable_control_transition_allowed", "The run lifecycle transition is allowed."},

    // Persisted run cancellation.
    {"durable_run_cancellation_already_committed", "The run cancellation was already recorded."},
    {"durable_run_cancellation_already_terminal",
     "The run was already finished; no cancellation change was needed."},
    {"durable_run_cancellation_committed", "The run cancellation was recorded."},
    {"durable_run_cancellation_database_invalid",
     "The run store is not a valid run database, so the cancellation was not recorded."},
    {"durable_run_cancellation_database_unavailable",
     "The run store could not be opened, so the cancellation was not recorded. Retry later."},
    {"durable_run_cancellation_input_invalid",
     "The run cancellation request is outside the safe bounded contract."},
    {"durable_run_cancellation_not_claimable",
     "The run cannot be cancelled from its current state."},
    {"durable_run_cancellation_schema_invalid",
     "The run store has an unexpected layout, so the cancellation was not recorded."},
    {"durable_run_cancellation_scope_mismatch",
     "The run cancellation does not belong to this workspace."},
    {"durable_run_cancellation_state_conflict",
     "The run changed while it was being cancelled; refresh the current state."},
    {"durable_run_cancellation_transaction_failed",
     "The run cancellation could not be saved and may be retried."},

    // Scheduled-task (wake-up) runs.
    {"durable_wake_up_attempt_invalid", "The Scheduled task attempt number is invalid."},
    {"durable_wake_up_contract_unsupported",
     "The Scheduled task uses a contract this version of KELTO does not support."},
    {"durable_wake_up_database_unavailable",
     "The Scheduled task store could not be opened. Retry later."},
    {"durable_wake_up_definition_superseded",
     "The Scheduled task was changed; this run belongs to an earlier definition."},
    {"durable_wake_up_identifier_invalid", "The Scheduled task identifier is invalid."},
    {"durable_wake_up_lease_invalid", "The Scheduled task worker lease is invalid."},
    {"durable_wake_up_lease_lost",
     "The Scheduled task worker lease expired or was fenced by a newer lifecycle action."},
    {"durable_wake_up_lease_renewed", "The Scheduled task worker lease was renewed."},
    {"durable_wake_up_metadata_invalid", "The Scheduled task details are invalid."},
    {"durable_wake_up_not_due",
     "The Scheduled task is no longer due; the current state was left unchanged."},
    {"durable_wake_up_outcome_committed", "The Scheduled task result was saved."},
    {"durable_wake_up_recovery_committed", "The stalled Scheduled task run was recovered."},
    {"durable_wake_up_retry_exhausted",
     "The Scheduled task retry limit was reached and the run needs attention."},
    {"durable_wake_up_retry_input_invalid", "The Scheduled task retry settings are invalid."},
    {"durable_wake_up_retry_scheduled",
     "The Scheduled task will run again after a short delay."},
    {"durable_wake_up_run_claimed", "The Scheduled task run was claimed by this worker."},
    {"durable_wake_up_run_id_unavailable",
     "A new Scheduled task run could not be created. Retry later."},
    {"durable_wake_up_run_not_claimable",
     "The Scheduled task run cannot be claimed in its current state."},
    {"durable_wake_up_run_not_owned", "The Scheduled task run belongs to another worker."},
    {"durable_wake_up_run_not_stale",
     "The Scheduled task run is still active and was left unchanged."},
    {"durable_wake_up_schema_invalid", "The Scheduled task store has an unexpected layout."},
    {"durable_wake_up_scope_mismatch", "The Scheduled task does not belong to this workspace."},
    {"durable_wake_up_state_conflict",
     "The Scheduled task changed during this update; refresh the current state."},
    {"durable_wake_up_status_invalid", "The Scheduled task state is invalid."},
    {"durable_wake_up_timestamp_invalid", "The Scheduled task time is invalid."},
    {"durable_wake_up_transaction_committed", "The Scheduled task update was saved."},
    {"durable_wake_up_transaction_failed",
     "The Scheduled task update could not be saved and may be retried."},

    // Scheduler retry policy.
    {"scheduler_policy_attempt_overflow", "The scheduled attempt count is too large."},
    {"scheduler_policy_awaiting_approval", "The scheduled run is waiting for your approval."},
    {"scheduler_policy_dead_letter",
     "The scheduled attempt exhausted its retry budget and was moved to dead letters."},
    {"scheduler_policy_delay_overflow", "The scheduled retry delay is too large."},
    {"scheduler_policy_invalid_status", "The scheduled run state is invalid."},
    {"scheduler_policy_lease_claim_allowed", "The scheduled run may be claimed."},
    {"scheduler_policy_lease_not_claimable",
     "The scheduled run cannot be claimed in its current state."},
    {"scheduler_policy_queued", "The scheduled run is queued."},
    {"scheduler_policy_requeued", "The scheduled run was queued again."},
    {"scheduler_policy_retry", "The scheduled attempt will retry after a bounded delay."},
    {"scheduler_policy_skipped_overlap",
     "The scheduled run was skipped because another run is already active."},
    {"scheduler_policy_stale_dead_letter",
     "The stalled scheduled run exhausted its retry budget and was moved to dead letters."},
    {"scheduler_policy_succeeded", "The scheduled run succeeded."},
    {"scheduler_policy_zero_attempt", "The scheduled attempt number must be at least one."},
    {"scheduler_policy_zero_base_delay", "The scheduled retry delay must be greater than zero."},
    {"scheduler_policy_zero_max_attempts",
     "The scheduled retry budget must allow at least one attempt."},

    // Gateway admission, replay, presence and cursors.
    {"gateway_binding_allowed", "This current-session gateway binding is allowed."},
    {"gateway_binding_released", "This current-session gateway binding was released."},
    {"gateway_capabilities_exhausted", "The gateway capability list is too large."},
    {"gateway_capability_invalid", "A gateway capability is invalid."},
    {"gateway_client_kind_invalid", "The gateway client kind is invalid."},
    {"gateway_connection_already_bound", "This gateway connection is already bound."},
    {"gateway_connection_id_invalid", "The gateway connection identifier is invalid."},
    {"gateway_connection_not_found", "The gateway connection is no longer bound."},
    {"gateway_cursor_allowed", "The gateway cursor update is allowed."},
    {"gateway_cursor_exhausted",
     "The gateway cursor cannot advance further; refresh the current state."},
    {"gateway_presence_offline", "The gateway client is offline."},
    {"gateway_presence_online", "The gateway client is online."},
    {"gateway_receipt_mismatch", "The gateway binding receipt does not match."},
    {"gateway_reconcile_required",
     "The gateway reconnect cursor is no longer replayable; refresh the current state."},
    {"gateway_replay_allowed", "The gateway replay is allowed."},
    {"gateway_replay_scopes_exhausted",
     "The gateway cursor must be published to one or two gateway sessions."},
    {"gateway_session_id_invalid", "The gateway session identifier is invalid."},
    {"gateway_tenant_id_invalid", "The gateway tenant identifier is invalid."},
    {"gateway_workspace_id_invalid", "The gateway workspace identifier is invalid."},

    // Paired-phone relay bindings.
    {"relay_binding_account_invalid", "The paired iPhone relay account is invalid."},
    {"relay_binding_allowed", "The paired iPhone relay binding is active for this session."},
    {"relay_binding_authorized", "The paired iPhone relay request is authorized."},
    {"relay_binding_device_invalid", "The paired iPhone is not recognized."},
    {"relay_binding_epoch_exhausted", "The iPhone relay key session must be paired again."},
    {"relay_binding_host_invalid", "The paired iPhone relay host is invalid."},
    {"relay_binding_key_invalid", "The paired iPhone relay key is invalid."},
    {"relay_binding_limit", "Remove one phone before adding another to this desktop."},
    {"relay_binding_mismatch", "The paired iPhone relay binding does not match this desktop."},
    {"relay_binding_not_found", "The iPhone is no longer paired with this desktop."},
    {"relay_binding_receipt_exhausted",
     "The iPhone relay receipts are used up. Pair the iPhone again."},
    {"relay_binding_revoked", "The paired iPhone relay binding was removed."},
    {"relay_binding_tenant_invalid", "The paired iPhone relay tenant is invalid."},
    {"relay_binding_workspace_invalid", "The paired iPhone relay workspace is invalid."},

    // Browser task sessions.
    {"browser_task_cleanup_complete", "The browser task was cleaned up."},
    {"browser_task_cleanup_pending", "The browser task is still being cleaned up. Retry shortly."},
    {"browser_task_destination_approval_required",
     "This website needs your approval for the browser task."},
    {"browser_task_destination_denied",
     "Existing network controls block this destination. Website-session approval cannot "
     "override a Deny rule."},
    {"browser_task_membership_unavailable",
     "The browser task membership could not be confirmed."},
    {"browser_task_network_reconciliation_required",
     "The network settings of the browser task changed. Refresh the task and retry."},
    {"browser_task_ordinary",
     "This execution has no native task-session restriction. Existing permissions still apply."},
    {"browser_task_policy_invalid", "The browser task policy is invalid."},
    {"browser_task_policy_unavailable",
     "Browser task safety checks are unavailable for this session."},
    {"browser_task_revoked", "The browser task was revoked."},
    {"browser_task_route_unsupported", "The browser task cannot use this route."},
    {"browser_task_scope_mismatch", "The browser task belongs to another run or chat."},
    {"browser_task_session_denied", "The browser task session was denied."},
    {"browser_task_session_ready", "The browser task session is ready."},
    {"browser_task_session_trust_required",
     "The browser task needs your trust before it can use this website session."},
    {"browser_task_site_boundary_unsupported",
     "The browser task cannot cross this site boundary."},
    {"browser_task_source_selection_required",
     "Choose the browser profile this task should start from."},
    {"browser_task_transport_unqualified",
     "The connection of the browser task to the browser could not be verified."},
    {"browser_task_view_cleanup_pending",
     "The browser task view is still closing. Retry shortly."},

    // Browser profile admission.
    {"browser_profile_admission_required", "This browser profile must be admitted before use."},
    {"browser_profile_admission_revoked", "The admission of this browser profile was revoked."},
    {"browser_profile_owner_ambiguous", "The browser profile owner is ambiguous."},
    {"browser_profile_owner_invalid", "The browser profile owner is invalid."},
    {"browser_profile_owner_mismatch", "The browser profile belongs to another owner."},
    {"browser_profile_owner_not_fresh", "The browser profile owner changed. Refresh and retry."},
    {"browser_profile_owner_required", "The browser profile needs an owner."},
    {"browser_profile_owner_unqualified", "The browser profile owner could not be verified."},
    {"browser_profile_scope_changed", "The browser profile scope changed. Refresh and retry."},

    // Browser ownership.
    {"browser_owner_admitted", "The browser owner was admitted."},
    {"browser_owner_generation_stale",
     "The browser owner binding is out of date. Refresh and retry."},
    {"browser_owner_invalidated", "The browser owner binding was invalidated."},
    {"browser_owner_revoked", "The browser owner binding was revoked."},
    {"browser_owner_state_unavailable",
     "The browser owner state is unavailable. Restart KELTO Desktop."},
    {"browser_owner_unavailable", "The browser owner is unavailable for this session."},

    // Other browser codes.
    {"browser_approval_required", "This browser action requires your approval."},
    {"browser_authorized", "This browser action is authorized."},
    {"browser_permission_revoked", "The one-use browser permission is no longer valid."},
    {"browser_policy_unavailable", "Browser safety checks are unavailable for this session."},
    {"browser_receipt_mismatch", "The one-use browser permission is no longer valid."},

    // Native viewer.
    {"viewer_attestation_unavailable", "The current native viewer session could not be attested."},
    {"viewer_open_ticket_unavailable", "The current native viewer could not open this file."},
    {"viewer_project_picker_ticket_unavailable",
     "The current native viewer could not open the project picker."},
    {"viewer_revoke_all_unavailable",
     "The current native viewer could not close every shared file."},
    {"viewer_revoke_profile_unavailable",
     "The current native viewer could not close the shared files of this profile."},
    {"viewer_revoke_scope_unavailable",
     "The current native viewer could not close these shared files."},
    {"viewer_shared_read_unavailable",
     "The current native viewer sharing grant could not read that range."},
    {"viewer_shared_session_unavailable",
     "The current native viewer sharing session is unavailable."},

    // Secure-storage bootstrap.
    {"vault_bootstrap_access_denied",
     "KELTO was not allowed to access its local secure-storage bootstrap value."},
    {"vault_bootstrap_item_invalid",
     "The secure-storage item request is outside KELTO's fixed contract."},
    {"vault_bootstrap_material_invalid", "The local Vault bootstrap value is invalid."},
    {"vault_bootstrap_migration_denied",
     "The one-time KELTO secure-storage handoff was not authorized; existing data was not "
     "changed."},
    {"vault_bootstrap_migration_failed",
     "KELTO could not complete and verify the secure-storage handoff; legacy data was "
     "preserved."},
    {"vault_bootstrap_store_locked",
     "The macOS login keychain is locked or its password no longer matches the current Mac "
     "login password."},
    {"vault_bootstrap_store_unavailable",
     "The operating-system secure credential store is unavailable."},
    {"vault_bootstrap_verification_failed",
     "KELTO could not verify the secure-storage update; existing data was preserved."},

    // Script runtime admission.
    {"script_runtime_backend_unavailable",
     "The current owned KELTO backend is unavailable for script execution. Reopen KELTO."},
    {"script_runtime_identity_changed",
     "KELTO's admitted interpreter or native image changed. Reopen KELTO after source setup or "
     "a verified reinstall."},
    {"script_runtime_manifest_invalid",
     "KELTO's script interpreter does not match this platform or protocol. Rerun source setup "
     "or reinstall the verified package."},
    {"script_runtime_native_unavailable",
     "The current KELTO native image could not be verified. Reopen KELTO after source setup or "
     "a verified reinstall."},
    {"script_runtime_path_invalid",
     "KELTO could not verify its own script interpreter path. Rerun source setup or reinstall "
     "the verified package."},
    {"script_runtime_unavailable",
     "KELTO's script interpreter is unavailable for this session. Rerun source setup or "
     "reinstall the verified package, then reopen KELTO."},
};

constexpr std::size_t kRowCount = std::size(kRows);

// Length first, then bytes: a lookup compares lengths before it reads text.
constexpr bool row_less(const Row& a, const Row& b) {
  if (a.code.size() != b.code.size()) return a.code.size() < b.code.size();
  return a.code < b.code;
}

constexpr auto kSorted = [] {
  std::array<Row, kRowCount> rows{};
  for (std::size_t i = 0; i < kRowCount; ++i) rows[i] = kRows[i];
  std::sort(rows.begin(), rows.end(), row_less);
  return rows;
}();

constexpr bool codes_unique() {
  for (std::size_t i = 1; i < kSorted.size(); ++i) {
    if (kSorted[i - 1].code == kSorted[i].code) return false;
  }
  return true;
}
static_assert(codes_unique());

constexpr bool sentences_bounded() {
  for (const auto& row : kRows) {
    if (row.sentence.size() > 235 || row.sentence.empty() || row.sentence.back() != '.') {
      return false;
    }
  }
  return true;
}
static_assert(sentences_bounded());

struct Family {
  std::string_view prefix;
  std::string_view sentence;
};

// Codes without a row of their own take the sentence of the family they
// begin with. Speech-to-text codes keep the speech sentence; everything else
// gets a neutral one rather than a sentence about a service it has nothing
// to do with.
constexpr Family kFamilies[] = {
    {"runtime_control_", "The local runtime control request was rejected."},
    {"browser_", "The in-app browser request was rejected."},
    {"managed_tts_", "Managed TTS control request was rejected."},
    {"managed_llama_", "The selected local model control request was rejected."},
    {"managed_vault_", "Local secure-storage control request was rejected."},
    {"managed_google_mcp_", "Managed Google MCP control request was rejected."},
    {"managed_internet_mcp_", "Managed Internet MCP control request was rejected."},
    {"managed_gateway_edge_", "Gateway edge control request was rejected."},
    {"managed_gateway_worker_", "Gateway worker control request was rejected."},
    {"managed_stt_", "Managed speech control request was rejected."},
};

constexpr std::string_view kFallback = "The request was rejected.";

}  // namespace

std::string_view diagnosis_for(std::string_view reason_code) noexcept {
  const Row probe{reason_code, {}};
  const auto* it = std::lower_bound(kSorted.begin(), kSorted.end(), probe, row_less);
  if (it != kSorted.end() && it->code == reason_code) return it->sentence;
  for (const auto& family : kFamilies) {
    if (reason_code.starts_with(family.prefix)) return family.sentence;
  }
  return kFallback;
}

std::size_t exact_code_count() noexcept { return kRowCount; }

std::string_view exact_code_at(std::size_t index) noexcept {
  return index < kRowCount ? kRows[index].code : std::string_view{};
}

}  // namespace kelto::runtime_control::diagnostics
