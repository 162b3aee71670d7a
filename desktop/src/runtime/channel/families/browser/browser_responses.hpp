#pragma once

// The answers of the browser-policy and browser-task operations, of the
// operations a browser host carries out, of the durable-run, scheduler,
// wake-up, gateway and relay operations, and of the Chrome launch and the
// native-messaging and import-helper registrations. Written through
// WireResponse::of: "kind" first, then the members in declared order. Where a
// record has "diagnosis", the family fills it with the sentence of
// diagnosis_for for the same "reason_code", granted decisions included.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_core/record.hpp"
#include "runtime/channel/families/browser/browser_task_records.hpp"

namespace kelto::runtime_control {

// A browser host's answer, carried unchanged as "response" of "browser".
struct BrowserResponse {
  std::string contract_version;
  bool ok{};
  std::string reason_code;
  json::Value data;

  static constexpr auto keys = json::keys(json::required("contract_version", &BrowserResponse::contract_version),
                                          json::required("ok", &BrowserResponse::ok),
                                          json::required("reason_code", &BrowserResponse::reason_code),
                                          json::required("data", &BrowserResponse::data));
};

// ---------------------------------------------------------------- browser policy and tasks

struct BrowserOwnerBindingResponse {
  static constexpr std::string_view kind = "browser_owner_binding";

  bool allowed{};
  std::optional<std::string> admission_ref;
  std::string reason_code;
  std::string diagnosis;

  static constexpr auto keys = json::keys(json::required("allowed", &BrowserOwnerBindingResponse::allowed),
                                          json::nullable("admission_ref", &BrowserOwnerBindingResponse::admission_ref),
                                          json::required("reason_code", &BrowserOwnerBindingResponse::reason_code),
                                          json::required("diagnosis", &BrowserOwnerBindingResponse::diagnosis));
};

// The answer of the browser guards.
struct PolicyResponse {
  static constexpr std::string_view kind = "policy";

  bool allowed{};
  std::string execution_id;
  std::optional<std::string> receipt;
  std::string reason_code;
  std::string diagnosis;

  static constexpr auto keys = json::keys(json::required("allowed", &PolicyResponse::allowed),
                                          json::required("execution_id", &PolicyResponse::execution_id),
                                          json::nullable("receipt", &PolicyResponse::receipt),
                                          json::required("reason_code", &PolicyResponse::reason_code),
                                          json::required("diagnosis", &PolicyResponse::diagnosis));
};

struct BrowserPreflightResponse {
  static constexpr std::string_view kind = "browser_preflight";

  std::string execution_id;
  std::optional<std::string> preflight_id;
  std::optional<std::string> approval_input_mode;
  std::optional<std::string> hostname;
  std::optional<std::string> action_category;
  bool task_session_required{};
  std::string reason_code;
  std::string diagnosis;

  static constexpr auto keys =
      json::keys(json::required("execution_id", &BrowserPreflightResponse::execution_id),
                 json::nullable("preflight_id", &BrowserPreflightResponse::preflight_id),
                 json::nullable("approval_input_mode", &BrowserPreflightResponse::approval_input_mode),
                 json::nullable("hostname", &BrowserPreflightResponse::hostname),
                 json::nullable("action_category", &BrowserPreflightResponse::action_category),
                 json::required("task_session_required", &BrowserPreflightResponse::task_session_required),
                 json::required("reason_code", &BrowserPreflightResponse::reason_code),
                 json::required("diagnosis", &BrowserPreflightResponse::diagnosis));
};

struct BrowserRunRevokedResponse {
  static constexpr std::string_view kind = "browser_run_revoked";

  bool revoked{};
  std::string reason_code;
  std::string diagnosis;

  static constexpr auto keys = json::keys(json::required("revoked", &BrowserRunRevokedResponse::revoked),
                                          json::required("reason_code", &BrowserRunRevokedResponse::reason_code),
                                          json::required("diagnosis", &BrowserRunRevokedResponse::diagnosis));
};

struct BrowserTaskConsentResponse {
  static constexpr std::string_view kind = "browser_task_consent";

  bool registered{};
  std::string reason_code;

  static constexpr auto keys = json::keys(json::required("registered", &BrowserTaskConsentResponse::registered),
                                          json::required("reason_code", &BrowserTaskConsentResponse::reason_code));
};

struct BrowserTaskPreparationResponse {
  static constexpr std::string_view kind = "browser_task_preparation";

  std::string execution_id;
  std::optional<std::string> reservation_id;
  std::optional<std::string> source_origin;
  std::optional<std::vector<std::string>> origins;
  std::string session_kind;
  std::string readiness;
  std::string dispatch_certainty;
  std::string reason_code;
  std::string diagnosis;

