#pragma once

// Inline payloads of the durable-run and wake-up operations, of the gateway
// and relay operations and of the browser gate's "browser_guard". Keys an
// operation does not know are ignored with their values; the durable and
// gateway control code and the browser policy gate give the values meaning.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelto_core/record.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/channel/protocol/payload_type.hpp"

namespace kelto::runtime_control {

// The browser contract's request, read by that contract's own rules; it is
// kept as it arrived until the contract declares it.
using BrowserRequest = Deferred;

namespace payload {

struct ValidateRunTransition {
  std::string current_status;
  std::string target_status;
  std::uint64_t expected_state_version{};
  std::uint64_t actual_state_version{};
  bool publication_committed{};

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("current_status", &ValidateRunTransition::current_status),
                 json::required("target_status", &ValidateRunTransition::target_status),
                 json::required("expected_state_version", &ValidateRunTransition::expected_state_version),
                 json::required("actual_state_version", &ValidateRunTransition::actual_state_version),
                 json::required("publication_committed", &ValidateRunTransition::publication_committed));
};

struct ValidateClientCommandSettlement {
  std::string current_status;
  std::string target_status;
  std::uint64_t expected_state_version{};
  std::uint64_t actual_state_version{};
  std::string accepted_request_digest;
  std::string receipt_digest;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("current_status", &ValidateClientCommandSettlement::current_status),
                 json::required("target_status", &ValidateClientCommandSettlement::target_status),
                 json::required("expected_state_version", &ValidateClientCommandSettlement::expected_state_version),
                 json::required("actual_state_version", &ValidateClientCommandSettlement::actual_state_version),
                 json::required("accepted_request_digest", &ValidateClientCommandSettlement::accepted_request_digest),
                 json::required("receipt_digest", &ValidateClientCommandSettlement::receipt_digest));
};

struct ValidateApprovalResolution {
  std::uint64_t expected_state_version{};
  std::uint64_t actual_state_version{};
  std::string pending_request_id;
  std::string request_id;
  bool approved{};

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("expected_state_version", &ValidateApprovalResolution::expected_state_version),
                 json::required("actual_state_version", &ValidateApprovalResolution::actual_state_version),
                 json::required("pending_request_id", &ValidateApprovalResolution::pending_request_id),
                 json::required("request_id", &ValidateApprovalResolution::request_id),
                 json::required("approved", &ValidateApprovalResolution::approved));
};

struct DurableApprovalClaim {
  std::string run_id;
  std::uint64_t expected_state_version{};
  std::string pending_request_id;
  std::string request_id;
  bool approved{};

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("run_id", &DurableApprovalClaim::run_id),
                 json::required("expected_state_version", &DurableApprovalClaim::expected_state_version),
                 json::required("pending_request_id", &DurableApprovalClaim::pending_request_id),
                 json::required("request_id", &DurableApprovalClaim::request_id),
                 json::required("approved", &DurableApprovalClaim::approved));
};

struct DurableApprovalRelease {
  std::string run_id;
  std::uint64_t expected_state_version{};
  std::string pending_request_id;
  bool committed{};

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("run_id", &DurableApprovalRelease::run_id),
                 json::required("expected_state_version", &DurableApprovalRelease::expected_state_version),
                 json::required("pending_request_id", &DurableApprovalRelease::pending_request_id),
                 json::required("committed", &DurableApprovalRelease::committed));
};

struct DurablePublicationClaim {
  std::string database_path;
  std::string run_id;
  std::uint64_t expected_state_version{};
  std::string assistant_message_id;
  std::string content_digest;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("database_path", &DurablePublicationClaim::database_path),
                 json::required("run_id", &DurablePublicationClaim::run_id),
                 json::required("expected_state_version", &DurablePublicationClaim::expected_state_version),
                 json::required("assistant_message_id", &DurablePublicationClaim::assistant_message_id),
                 json::required("content_digest", &DurablePublicationClaim::content_digest));
};

struct DurablePublicationRelease {
  std::string database_path;
  std::string run_id;
  std::uint64_t expected_state_version{};
  std::string assistant_message_id;
  std::string content_digest;
  bool committed{};

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("database_path", &DurablePublicationRelease::database_path),
                 json::required("run_id", &DurablePublicationRelease::run_id),
                 json::required("expected_state_version", &DurablePublicationRelease::expected_state_version),
                 json::required("assistant_message_id", &DurablePublicationRelease::assistant_message_id),
                 json::required("content_digest", &DurablePublicationRelease::content_digest),
                 json::required("committed", &DurablePublicationRelease::committed));
};

struct DurableCancellationClaim {
  std::string run_id;
  std::uint64_t expected_state_version{};

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("run_id", &DurableCancellationClaim::run_id),
                 json::required("expected_state_version", &DurableCancellationClaim::expected_state_version));
};

struct DurableCancellationRelease {
  std::string run_id;
  std::uint64_t expected_state_version{};
  bool committed{};

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("run_id", &DurableCancellationRelease::run_id),
                 json::required("expected_state_version", &DurableCancellationRelease::expected_state_version),
                 json::required("committed", &DurableCancellationRelease::committed));
};

