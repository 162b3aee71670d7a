#pragma once

// The answers of the terminal, command-policy, command-network, attestation
// and code-intelligence operations. Each record is written through
// WireResponse::of: "kind" first, then its members in declared order; in the
// capability and ticket answers an absent value is written as null, in
// "terminal" and "code" it is left out.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/record.hpp"
#include "runtime/channel/families/local_tools/network_records.hpp"
#include "runtime/channel/families/local_tools/terminal_records.hpp"

namespace kelto::runtime_control {

// The captured toolchain environment written as "snapshot".
struct ToolchainSnapshot {
  std::uint64_t generation{};
  std::vector<std::string> path_entries;
  std::map<std::string, std::string> variables;

  static constexpr auto keys = json::keys(json::required("generation", &ToolchainSnapshot::generation),
                                          json::required("path_entries", &ToolchainSnapshot::path_entries),
                                          json::required("variables", &ToolchainSnapshot::variables));
};

// One finding of the command network proxy, from its fixed vocabulary.
struct NetworkFinding {
  std::string code;
  std::string message;

  static constexpr auto keys =
      json::keys(json::required("code", &NetworkFinding::code), json::required("message", &NetworkFinding::message));
};

// The result of one shell session. Unlike the "terminal" answer, "exit_code" is
// null when absent and "sequence" is always present.
struct TerminalWireResult {
  std::string session_id;
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> shell_exit_code;
  std::optional<std::string> background_kind;
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::string> terminal_status;
  bool output_truncated{};
  std::uint64_t sequence{};
  bool session_closed{};
  bool terminal_restarted{};

  static constexpr auto keys =
      json::keys(json::required("session_id", &TerminalWireResult::session_id),
                 json::nullable("exit_code", &TerminalWireResult::exit_code),
                 json::nullable("shell_exit_code", &TerminalWireResult::shell_exit_code, json::Emit::omit_when_absent),
                 json::nullable("background_kind", &TerminalWireResult::background_kind, json::Emit::omit_when_absent),
                 json::required("stdout", &TerminalWireResult::stdout_text),
                 json::required("stderr", &TerminalWireResult::stderr_text),
                 json::nullable("terminal_status", &TerminalWireResult::terminal_status, json::Emit::omit_when_absent),
                 json::required("output_truncated", &TerminalWireResult::output_truncated),
                 json::required("sequence", &TerminalWireResult::sequence),
                 json::required("session_closed", &TerminalWireResult::session_closed),
                 json::required("terminal_restarted", &TerminalWireResult::terminal_restarted));
};

// ---------------------------------------------------------------- capability, attestation and network answers

struct TerminalToolchainResponse {
  static constexpr std::string_view kind = "terminal_toolchain";

  std::uint32_t contract_version{};
  std::string runtime_session_id;
  bool supported{};
  bool captured{};
  std::string reason_code;
  std::optional<ToolchainSnapshot> snapshot;

  static constexpr auto keys =
      json::keys(json::required("contract_version", &TerminalToolchainResponse::contract_version),
                 json::required("runtime_session_id", &TerminalToolchainResponse::runtime_session_id),
                 json::required("supported", &TerminalToolchainResponse::supported),
                 json::required("captured", &TerminalToolchainResponse::captured),
                 json::required("reason_code", &TerminalToolchainResponse::reason_code),
                 json::nullable("snapshot", &TerminalToolchainResponse::snapshot));
};

struct TerminalControlsCapabilitiesResponse {
  static constexpr std::string_view kind = "terminal_controls_capabilities";

  std::uint32_t contract_version{};
  std::string runtime_session_id;
  std::optional<std::string> native_owner_revision;
  bool read_only{};
  bool network_off{};
  bool read_locations{};
  std::string reason_code;

