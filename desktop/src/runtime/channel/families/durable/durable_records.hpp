#pragma once

// Inline payloads of the durable-run and wake-up operations, of the gateway
// and relay operations and of the browser gate's "browser_guard". Keys an
// operation does not know are ignored with their values; the durable and
// gateway control code and the browser policy gate give the values meaning.
// An operation served by a store (the wake-up, durable run and publication
// stores, the relay bindings) is read straight into that store's request.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelto_core/record.hpp"
#include "kelto_gateway_compat/relay_binding.hpp"
#include "runtime/channel/protocol/payload_type.hpp"
#include "runtime/lifetime/durable_publication_store.hpp"
#include "runtime/lifetime/durable_run_store.hpp"
#include "runtime/lifetime/wake_up_store/wake_up_store.hpp"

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

using DurablePublicationClaim = durable_publication_store::PublicationRequest;
using DurablePublicationRelease = durable_publication_store::PublicationRelease;

struct DurableCancellationClaim {
  std::string run_id;
  std::uint64_t expected_state_version{};

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("run_id", &DurableCancellationClaim::run_id),
                 json::required("expected_state_version", &DurableCancellationClaim::expected_state_version));
};

struct DurableCancellationRelease : DurableCancellationClaim {
  bool committed{};

  static constexpr auto keys = json::extend(DurableCancellationClaim::keys,
                                            json::required("committed", &DurableCancellationRelease::committed));
};

using PersistRunCancellation = durable_run_store::cancellation::CancellationRequest;

struct DurableSchedulerClaim {
  std::string run_id;
  std::string worker_id;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("run_id", &DurableSchedulerClaim::run_id),
                                          json::required("worker_id", &DurableSchedulerClaim::worker_id));
};

struct DurableSchedulerRelease : DurableSchedulerClaim {
  bool committed{};

  static constexpr auto keys = json::extend(DurableSchedulerClaim::keys,
                                            json::required("committed", &DurableSchedulerRelease::committed));
};

// The lease token is the worker's proof of its lease and is held like a
// secret from the wire to the store.
using PersistWakeUpRunClaim = wake_up_store::run_lease::LeaseRequest;
using RenewWakeUpRunLease = wake_up_store::run_lease::LeaseRequest;
using PersistWakeUpRunOutcome = wake_up_store::run_outcome::OutcomeRequest;
using RecoverWakeUpRun = wake_up_store::stale_recovery::RecoveryRequest;
using PersistWakeUpScheduleTick = wake_up_store::schedule_tick::TickRequest;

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

using RelayBind = gateway_compat::RelayMetadata;
using RelayRevoke = gateway_compat::RelayMetadata;
using RelayCheck = gateway_compat::RelayMetadata;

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