  static constexpr auto keys =
      json::keys(json::required("execution_id", &BrowserTaskPreparationResponse::execution_id),
                 json::nullable("reservation_id", &BrowserTaskPreparationResponse::reservation_id),
                 json::nullable("source_origin", &BrowserTaskPreparationResponse::source_origin),
                 json::nullable("origins", &BrowserTaskPreparationResponse::origins),
                 json::required("session_kind", &BrowserTaskPreparationResponse::session_kind),
                 json::required("readiness", &BrowserTaskPreparationResponse::readiness),
                 json::required("dispatch_certainty", &BrowserTaskPreparationResponse::dispatch_certainty),
                 json::required("reason_code", &BrowserTaskPreparationResponse::reason_code),
                 json::required("diagnosis", &BrowserTaskPreparationResponse::diagnosis));
};

// Both lists are written even when empty.
struct BrowserTaskAuthorityResponse {
  static constexpr std::string_view kind = "browser_task_authority";

  std::string readiness;
  std::string root_run_id;
  std::optional<std::string> epoch;
  std::optional<BrowserTaskLookup> source;
  std::vector<BrowserTaskMember> member_executions;
  std::vector<BrowserTaskDormantAncestor> dormant_ancestors;
  std::string reason_code;
  std::string diagnosis;

  static constexpr auto keys =
      json::keys(json::required("readiness", &BrowserTaskAuthorityResponse::readiness),
                 json::required("root_run_id", &BrowserTaskAuthorityResponse::root_run_id),
                 json::nullable("epoch", &BrowserTaskAuthorityResponse::epoch),
                 json::nullable("source", &BrowserTaskAuthorityResponse::source),
                 json::required("member_executions", &BrowserTaskAuthorityResponse::member_executions),
                 json::required("dormant_ancestors", &BrowserTaskAuthorityResponse::dormant_ancestors),
                 json::required("reason_code", &BrowserTaskAuthorityResponse::reason_code),
                 json::required("diagnosis", &BrowserTaskAuthorityResponse::diagnosis));
};

struct BrowserTaskSessionResponse {
  static constexpr std::string_view kind = "browser_task_session";

  std::string readiness;
  std::string session_kind;
  std::string dispatch_certainty;
  std::optional<std::string> replacement_tab_id;
  std::optional<std::uint64_t> host_generation;
  bool context_ready{};
  std::string reason_code;
  std::string diagnosis;

  static constexpr auto keys =
      json::keys(json::required("readiness", &BrowserTaskSessionResponse::readiness),
                 json::required("session_kind", &BrowserTaskSessionResponse::session_kind),
                 json::required("dispatch_certainty", &BrowserTaskSessionResponse::dispatch_certainty),
                 json::nullable("replacement_tab_id", &BrowserTaskSessionResponse::replacement_tab_id),
                 json::nullable("host_generation", &BrowserTaskSessionResponse::host_generation),
                 json::required("context_ready", &BrowserTaskSessionResponse::context_ready),
                 json::required("reason_code", &BrowserTaskSessionResponse::reason_code),
                 json::required("diagnosis", &BrowserTaskSessionResponse::diagnosis));
};

struct BrowserTaskCommandBindingResponse {
  static constexpr std::string_view kind = "browser_task_command_binding";

  json::Value binding;

  static constexpr auto keys = json::keys(json::required("binding", &BrowserTaskCommandBindingResponse::binding));
};

struct BrowserTaskCleanupResponse {
  static constexpr std::string_view kind = "browser_task_cleanup";

  std::string status;
  std::string root_run_id;
  std::string run_id;
  std::string execution_owner;
  std::uint64_t execution_claim_revision{};
  std::string reason_code;
  std::string diagnosis;

  static constexpr auto keys =
      json::keys(json::required("status", &BrowserTaskCleanupResponse::status),
                 json::required("root_run_id", &BrowserTaskCleanupResponse::root_run_id),
                 json::required("run_id", &BrowserTaskCleanupResponse::run_id),
                 json::required("execution_owner", &BrowserTaskCleanupResponse::execution_owner),
                 json::required("execution_claim_revision", &BrowserTaskCleanupResponse::execution_claim_revision),
                 json::required("reason_code", &BrowserTaskCleanupResponse::reason_code),
                 json::required("diagnosis", &BrowserTaskCleanupResponse::diagnosis));
};

struct BrowserTaskReleaseResponse {
  static constexpr std::string_view kind = "browser_task_release";

  std::string status;
  bool released{};
  std::string root_run_id;
  std::string run_id;
  std::string reason_code;
  std::string diagnosis;