  static constexpr auto keys =
      json::keys(json::required("contract_version", &TerminalControlsCapabilitiesResponse::contract_version),
                 json::required("runtime_session_id", &TerminalControlsCapabilitiesResponse::runtime_session_id),
                 json::nullable("native_owner_revision", &TerminalControlsCapabilitiesResponse::native_owner_revision),
                 json::required("read_only", &TerminalControlsCapabilitiesResponse::read_only),
                 json::required("network_off", &TerminalControlsCapabilitiesResponse::network_off),
                 json::required("read_locations", &TerminalControlsCapabilitiesResponse::read_locations),
                 json::required("reason_code", &TerminalControlsCapabilitiesResponse::reason_code));
};

struct TerminalFileAccessCapabilitiesResponse {
  static constexpr std::string_view kind = "terminal_file_access_capabilities";

  std::uint32_t contract_version{};
  std::string runtime_session_id;
  std::optional<std::string> native_owner_revision;
  bool available{};
  std::string reason_code;

  static constexpr auto keys = json::keys(
      json::required("contract_version", &TerminalFileAccessCapabilitiesResponse::contract_version),
      json::required("runtime_session_id", &TerminalFileAccessCapabilitiesResponse::runtime_session_id),
      json::nullable("native_owner_revision", &TerminalFileAccessCapabilitiesResponse::native_owner_revision),
      json::required("available", &TerminalFileAccessCapabilitiesResponse::available),
      json::required("reason_code", &TerminalFileAccessCapabilitiesResponse::reason_code));
};

struct TerminalAttestationOwnerResponse {
  static constexpr std::string_view kind = "terminal_attestation_owner";

  std::uint32_t contract_version{};
  std::string runtime_session_id;
  std::optional<std::string> native_owner_revision;
  std::string reason_code;

  static constexpr auto keys =
      json::keys(json::required("contract_version", &TerminalAttestationOwnerResponse::contract_version),
                 json::required("runtime_session_id", &TerminalAttestationOwnerResponse::runtime_session_id),
                 json::nullable("native_owner_revision", &TerminalAttestationOwnerResponse::native_owner_revision),
                 json::required("reason_code", &TerminalAttestationOwnerResponse::reason_code));
};

struct TerminalAttestationPreparedResponse {
  static constexpr std::string_view kind = "terminal_attestation_prepared";

  std::string runtime_session_id;
  std::optional<CommandAttestationTicket> ticket;
  std::string reason_code;

  static constexpr auto keys =
      json::keys(json::required("runtime_session_id", &TerminalAttestationPreparedResponse::runtime_session_id),
                 json::nullable("ticket", &TerminalAttestationPreparedResponse::ticket),
                 json::required("reason_code", &TerminalAttestationPreparedResponse::reason_code));
};

struct TerminalAttestationObservedResponse {
  static constexpr std::string_view kind = "terminal_attestation_observed";

  std::string runtime_session_id;
  bool available{};
  std::string reason_code;

  static constexpr auto keys =
      json::keys(json::required("runtime_session_id", &TerminalAttestationObservedResponse::runtime_session_id),
                 json::required("available", &TerminalAttestationObservedResponse::available),
                 json::required("reason_code", &TerminalAttestationObservedResponse::reason_code));
};

struct TerminalAttestationRetiredResponse {
  static constexpr std::string_view kind = "terminal_attestation_retired";

  std::string runtime_session_id;
  bool retired{};
  std::string reason_code;

  static constexpr auto keys =
      json::keys(json::required("runtime_session_id", &TerminalAttestationRetiredResponse::runtime_session_id),
                 json::required("retired", &TerminalAttestationRetiredResponse::retired),
                 json::required("reason_code", &TerminalAttestationRetiredResponse::reason_code));
};

struct TerminalManagedNetworkCapabilitiesResponse {
  static constexpr std::string_view kind = "terminal_managed_network_capabilities";

  std::uint32_t contract_version{};
  std::string runtime_session_id;
  std::optional<std::string> native_owner_revision;
  bool managed_available{};
  std::string reason_code;

  static constexpr auto keys = json::keys(
      json::required("contract_version", &TerminalManagedNetworkCapabilitiesResponse::contract_version),
      json::required("runtime_session_id", &TerminalManagedNetworkCapabilitiesResponse::runtime_session_id),
      json::nullable("native_owner_revision", &TerminalManagedNetworkCapabilitiesResponse::native_owner_revision),
      json::required("managed_available", &TerminalManagedNetworkCapabilitiesResponse::managed_available),
      json::required("reason_code", &TerminalManagedNetworkCapabilitiesResponse::reason_code));
};

struct NetworkProxyResponse {
  static constexpr std::string_view kind = "network_proxy";

