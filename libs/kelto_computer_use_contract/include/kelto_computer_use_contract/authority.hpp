#pragma once

// The broker's control-plane request: one JSON value whose "authority_operation"
// names one of 25 operations and whose other entries are that operation's
// record. The broker offers a text to this reader only after the action
// envelope reader refused it; a text neither reads is answered alike, so the
// reading failures here are for tests and never leave the process.
//
// Two forms read:
//   {"authority_operation": "status", "contract_version": ..., ...}
//     the name may stand anywhere; every other entry belongs to the record
//   ["status", "<contract_version>", "<request_id>", "<session_id>", "<capability>"]
//     the name first, then exactly one value per key in key order (optional
//     keys as null)
// Every key is required except three of history_query; nothing is trimmed or
// folded while reading: `validate` refuses what is not already acceptable.
// Authority records are only read: they have no written form.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kelto_computer_use_contract/status.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"

namespace kelto::computer_use {

// In the order of the operation names; the value is the operation's index.
enum class AuthorityOperation : std::uint8_t {
  status,
  recover_input_monitor,
  request_os_access,
  set_enabled,
  bind_run_identity,
  history_status,
  history_query,
  history_pause,
  history_resume,
  history_qualification_saturate,
  history_delete,
  history_delete_chat_preflight,
  history_delete_chat,
  history_delete_profile,
  recording_start,
  recording_status,
  recording_stop,
  recording_handoff_ack,
  revoke_authorization,
  cancel_run,
  end_run,
  invalidate_after_backend_restart,
  live_preview,
  session_state,
  open_handoff_app,
};

}  // namespace kelto::computer_use

namespace kelto::json {
template <>
inline constexpr auto enum_names<computer_use::AuthorityOperation> = std::array<std::string_view, 25>{
    "status",
    "recover_input_monitor",
    "request_os_access",
    "set_enabled",
    "bind_run_identity",
    "history_status",
    "history_query",
    "history_pause",
    "history_resume",
    "history_qualification_saturate",
    "history_delete",
    "history_delete_chat_preflight",
    "history_delete_chat",
    "history_delete_profile",
    "recording_start",
    "recording_status",
    "recording_stop",
    "recording_handoff_ack",
    "revoke_authorization",
    "cancel_run",
    "end_run",
    "invalidate_after_backend_restart",
    "live_preview",
    "session_state",
    "open_handoff_app",
};
}  // namespace kelto::json