struct PersistRunCancellation {
  std::string database_path;
  std::string run_id;
  std::uint64_t expected_state_version{};
  std::string target_status;
  std::string event_kind;
  std::string reason_code;
  std::string now;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("database_path", &PersistRunCancellation::database_path),
                 json::required("run_id", &PersistRunCancellation::run_id),
                 json::required("expected_state_version", &PersistRunCancellation::expected_state_version),
                 json::required("target_status", &PersistRunCancellation::target_status),
                 json::required("event_kind", &PersistRunCancellation::event_kind),
                 json::required("reason_code", &PersistRunCancellation::reason_code),
                 json::required("now", &PersistRunCancellation::now));
};

struct DurableSchedulerClaim {
  std::string run_id;
  std::string worker_id;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("run_id", &DurableSchedulerClaim::run_id),
                                          json::required("worker_id", &DurableSchedulerClaim::worker_id));
};

struct DurableSchedulerRelease {
  std::string run_id;
  std::string worker_id;
  bool committed{};

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("run_id", &DurableSchedulerRelease::run_id),
                                          json::required("worker_id", &DurableSchedulerRelease::worker_id),
                                          json::required("committed", &DurableSchedulerRelease::committed));
};

// "persist_wake_up_run_claim", "renew_wake_up_run_lease"; the lease token
// is the worker's proof of its lease and is held like a secret.
struct WakeUpRunLease {
  std::string database_path;
  std::string tenant_id;
  std::string workspace_id;
  std::string wake_up_run_id;
  std::string now;
  std::string worker_id;
  SecretString lease_token;
  std::uint64_t lease_seconds{};

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("database_path", &WakeUpRunLease::database_path),
                 json::required("tenant_id", &WakeUpRunLease::tenant_id),
                 json::required("workspace_id", &WakeUpRunLease::workspace_id),
                 json::required("wake_up_run_id", &WakeUpRunLease::wake_up_run_id),
                 json::required("now", &WakeUpRunLease::now), json::required("worker_id", &WakeUpRunLease::worker_id),
                 json::required("lease_token", &WakeUpRunLease::lease_token),
                 json::required("lease_seconds", &WakeUpRunLease::lease_seconds));
};

using PersistWakeUpRunClaim = WakeUpRunLease;
using RenewWakeUpRunLease = WakeUpRunLease;

// The lease token is held like a secret.
struct PersistWakeUpRunOutcome {
  std::string database_path;
  std::string tenant_id;
  std::string workspace_id;
  std::string wake_up_id;
  std::string wake_up_run_id;
  std::string worker_id;
  SecretString lease_token;
  std::string now;
  std::uint64_t attempt_number{};
  std::string status;
  std::string wake_up_status;
  std::optional<std::string> retry_after_at;
  std::optional<std::string> error_code;
  std::optional<std::string> execution_run_id;
  std::optional<std::string> publication_id;
  std::optional<std::string> trace_artifact_ref;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("database_path", &PersistWakeUpRunOutcome::database_path),
                 json::required("tenant_id", &PersistWakeUpRunOutcome::tenant_id),
                 json::required("workspace_id", &PersistWakeUpRunOutcome::workspace_id),
                 json::required("wake_up_id", &PersistWakeUpRunOutcome::wake_up_id),
                 json::required("wake_up_run_id", &PersistWakeUpRunOutcome::wake_up_run_id),
                 json::required("worker_id", &PersistWakeUpRunOutcome::worker_id),
                 json::required("lease_token", &PersistWakeUpRunOutcome::lease_token),
                 json::required("now", &PersistWakeUpRunOutcome::now),
                 json::required("attempt_number", &PersistWakeUpRunOutcome::attempt_number),
                 json::required("status", &PersistWakeUpRunOutcome::status),
                 json::required("wake_up_status", &PersistWakeUpRunOutcome::wake_up_status),
                 json::nullable("retry_after_at", &PersistWakeUpRunOutcome::retry_after_at),
                 json::nullable("error_code", &PersistWakeUpRunOutcome::error_code),
                 json::nullable("execution_run_id", &PersistWakeUpRunOutcome::execution_run_id),
                 json::nullable("publication_id", &PersistWakeUpRunOutcome::publication_id),
                 json::nullable("trace_artifact_ref", &PersistWakeUpRunOutcome::trace_artifact_ref));
};

struct RecoverWakeUpRun {
  std::string database_path;
  std::string tenant_id;
  std::string workspace_id;
  std::string wake_up_run_id;
  std::string now;
  std::string stale_before;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("database_path", &RecoverWakeUpRun::database_path),
                                          json::required("tenant_id", &RecoverWakeUpRun::tenant_id),
                                          json::required("workspace_id", &RecoverWakeUpRun::workspace_id),
                                          json::required("wake_up_run_id", &RecoverWakeUpRun::wake_up_run_id),
                                          json::required("now", &RecoverWakeUpRun::now),
                                          json::required("stale_before", &RecoverWakeUpRun::stale_before));
};