  std::uint32_t contract_version{};
  std::string runtime_session_id;
  bool resolved{};
  std::optional<std::string> proxy_url;
  std::string reason_code;

  static constexpr auto keys =
      json::keys(json::required("contract_version", &NetworkProxyResponse::contract_version),
                 json::required("runtime_session_id", &NetworkProxyResponse::runtime_session_id),
                 json::required("resolved", &NetworkProxyResponse::resolved),
                 json::nullable("proxy_url", &NetworkProxyResponse::proxy_url),
                 json::required("reason_code", &NetworkProxyResponse::reason_code));
};

// "native_owner_revision" is always text here.
struct TerminalNetworkPendingResponse {
  static constexpr std::string_view kind = "terminal_network_pending";

  std::uint32_t contract_version{};
  std::string runtime_session_id;
  std::string native_owner_revision;
  std::optional<CommandNetworkSource> source;

  static constexpr auto keys =
      json::keys(json::required("contract_version", &TerminalNetworkPendingResponse::contract_version),
                 json::required("runtime_session_id", &TerminalNetworkPendingResponse::runtime_session_id),
                 json::required("native_owner_revision", &TerminalNetworkPendingResponse::native_owner_revision),
                 json::nullable("source", &TerminalNetworkPendingResponse::source));
};

struct TerminalNetworkObservationResponse {
  static constexpr std::string_view kind = "terminal_network_observation";

  std::string pending_id;
  bool available{};
  std::string reason_code;

  static constexpr auto keys =
      json::keys(json::required("pending_id", &TerminalNetworkObservationResponse::pending_id),
                 json::required("available", &TerminalNetworkObservationResponse::available),
                 json::required("reason_code", &TerminalNetworkObservationResponse::reason_code));
};

struct TerminalNetworkResolutionResponse {
  static constexpr std::string_view kind = "terminal_network_resolution";

  std::string pending_id;
  bool accepted{};
  std::string reason_code;

  static constexpr auto keys =
      json::keys(json::required("pending_id", &TerminalNetworkResolutionResponse::pending_id),
                 json::required("accepted", &TerminalNetworkResolutionResponse::accepted),
                 json::required("reason_code", &TerminalNetworkResolutionResponse::reason_code));
};

struct TerminalNetworkRetirementResponse {
  static constexpr std::string_view kind = "terminal_network_retirement";

  std::string pending_id;
  bool retired{};
  std::string reason_code;

  static constexpr auto keys =
      json::keys(json::required("pending_id", &TerminalNetworkRetirementResponse::pending_id),
                 json::required("retired", &TerminalNetworkRetirementResponse::retired),
                 json::required("reason_code", &TerminalNetworkRetirementResponse::reason_code));
};

struct TerminalDestinationPrepareResponse {
  static constexpr std::string_view kind = "terminal_destination_prepare";

  std::string runtime_session_id;
  std::optional<PolicyFreezeTicket> ticket;
  std::string reason_code;

  static constexpr auto keys =
      json::keys(json::required("runtime_session_id", &TerminalDestinationPrepareResponse::runtime_session_id),
                 json::nullable("ticket", &TerminalDestinationPrepareResponse::ticket),
                 json::required("reason_code", &TerminalDestinationPrepareResponse::reason_code));
};

struct TerminalDestinationFinishResponse {
  static constexpr std::string_view kind = "terminal_destination_finish";

  std::string runtime_session_id;
  bool finished{};
  std::string reason_code;

  static constexpr auto keys =
      json::keys(json::required("runtime_session_id", &TerminalDestinationFinishResponse::runtime_session_id),
                 json::required("finished", &TerminalDestinationFinishResponse::finished),
                 json::required("reason_code", &TerminalDestinationFinishResponse::reason_code));
};

struct TerminalDestinationCompatibleResponse {
  static constexpr std::string_view kind = "terminal_destination_compatible";