  static constexpr auto keys = json::keys(json::required("status", &BrowserTaskReleaseResponse::status),
                                          json::required("released", &BrowserTaskReleaseResponse::released),
                                          json::required("root_run_id", &BrowserTaskReleaseResponse::root_run_id),
                                          json::required("run_id", &BrowserTaskReleaseResponse::run_id),
                                          json::required("reason_code", &BrowserTaskReleaseResponse::reason_code),
                                          json::required("diagnosis", &BrowserTaskReleaseResponse::diagnosis));
};

// An operation carried out by a browser host: the answering host's
// generation and its answer.
struct BrowserHostResponse {
  static constexpr std::string_view kind = "browser";

  std::uint64_t host_generation{};
  BrowserResponse response;

  static constexpr auto keys = json::keys(json::required("host_generation", &BrowserHostResponse::host_generation),
                                          json::required("response", &BrowserHostResponse::response));
};

// ---------------------------------------------------------------- durable runs, scheduler and wake-ups

struct LifecycleResponse {
  static constexpr std::string_view kind = "lifecycle";

  bool allowed{};
  std::string reason_code;
  std::string diagnosis;

  static constexpr auto keys = json::keys(json::required("allowed", &LifecycleResponse::allowed),
                                          json::required("reason_code", &LifecycleResponse::reason_code),
                                          json::required("diagnosis", &LifecycleResponse::diagnosis));
};

struct SchedulerResponse {
  static constexpr std::string_view kind = "scheduler";

  bool allowed{};
  std::string decision;
  std::optional<std::uint64_t> retry_after_s;
  std::string reason_code;
  std::string diagnosis;

  static constexpr auto keys = json::keys(json::required("allowed", &SchedulerResponse::allowed),
                                          json::required("decision", &SchedulerResponse::decision),
                                          json::nullable("retry_after_s", &SchedulerResponse::retry_after_s),
                                          json::required("reason_code", &SchedulerResponse::reason_code),
                                          json::required("diagnosis", &SchedulerResponse::diagnosis));
};

struct ScheduledContractCapabilitiesResponse {
  static constexpr std::string_view kind = "scheduled_contract_capabilities";

  std::uint32_t contract_version{};
  std::string transaction_owner;
  std::vector<std::string> schedule_kinds;
  std::vector<std::string> destinations;
  std::vector<std::string> notification_policies;
  bool continuation_resume{};
  bool folder_conditions{};

  static constexpr auto keys =
      json::keys(json::required("contract_version", &ScheduledContractCapabilitiesResponse::contract_version),
                 json::required("transaction_owner", &ScheduledContractCapabilitiesResponse::transaction_owner),
                 json::required("schedule_kinds", &ScheduledContractCapabilitiesResponse::schedule_kinds),
                 json::required("destinations", &ScheduledContractCapabilitiesResponse::destinations),
                 json::required("notification_policies", &ScheduledContractCapabilitiesResponse::notification_policies),
                 json::required("continuation_resume", &ScheduledContractCapabilitiesResponse::continuation_resume),
                 json::required("folder_conditions", &ScheduledContractCapabilitiesResponse::folder_conditions));
};

struct SchedulerTransactionResponse {
  static constexpr std::string_view kind = "scheduler_transaction";

  bool allowed{};
  std::string decision;
  std::optional<std::string> run_id;
  std::optional<std::uint64_t> state_version;
  std::string reason_code;
  std::string diagnosis;

  static constexpr auto keys = json::keys(json::required("allowed", &SchedulerTransactionResponse::allowed),
                                          json::required("decision", &SchedulerTransactionResponse::decision),
                                          json::nullable("run_id", &SchedulerTransactionResponse::run_id),
                                          json::nullable("state_version", &SchedulerTransactionResponse::state_version),
                                          json::required("reason_code", &SchedulerTransactionResponse::reason_code),
                                          json::required("diagnosis", &SchedulerTransactionResponse::diagnosis));
};

struct SchedulerLeaseTransactionResponse {
  static constexpr std::string_view kind = "scheduler_lease_transaction";

  bool allowed{};
  std::string decision;
  std::optional<std::uint64_t> lease_seconds;
  std::string reason_code;
  std::string diagnosis;

  static constexpr auto keys =
      json::keys(json::required("allowed", &SchedulerLeaseTransactionResponse::allowed),
                 json::required("decision", &SchedulerLeaseTransactionResponse::decision),
                 json::nullable("lease_seconds", &SchedulerLeaseTransactionResponse::lease_seconds),
                 json::required("reason_code", &SchedulerLeaseTransactionResponse::reason_code),
                 json::required("diagnosis", &SchedulerLeaseTransactionResponse::diagnosis));
};

struct SchedulerOutcomeTransactionResponse {
  static constexpr std::string_view kind = "scheduler_outcome_transaction";