namespace kelto::computer_use {

inline constexpr std::size_t kAuthorityOperationCount = 25;

// ------------------------------------------------------------ record shapes
// One shape per key list; operations that share a list share a shape but are
// still distinct types (below), so the operation is never lost.

// The four keys every authority record begins with. The capability is the
// broker session's secret: it is held wiped-on-release.
struct AuthorityKeys {
  std::string contract_version;
  std::string request_id;
  std::string session_id;
  SecretString capability;

  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(json::required("contract_version", &AuthorityKeys::contract_version),
                                          json::required("request_id", &AuthorityKeys::request_id),
                                          json::required("session_id", &AuthorityKeys::session_id),
                                          json::required("capability", &AuthorityKeys::capability));
};

struct RequestOsAccessKeys : AuthorityKeys {
  ComputerOsPermission permission{};
  static constexpr auto keys =
      json::extend(AuthorityKeys::keys, json::required("permission", &RequestOsAccessKeys::permission));
};

struct SetEnabledKeys : AuthorityKeys {
  std::string profile_id;
  bool enabled = false;
  static constexpr auto keys = json::extend(AuthorityKeys::keys,
                                            json::required("profile_id", &SetEnabledKeys::profile_id),
                                            json::required("enabled", &SetEnabledKeys::enabled));
};

struct RevokeAuthorizationKeys : AuthorityKeys {
  std::string profile_id;
  std::string canonical_identity;
  static constexpr auto keys =
      json::extend(AuthorityKeys::keys, json::required("profile_id", &RevokeAuthorizationKeys::profile_id),
                   json::required("canonical_identity", &RevokeAuthorizationKeys::canonical_identity));
};

// A run: profile, chat and run, the broker's key of it.
struct RunKeys : AuthorityKeys {
  std::string profile_id;
  std::string chat_id;
  std::string run_id;
  static constexpr auto keys =
      json::extend(AuthorityKeys::keys, json::required("profile_id", &RunKeys::profile_id),
                   json::required("chat_id", &RunKeys::chat_id), json::required("run_id", &RunKeys::run_id));
};

struct OpenHandoffAppKeys : RunKeys {
  std::string approval_request_id;
  static constexpr auto keys =
      json::extend(RunKeys::keys, json::required("approval_request_id", &OpenHandoffAppKeys::approval_request_id));
};

// The history of a profile: profile, account, tenant and workspace.
struct HistoryProfileKeys : AuthorityKeys {
  std::string profile_id;
  std::string account_id;
  std::string tenant_id;
  std::string workspace_id;
  static constexpr auto keys =
      json::extend(AuthorityKeys::keys, json::required("profile_id", &HistoryProfileKeys::profile_id),
                   json::required("account_id", &HistoryProfileKeys::account_id),
                   json::required("tenant_id", &HistoryProfileKeys::tenant_id),
                   json::required("workspace_id", &HistoryProfileKeys::workspace_id));
};

struct HistoryChatKeys : HistoryProfileKeys {
  std::string chat_id;
  static constexpr auto keys =
      json::extend(HistoryProfileKeys::keys, json::required("chat_id", &HistoryChatKeys::chat_id));
};

// All six owner keys: the history identity of a run.
struct HistoryRunKeys : HistoryChatKeys {
  std::string run_id;
  static constexpr auto keys = json::extend(HistoryChatKeys::keys, json::required("run_id", &HistoryRunKeys::run_id));
};

struct HistoryQueryKeys : HistoryRunKeys {
  std::uint16_t limit = 0;
  std::optional<std::uint64_t> before_sequence;
  std::optional<std::string> search;
  std::optional<std::string> result_filter;
  static constexpr auto keys =
      json::extend(HistoryRunKeys::keys, json::required("limit", &HistoryQueryKeys::limit),
                   json::nullable("before_sequence", &HistoryQueryKeys::before_sequence),
                   json::nullable("search", &HistoryQueryKeys::search),
                   json::nullable("result_filter", &HistoryQueryKeys::result_filter));
};

struct HistoryQualificationKeys : HistoryRunKeys {
  std::string qualification_nonce;
  static constexpr auto keys = json::extend(
      HistoryRunKeys::keys, json::required("qualification_nonce", &HistoryQualificationKeys::qualification_nonce));
};

struct RecordingStartKeys : HistoryRunKeys {
  ComputerRecordingTargetScope target_scope{};
  bool video_enabled = false;
  static constexpr auto keys =
      json::extend(HistoryRunKeys::keys, json::required("target_scope", &RecordingStartKeys::target_scope),
                   json::required("video_enabled", &RecordingStartKeys::video_enabled));
};

// recording_status and recording_stop.
struct RecordingPollKeys : HistoryRunKeys {
  std::uint32_t after_turn = 0;
  std::uint16_t limit = 0;
  static constexpr auto keys =
      json::extend(HistoryRunKeys::keys, json::required("after_turn", &RecordingPollKeys::after_turn),
                   json::required("limit", &RecordingPollKeys::limit));
};

struct RecordingHandoffAckKeys : HistoryRunKeys {
  std::string recording_artifact_id;
  static constexpr auto keys = json::extend(
      HistoryRunKeys::keys, json::required("recording_artifact_id", &RecordingHandoffAckKeys::recording_artifact_id));
};

// One operation's record: its shape, tagged with the operation.
template <AuthorityOperation Op, class Shape>
struct AuthorityRecord : Shape {
  static constexpr AuthorityOperation operation = Op;
  static constexpr std::string_view tag = json::enum_names<AuthorityOperation>[static_cast<std::size_t>(Op)];
};

class ComputerAuthorityEnvelope {
 public:
  using Status = AuthorityRecord<AuthorityOperation::status, AuthorityKeys>;
  using RecoverInputMonitor = AuthorityRecord<AuthorityOperation::recover_input_monitor, AuthorityKeys>;
  using RequestOsAccess = AuthorityRecord<AuthorityOperation::request_os_access, RequestOsAccessKeys>;
  using SetEnabled = AuthorityRecord<AuthorityOperation::set_enabled, SetEnabledKeys>;
  using BindRunIdentity = AuthorityRecord<AuthorityOperation::bind_run_identity, HistoryRunKeys>;
  using HistoryStatus = AuthorityRecord<AuthorityOperation::history_status, HistoryRunKeys>;
  using HistoryQuery = AuthorityRecord<AuthorityOperation::history_query, HistoryQueryKeys>;
  using HistoryPause = AuthorityRecord<AuthorityOperation::history_pause, HistoryRunKeys>;
  using HistoryResume = AuthorityRecord<AuthorityOperation::history_resume, HistoryRunKeys>;
  using HistoryQualificationSaturate =
      AuthorityRecord<AuthorityOperation::history_qualification_saturate, HistoryQualificationKeys>;
  // Deletes the workspace's history: the first four owner keys name it.
  // chat_id and run_id are still required and validated, but no history
  // namespace is keyed by them, so this is never a run-only deletion.
  using HistoryDelete = AuthorityRecord<AuthorityOperation::history_delete, HistoryRunKeys>;
  using HistoryDeleteChatPreflight = AuthorityRecord<AuthorityOperation::history_delete_chat_preflight, HistoryChatKeys>;
  using HistoryDeleteChat = AuthorityRecord<AuthorityOperation::history_delete_chat, HistoryChatKeys>;
  using HistoryDeleteProfile = AuthorityRecord<AuthorityOperation::history_delete_profile, HistoryProfileKeys>;
  using RecordingStart = AuthorityRecord<AuthorityOperation::recording_start, RecordingStartKeys>;
  using RecordingStatus = AuthorityRecord<AuthorityOperation::recording_status, RecordingPollKeys>;
  using RecordingStop = AuthorityRecord<AuthorityOperation::recording_stop, RecordingPollKeys>;
  using RecordingHandoffAck = AuthorityRecord<AuthorityOperation::recording_handoff_ack, RecordingHandoffAckKeys>;
  using RevokeAuthorization = AuthorityRecord<AuthorityOperation::revoke_authorization, RevokeAuthorizationKeys>;
  using CancelRun = AuthorityRecord<AuthorityOperation::cancel_run, RunKeys>;
  using EndRun = AuthorityRecord<AuthorityOperation::end_run, RunKeys>;
  using InvalidateAfterBackendRestart =
      AuthorityRecord<AuthorityOperation::invalidate_after_backend_restart, RunKeys>;
  using LivePreview = AuthorityRecord<AuthorityOperation::live_preview, RunKeys>;
  using SessionState = AuthorityRecord<AuthorityOperation::session_state, RunKeys>;
  using OpenHandoffApp = AuthorityRecord<AuthorityOperation::open_handoff_app, OpenHandoffAppKeys>;