  std::string runtime_session_id;
  bool compatible{};
  std::string reason_code;

  static constexpr auto keys =
      json::keys(json::required("runtime_session_id", &TerminalDestinationCompatibleResponse::runtime_session_id),
                 json::required("compatible", &TerminalDestinationCompatibleResponse::compatible),
                 json::required("reason_code", &TerminalDestinationCompatibleResponse::reason_code));
};

struct TerminalTemporaryReachPrepareResponse {
  static constexpr std::string_view kind = "terminal_temporary_reach_prepare";

  std::string runtime_session_id;
  std::optional<std::string> grant_id;
  std::optional<std::string> request_digest;
  std::string reason_code;

  static constexpr auto keys =
      json::keys(json::required("runtime_session_id", &TerminalTemporaryReachPrepareResponse::runtime_session_id),
                 json::nullable("grant_id", &TerminalTemporaryReachPrepareResponse::grant_id),
                 json::nullable("request_digest", &TerminalTemporaryReachPrepareResponse::request_digest),
                 json::required("reason_code", &TerminalTemporaryReachPrepareResponse::reason_code));
};

struct TerminalTemporaryReachRevokeResponse {
  static constexpr std::string_view kind = "terminal_temporary_reach_revoke";

  std::string runtime_session_id;
  bool revoked{};
  std::string reason_code;

  static constexpr auto keys =
      json::keys(json::required("runtime_session_id", &TerminalTemporaryReachRevokeResponse::runtime_session_id),
                 json::required("revoked", &TerminalTemporaryReachRevokeResponse::revoked),
                 json::required("reason_code", &TerminalTemporaryReachRevokeResponse::reason_code));
};

struct TerminalPolicyFreezeResponse {
  static constexpr std::string_view kind = "terminal_policy_freeze";

  std::string runtime_session_id;
  std::optional<PolicyFreezeTicket> ticket;
  std::string reason_code;

  static constexpr auto keys =
      json::keys(json::required("runtime_session_id", &TerminalPolicyFreezeResponse::runtime_session_id),
                 json::nullable("ticket", &TerminalPolicyFreezeResponse::ticket),
                 json::required("reason_code", &TerminalPolicyFreezeResponse::reason_code));
};

struct TerminalPolicyFinishResponse {
  static constexpr std::string_view kind = "terminal_policy_finish";

  std::string runtime_session_id;
  bool finished{};
  std::string reason_code;

  static constexpr auto keys =
      json::keys(json::required("runtime_session_id", &TerminalPolicyFinishResponse::runtime_session_id),
                 json::required("finished", &TerminalPolicyFinishResponse::finished),
                 json::required("reason_code", &TerminalPolicyFinishResponse::reason_code));
};

struct SharedPolicyFreezeResponse {
  static constexpr std::string_view kind = "shared_policy_freeze";

  std::string runtime_session_id;
  std::optional<PolicyFreezeTicket> ticket;
  std::string reason_code;

  static constexpr auto keys =
      json::keys(json::required("runtime_session_id", &SharedPolicyFreezeResponse::runtime_session_id),
                 json::nullable("ticket", &SharedPolicyFreezeResponse::ticket),
                 json::required("reason_code", &SharedPolicyFreezeResponse::reason_code));
};

// Answers both "shared_policy_sync" and "shared_policy_finish".
struct SharedPolicyFinishResponse {
  static constexpr std::string_view kind = "shared_policy_finish";

  std::string runtime_session_id;
  bool finished{};
  std::string reason_code;

  static constexpr auto keys =
      json::keys(json::required("runtime_session_id", &SharedPolicyFinishResponse::runtime_session_id),
                 json::required("finished", &SharedPolicyFinishResponse::finished),
                 json::required("reason_code", &SharedPolicyFinishResponse::reason_code));
};

struct TerminalWaitInterruptedResponse {
  static constexpr std::string_view kind = "terminal_wait_interrupted";

  std::string terminal_session_id;
  std::string command_id;
  bool interrupted{};