  bool allowed{};
  std::string decision;
  std::optional<std::uint64_t> state_version;
  std::string reason_code;
  std::string diagnosis;

  static constexpr auto keys =
      json::keys(json::required("allowed", &SchedulerOutcomeTransactionResponse::allowed),
                 json::required("decision", &SchedulerOutcomeTransactionResponse::decision),
                 json::nullable("state_version", &SchedulerOutcomeTransactionResponse::state_version),
                 json::required("reason_code", &SchedulerOutcomeTransactionResponse::reason_code),
                 json::required("diagnosis", &SchedulerOutcomeTransactionResponse::diagnosis));
};

struct GatewayResponse {
  static constexpr std::string_view kind = "gateway";

  bool allowed{};
  std::string decision;
  std::optional<std::uint64_t> receipt_id;
  std::optional<std::uint64_t> cursor;
  std::uint64_t latest_cursor{};
  std::string reason_code;
  std::string diagnosis;

  static constexpr auto keys = json::keys(
      json::required("allowed", &GatewayResponse::allowed), json::required("decision", &GatewayResponse::decision),
      json::nullable("receipt_id", &GatewayResponse::receipt_id), json::nullable("cursor", &GatewayResponse::cursor),
      json::required("latest_cursor", &GatewayResponse::latest_cursor),
      json::required("reason_code", &GatewayResponse::reason_code),
      json::required("diagnosis", &GatewayResponse::diagnosis));
};

struct RelayResponse {
  static constexpr std::string_view kind = "relay";

  bool allowed{};
  std::string action;
  std::optional<std::uint64_t> receipt_id;
  std::optional<std::uint64_t> epoch;
  std::string reason_code;
  std::string diagnosis;

  static constexpr auto keys = json::keys(
      json::required("allowed", &RelayResponse::allowed), json::required("action", &RelayResponse::action),
      json::nullable("receipt_id", &RelayResponse::receipt_id), json::nullable("epoch", &RelayResponse::epoch),
      json::required("reason_code", &RelayResponse::reason_code),
      json::required("diagnosis", &RelayResponse::diagnosis));
};

// ---------------------------------------------------------------- Chrome and registrations

struct ChromeResponse {
  static constexpr std::string_view kind = "chrome";

  std::string status;
  std::string reason_code;
  std::optional<std::uint32_t> pid;
  std::optional<std::int32_t> exit_code;
  std::string executable;
  std::string url;
  std::string launch_mode;

  static constexpr auto keys = json::keys(
      json::required("status", &ChromeResponse::status), json::required("reason_code", &ChromeResponse::reason_code),
      json::nullable("pid", &ChromeResponse::pid, json::Emit::omit_when_absent),
      json::nullable("exit_code", &ChromeResponse::exit_code, json::Emit::omit_when_absent),
      json::required("executable", &ChromeResponse::executable), json::required("url", &ChromeResponse::url),
      json::required("launch_mode", &ChromeResponse::launch_mode));
};

struct ChromeNativeHostResponse {
  static constexpr std::string_view kind = "chrome_native_host";

  std::string status;
  std::string reason_code;
  bool configured{};
  std::string native_host_name;
  std::string extension_id;
  std::optional<std::string> web_store_url;
  std::vector<std::string> targets;

  static constexpr auto keys = json::keys(
      json::required("status", &ChromeNativeHostResponse::status),
      json::required("reason_code", &ChromeNativeHostResponse::reason_code),
      json::required("configured", &ChromeNativeHostResponse::configured),
      json::required("native_host_name", &ChromeNativeHostResponse::native_host_name),
      json::required("extension_id", &ChromeNativeHostResponse::extension_id),
      json::nullable("web_store_url", &ChromeNativeHostResponse::web_store_url, json::Emit::omit_when_absent),
      json::required("targets", &ChromeNativeHostResponse::targets));
};

struct BrowserImportHelperHostResponse {
  static constexpr std::string_view kind = "browser_import_helper_host";

  std::string status;
  std::string reason_code;
  bool configured{};
  std::string native_host_name;
  std::string extension_id;
  std::vector<std::string> targets;

  static constexpr auto keys =
      json::keys(json::required("status", &BrowserImportHelperHostResponse::status),
                 json::required("reason_code", &BrowserImportHelperHostResponse::reason_code),
                 json::required("configured", &BrowserImportHelperHostResponse::configured),
                 json::required("native_host_name", &BrowserImportHelperHostResponse::native_host_name),
                 json::required("extension_id", &BrowserImportHelperHostResponse::extension_id),
                 json::required("targets", &BrowserImportHelperHostResponse::targets));
};

}  // namespace kelto::runtime_control