  // In operation order: the variant's index is the operation's.
  using Record = std::variant<Status, RecoverInputMonitor, RequestOsAccess, SetEnabled, BindRunIdentity, HistoryStatus,
                              HistoryQuery, HistoryPause, HistoryResume, HistoryQualificationSaturate, HistoryDelete,
                              HistoryDeleteChatPreflight, HistoryDeleteChat, HistoryDeleteProfile, RecordingStart,
                              RecordingStatus, RecordingStop, RecordingHandoffAck, RevokeAuthorization, CancelRun,
                              EndRun, InvalidateAfterBackendRestart, LivePreview, SessionState, OpenHandoffApp>;
  static_assert(std::variant_size_v<Record> == kAuthorityOperationCount);

  explicit ComputerAuthorityEnvelope(Record record) : record_(std::move(record)) {}

  // Parses the whole text (only white space may follow the value, nesting
  // at most 127 deep) and reads the envelope. The parsed bytes are wiped
  // either way; a refusal keeps nothing of the record. Failures are the
  // shared reader's codes ("json_unknown_key", "json_unknown_variant", ...),
  // never the key or value that failed.
  [[nodiscard]] static Result<ComputerAuthorityEnvelope> deserialize(std::string_view text);
  // The same from a value already parsed; the value is consumed and wiped.
  [[nodiscard]] static Result<ComputerAuthorityEnvelope> read(json::Value& value);

  // Whether the envelope may be acted on. Changes nothing; stops at the
  // first failure, checked in this order:
  //   "computer_contract_version_mismatch"  contract_version
  //   "computer_request_invalid"            request_id, then session_id
  //   "computer_receipt_invalid"            capability
  //   "computer_scope_invalid"              the operation's identity keys
  //   "computer_request_invalid"            the operation's own bounds
  // The session and capability are compared with the broker's by the
  // broker, not here.
  [[nodiscard]] kelto::Status validate() const;

  [[nodiscard]] AuthorityOperation operation() const noexcept {
    return static_cast<AuthorityOperation>(record_.index());
  }
  [[nodiscard]] std::string_view operation_name() const noexcept { return json::enum_name(operation()); }
  [[nodiscard]] const Record& record() const noexcept { return record_; }

  // The four keys every operation carries.
  [[nodiscard]] const AuthorityKeys& keys() const noexcept;
  [[nodiscard]] const std::string& contract_version() const noexcept { return keys().contract_version; }
  [[nodiscard]] const std::string& request_id() const noexcept { return keys().request_id; }
  [[nodiscard]] const std::string& session_id() const noexcept { return keys().session_id; }
  [[nodiscard]] const SecretString& capability() const noexcept { return keys().capability; }

 private:
  Record record_;
};

}  // namespace kelto::computer_use

namespace kelto::json {
template <>
inline constexpr std::string_view tag_key<computer_use::ComputerAuthorityEnvelope::Record> = "authority_operation";
}  // namespace kelto::json

namespace kelto::computer_use {

// A recording artifact identifier: "computer_recording_" and 32 lower-case
// hexadecimal digits. The recording runtime also tests request identifiers
// with it.
[[nodiscard]] bool is_recording_artifact_id(std::string_view text) noexcept;

}  // namespace kelto::computer_use