struct PersistWakeUpScheduleTick {
  std::string database_path;
  std::string tenant_id;
  std::string workspace_id;
  std::string wake_up_id;
  std::uint64_t expected_state_version{};
  std::string now;
  std::optional<std::string> next_run_at;
  std::string worker_id;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("database_path", &PersistWakeUpScheduleTick::database_path),
                 json::required("tenant_id", &PersistWakeUpScheduleTick::tenant_id),
                 json::required("workspace_id", &PersistWakeUpScheduleTick::workspace_id),
                 json::required("wake_up_id", &PersistWakeUpScheduleTick::wake_up_id),
                 json::required("expected_state_version", &PersistWakeUpScheduleTick::expected_state_version),
                 json::required("now", &PersistWakeUpScheduleTick::now),
                 json::nullable("next_run_at", &PersistWakeUpScheduleTick::next_run_at),
                 json::required("worker_id", &PersistWakeUpScheduleTick::worker_id));
};

struct GatewayAdmit {
  std::string connection_id;
  std::string tenant_id;
  std::string workspace_id;
  std::string gateway_session_id;
  std::optional<std::string> client_kind;
  std::vector<std::string> client_capabilities;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("connection_id", &GatewayAdmit::connection_id),
                                          json::required("tenant_id", &GatewayAdmit::tenant_id),
                                          json::required("workspace_id", &GatewayAdmit::workspace_id),
                                          json::required("gateway_session_id", &GatewayAdmit::gateway_session_id),
                                          json::nullable("client_kind", &GatewayAdmit::client_kind),
                                          json::defaulted("client_capabilities", &GatewayAdmit::client_capabilities));
};

struct GatewayRelease {
  std::string connection_id;
  std::uint64_t receipt_id{};

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("connection_id", &GatewayRelease::connection_id),
                                          json::required("receipt_id", &GatewayRelease::receipt_id));
};

struct GatewayPublishCursor {
  bool replayable{};
  std::string tenant_id;
  std::string workspace_id;
  std::vector<std::string> gateway_session_ids;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("replayable", &GatewayPublishCursor::replayable),
                 json::required("tenant_id", &GatewayPublishCursor::tenant_id),
                 json::required("workspace_id", &GatewayPublishCursor::workspace_id),
                 json::required("gateway_session_ids", &GatewayPublishCursor::gateway_session_ids));
};

struct GatewayReplay {
  std::string connection_id;
  std::uint64_t receipt_id{};
  std::string tenant_id;
  std::string workspace_id;
  std::string gateway_session_id;
  std::uint64_t last_cursor{};

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("connection_id", &GatewayReplay::connection_id),
                                          json::required("receipt_id", &GatewayReplay::receipt_id),
                                          json::required("tenant_id", &GatewayReplay::tenant_id),
                                          json::required("workspace_id", &GatewayReplay::workspace_id),
                                          json::required("gateway_session_id", &GatewayReplay::gateway_session_id),
                                          json::required("last_cursor", &GatewayReplay::last_cursor));
};

struct GatewayPresence {
  std::string tenant_id;
  std::string workspace_id;
  std::string gateway_session_id;
  std::optional<std::string> client_kind;
  std::optional<std::string> required_capability;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("tenant_id", &GatewayPresence::tenant_id),
                                          json::required("workspace_id", &GatewayPresence::workspace_id),
                                          json::required("gateway_session_id", &GatewayPresence::gateway_session_id),
                                          json::nullable("client_kind", &GatewayPresence::client_kind),
                                          json::nullable("required_capability", &GatewayPresence::required_capability));
};

// "relay_bind", "relay_revoke", "relay_check".
struct RelayBinding {
  std::string account_id;
  std::string tenant_id;
  std::string workspace_id;
  std::string device_id;
  std::string host_id;
  std::string recipient_key_id;
  std::optional<std::uint64_t> binding_generation;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(
      json::required("account_id", &RelayBinding::account_id), json::required("tenant_id", &RelayBinding::tenant_id),
      json::required("workspace_id", &RelayBinding::workspace_id),
      json::required("device_id", &RelayBinding::device_id), json::required("host_id", &RelayBinding::host_id),
      json::required("recipient_key_id", &RelayBinding::recipient_key_id),
      json::nullable("binding_generation", &RelayBinding::binding_generation));
};

using RelayBind = RelayBinding;
using RelayRevoke = RelayBinding;
using RelayCheck = RelayBinding;

struct BrowserGuard {
  std::string execution_id;
  BrowserRequest request;
  std::string preflight_id;
  bool approval_granted{};
  std::optional<std::string> approval_input_mode;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("execution_id", &BrowserGuard::execution_id),
                                          json::required("request", &BrowserGuard::request),
                                          json::required("preflight_id", &BrowserGuard::preflight_id),
                                          json::required("approval_granted", &BrowserGuard::approval_granted),
                                          json::nullable("approval_input_mode", &BrowserGuard::approval_input_mode));
};

}  // namespace payload

}  // namespace kelto::runtime_control