  static constexpr auto keys =
      json::keys(json::required("terminal_session_id", &TerminalWaitInterruptedResponse::terminal_session_id),
                 json::required("command_id", &TerminalWaitInterruptedResponse::command_id),
                 json::required("interrupted", &TerminalWaitInterruptedResponse::interrupted));
};

// ---------------------------------------------------------------- results

// The answer of the terminal start, write, status, cancel, close and resize
// operations and of the attested start. Optional members are left out when
// absent and the two lists when empty.
struct TerminalResponse {
  static constexpr std::string_view kind = "terminal";

  std::string status;
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
  std::optional<std::string> reason;
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> shell_exit_code;
  std::optional<std::string> background_kind;
  std::optional<bool> command_retained;
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::string> terminal_status;
  bool output_truncated{};
  std::optional<std::uint64_t> sequence;
  bool session_closed{};
  bool terminal_restarted{};
  std::optional<std::string> error_code;
  std::vector<NetworkFinding> network_findings;
  std::vector<TerminalWireResult> sessions;

  // A failed terminal operation: empty output, false flags and the terminal
  // error's code; only the error that keeps its command for a later status
  // query says so in "command_retained".
  static TerminalResponse failed(std::string error_code, bool command_retained);
  // "terminal_cancel_run" and "terminal_cancel_all": one result per session,
  // each flag of the answer set when any session has it.
  static TerminalResponse of_sessions(std::vector<TerminalWireResult> sessions);

  static constexpr auto keys =
      json::keys(json::required("status", &TerminalResponse::status),
                 json::nullable("session_id", &TerminalResponse::session_id, json::Emit::omit_when_absent),
                 json::nullable("run_id", &TerminalResponse::run_id, json::Emit::omit_when_absent),
                 json::nullable("reason", &TerminalResponse::reason, json::Emit::omit_when_absent),
                 json::nullable("exit_code", &TerminalResponse::exit_code, json::Emit::omit_when_absent),
                 json::nullable("shell_exit_code", &TerminalResponse::shell_exit_code, json::Emit::omit_when_absent),
                 json::nullable("background_kind", &TerminalResponse::background_kind, json::Emit::omit_when_absent),
                 json::nullable("command_retained", &TerminalResponse::command_retained, json::Emit::omit_when_absent),
                 json::required("stdout", &TerminalResponse::stdout_text),
                 json::required("stderr", &TerminalResponse::stderr_text),
                 json::nullable("terminal_status", &TerminalResponse::terminal_status, json::Emit::omit_when_absent),
                 json::required("output_truncated", &TerminalResponse::output_truncated),
                 json::nullable("sequence", &TerminalResponse::sequence, json::Emit::omit_when_absent),
                 json::required("session_closed", &TerminalResponse::session_closed),
                 json::required("terminal_restarted", &TerminalResponse::terminal_restarted),
                 json::nullable("error_code", &TerminalResponse::error_code, json::Emit::omit_when_absent),
                 json::defaulted("network_findings", &TerminalResponse::network_findings, json::Emit::omit_when_empty),
                 json::defaulted("sessions", &TerminalResponse::sessions, json::Emit::omit_when_empty));
};

// The answer of the code-intelligence operations.
struct CodeResponse {
  static constexpr std::string_view kind = "code";

  std::string status;
  std::string session_id;
  std::string data_base64;
  std::string stderr_base64;
  bool running{};
  std::optional<std::int32_t> exit_code;
  bool output_truncated{};
  std::optional<std::string> error_code;

  static constexpr auto keys = json::keys(
      json::required("status", &CodeResponse::status), json::required("session_id", &CodeResponse::session_id),
      json::required("data_base64", &CodeResponse::data_base64),
      json::required("stderr_base64", &CodeResponse::stderr_base64), json::required("running", &CodeResponse::running),
      json::nullable("exit_code", &CodeResponse::exit_code, json::Emit::omit_when_absent),
      json::required("output_truncated", &CodeResponse::output_truncated),
      json::nullable("error_code", &CodeResponse::error_code, json::Emit::omit_when_absent));
};

}  // namespace kelto::runtime_control
