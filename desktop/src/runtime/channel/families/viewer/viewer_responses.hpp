#pragma once

// The answers of the viewer operations. Written through WireResponse::of:
// "kind" first, then the members in declared order. The library source and
// draft, source reference and source revocation answers leave out their
// optional members when absent; every other optional member is written as
// null. The JSON values "binding", "result" and "file" are the viewer
// family's and are written as held.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_core/record.hpp"
#include "runtime/channel/families/viewer/viewer_records.hpp"

namespace kelto::runtime_control {

// A refusal from the viewer's file layer: the viewer's own code, the file
// error's code and the file error's user sentence.
struct ViewerFileRejectedResponse {
  static constexpr std::string_view kind = "viewer_file_rejected";

  std::string reason_code;
  std::string viewer_file_reason_code;
  std::string diagnosis;

  static constexpr auto keys =
      json::keys(json::required("reason_code", &ViewerFileRejectedResponse::reason_code),
                 json::required("viewer_file_reason_code", &ViewerFileRejectedResponse::viewer_file_reason_code),
                 json::required("diagnosis", &ViewerFileRejectedResponse::diagnosis));
};

struct ViewerAttestationResponse {
  static constexpr std::string_view kind = "viewer_attestation";

  std::string profile_id;
  std::string chat_id;
  std::string tab_id;
  std::string purpose;
  std::string display_name;
  std::string display_path;
  std::string file_kind;
  std::string mime_type;
  std::uint64_t size_bytes{};
  std::string source_revision;
  std::string durable_capability_kind;
  std::string durable_capability_base64;
  std::string runtime_epoch;

  static constexpr auto keys =
      json::keys(json::required("profile_id", &ViewerAttestationResponse::profile_id),
                 json::required("chat_id", &ViewerAttestationResponse::chat_id),
                 json::required("tab_id", &ViewerAttestationResponse::tab_id),
                 json::required("purpose", &ViewerAttestationResponse::purpose),
                 json::required("display_name", &ViewerAttestationResponse::display_name),
                 json::required("display_path", &ViewerAttestationResponse::display_path),
                 json::required("file_kind", &ViewerAttestationResponse::file_kind),
                 json::required("mime_type", &ViewerAttestationResponse::mime_type),
                 json::required("size_bytes", &ViewerAttestationResponse::size_bytes),
                 json::required("source_revision", &ViewerAttestationResponse::source_revision),
                 json::required("durable_capability_kind", &ViewerAttestationResponse::durable_capability_kind),
                 json::required("durable_capability_base64", &ViewerAttestationResponse::durable_capability_base64),
                 json::required("runtime_epoch", &ViewerAttestationResponse::runtime_epoch));
};

struct ViewerImportPickerResponse {
  static constexpr std::string_view kind = "viewer_import_picker";

  std::string profile_id;
  std::string source_id;
  std::string operation_id;
  std::string canonical_path;

  static constexpr auto keys =
      json::keys(json::required("profile_id", &ViewerImportPickerResponse::profile_id),
                 json::required("source_id", &ViewerImportPickerResponse::source_id),
                 json::required("operation_id", &ViewerImportPickerResponse::operation_id),
                 json::required("canonical_path", &ViewerImportPickerResponse::canonical_path));
};

struct ViewerSafariProfilesResponse {
  static constexpr std::string_view kind = "viewer_safari_profiles";

  std::string profile_id;
  std::string source_id;
  std::string operation_id;
  std::vector<std::uint64_t> selected_indices;
  bool cancelled{};

  static constexpr auto keys =
      json::keys(json::required("profile_id", &ViewerSafariProfilesResponse::profile_id),
                 json::required("source_id", &ViewerSafariProfilesResponse::source_id),
                 json::required("operation_id", &ViewerSafariProfilesResponse::operation_id),
                 json::required("selected_indices", &ViewerSafariProfilesResponse::selected_indices),
                 json::required("cancelled", &ViewerSafariProfilesResponse::cancelled));
};

struct ViewerSourceCookieImportRegisteredResponse {
  static constexpr std::string_view kind = "viewer_source_cookie_import_registered";

  std::string profile_id;
  std::string source_id;
  std::string operation_id;
  std::string pairing_code;

  static constexpr auto keys =
      json::keys(json::required("profile_id", &ViewerSourceCookieImportRegisteredResponse::profile_id),
                 json::required("source_id", &ViewerSourceCookieImportRegisteredResponse::source_id),
                 json::required("operation_id", &ViewerSourceCookieImportRegisteredResponse::operation_id),
                 json::required("pairing_code", &ViewerSourceCookieImportRegisteredResponse::pairing_code));
};

struct ViewerSourceCookieImportStatusResponse {
  static constexpr std::string_view kind = "viewer_source_cookie_import_status";

  std::string profile_id;
  std::string source_id;
  std::string operation_id;
  std::string status;

  static constexpr auto keys =
      json::keys(json::required("profile_id", &ViewerSourceCookieImportStatusResponse::profile_id),
                 json::required("source_id", &ViewerSourceCookieImportStatusResponse::source_id),
                 json::required("operation_id", &ViewerSourceCookieImportStatusResponse::operation_id),
                 json::required("status", &ViewerSourceCookieImportStatusResponse::status));
};

struct ViewerSourceCookieImportClaimedResponse {
  static constexpr std::string_view kind = "viewer_source_cookie_import_claimed";

  std::string profile_id;
  std::string source_id;
  std::string operation_id;
  std::string claim_id;
  std::uint64_t total_bytes{};
  std::string sha256;

  static constexpr auto keys =
      json::keys(json::required("profile_id", &ViewerSourceCookieImportClaimedResponse::profile_id),
                 json::required("source_id", &ViewerSourceCookieImportClaimedResponse::source_id),
                 json::required("operation_id", &ViewerSourceCookieImportClaimedResponse::operation_id),
                 json::required("claim_id", &ViewerSourceCookieImportClaimedResponse::claim_id),
                 json::required("total_bytes", &ViewerSourceCookieImportClaimedResponse::total_bytes),
                 json::required("sha256", &ViewerSourceCookieImportClaimedResponse::sha256));
};

struct ViewerSourceCookieImportPageResponse {
  static constexpr std::string_view kind = "viewer_source_cookie_import_page";

  std::string profile_id;
  std::string source_id;
  std::string operation_id;
  std::uint64_t offset{};
  std::uint64_t next_offset{};
  std::string chunk_base64;

  static constexpr auto keys =
      json::keys(json::required("profile_id", &ViewerSourceCookieImportPageResponse::profile_id),
                 json::required("source_id", &ViewerSourceCookieImportPageResponse::source_id),
                 json::required("operation_id", &ViewerSourceCookieImportPageResponse::operation_id),
                 json::required("offset", &ViewerSourceCookieImportPageResponse::offset),
                 json::required("next_offset", &ViewerSourceCookieImportPageResponse::next_offset),
                 json::required("chunk_base64", &ViewerSourceCookieImportPageResponse::chunk_base64));
};

struct ViewerSourceCookieImportFinishedResponse {
  static constexpr std::string_view kind = "viewer_source_cookie_import_finished";

  std::string profile_id;
  std::string source_id;
  std::string operation_id;

  static constexpr auto keys =
      json::keys(json::required("profile_id", &ViewerSourceCookieImportFinishedResponse::profile_id),
                 json::required("source_id", &ViewerSourceCookieImportFinishedResponse::source_id),
                 json::required("operation_id", &ViewerSourceCookieImportFinishedResponse::operation_id));
};

struct ViewerSharedAttestationResponse {
  static constexpr std::string_view kind = "viewer_shared_attestation";

  std::string profile_id;
  std::string chat_id;
  std::string tab_id;
  std::string display_name;
  std::string display_path;
  std::string file_kind;
  std::string mime_type;
  std::uint64_t size_bytes{};
  std::string source_revision;
  std::string runtime_epoch;

  static constexpr auto keys =
      json::keys(json::required("profile_id", &ViewerSharedAttestationResponse::profile_id),
                 json::required("chat_id", &ViewerSharedAttestationResponse::chat_id),
                 json::required("tab_id", &ViewerSharedAttestationResponse::tab_id),
                 json::required("display_name", &ViewerSharedAttestationResponse::display_name),
                 json::required("display_path", &ViewerSharedAttestationResponse::display_path),
                 json::required("file_kind", &ViewerSharedAttestationResponse::file_kind),
                 json::required("mime_type", &ViewerSharedAttestationResponse::mime_type),
                 json::required("size_bytes", &ViewerSharedAttestationResponse::size_bytes),
                 json::required("source_revision", &ViewerSharedAttestationResponse::source_revision),
                 json::required("runtime_epoch", &ViewerSharedAttestationResponse::runtime_epoch));
};

struct ViewerSharedRangeResponse {
  static constexpr std::string_view kind = "viewer_shared_range";

  std::string bytes_base64;
  std::uint64_t offset{};
  std::uint64_t next_offset{};
  bool eof{};
  std::uint64_t total_bytes{};
  std::string source_revision;

  static constexpr auto keys =
      json::keys(json::required("bytes_base64", &ViewerSharedRangeResponse::bytes_base64),
                 json::required("offset", &ViewerSharedRangeResponse::offset),
                 json::required("next_offset", &ViewerSharedRangeResponse::next_offset),
                 json::required("eof", &ViewerSharedRangeResponse::eof),
                 json::required("total_bytes", &ViewerSharedRangeResponse::total_bytes),
                 json::required("source_revision", &ViewerSharedRangeResponse::source_revision));
};

struct ViewerSharedSaveStartedResponse {
  static constexpr std::string_view kind = "viewer_shared_save_started";

  std::string save_session_id;
  std::string viewer_session_id;
  std::uint64_t total_bytes{};

  static constexpr auto keys =
      json::keys(json::required("save_session_id", &ViewerSharedSaveStartedResponse::save_session_id),
                 json::required("viewer_session_id", &ViewerSharedSaveStartedResponse::viewer_session_id),
                 json::required("total_bytes", &ViewerSharedSaveStartedResponse::total_bytes));
};

struct ViewerSharedSaveProgressResponse {
  static constexpr std::string_view kind = "viewer_shared_save_progress";

  std::string save_session_id;
  std::uint64_t bytes_written{};
  std::uint64_t total_bytes{};

  static constexpr auto keys =
      json::keys(json::required("save_session_id", &ViewerSharedSaveProgressResponse::save_session_id),
                 json::required("bytes_written", &ViewerSharedSaveProgressResponse::bytes_written),
                 json::required("total_bytes", &ViewerSharedSaveProgressResponse::total_bytes));
};

struct ViewerSharedSaveFinishedResponse {
  static constexpr std::string_view kind = "viewer_shared_save_finished";

  std::string viewer_session_id;
  std::string tab_id;
  std::string source_revision;
  std::uint64_t size_bytes{};
  std::string sharing_grant_id;
  std::uint64_t sharing_revision{};

  static constexpr auto keys =
      json::keys(json::required("viewer_session_id", &ViewerSharedSaveFinishedResponse::viewer_session_id),
                 json::required("tab_id", &ViewerSharedSaveFinishedResponse::tab_id),
                 json::required("source_revision", &ViewerSharedSaveFinishedResponse::source_revision),
                 json::required("size_bytes", &ViewerSharedSaveFinishedResponse::size_bytes),
                 json::required("sharing_grant_id", &ViewerSharedSaveFinishedResponse::sharing_grant_id),
                 json::required("sharing_revision", &ViewerSharedSaveFinishedResponse::sharing_revision));
};

struct ViewerSharedSaveCancelledResponse {
  static constexpr std::string_view kind = "viewer_shared_save_cancelled";

  std::string save_session_id;

  static constexpr auto keys =
      json::keys(json::required("save_session_id", &ViewerSharedSaveCancelledResponse::save_session_id));
};

struct ViewerSharedCreateStartedResponse {
  static constexpr std::string_view kind = "viewer_shared_create_started";

  std::string create_session_id;
  std::uint64_t total_bytes{};

  static constexpr auto keys =
      json::keys(json::required("create_session_id", &ViewerSharedCreateStartedResponse::create_session_id),
                 json::required("total_bytes", &ViewerSharedCreateStartedResponse::total_bytes));
};

struct ViewerSharedCreateProgressResponse {
  static constexpr std::string_view kind = "viewer_shared_create_progress";

  std::string create_session_id;
  std::uint64_t bytes_written{};
  std::uint64_t total_bytes{};

  static constexpr auto keys =
      json::keys(json::required("create_session_id", &ViewerSharedCreateProgressResponse::create_session_id),
                 json::required("bytes_written", &ViewerSharedCreateProgressResponse::bytes_written),
                 json::required("total_bytes", &ViewerSharedCreateProgressResponse::total_bytes));
};

struct ViewerSharedCreateFinishedResponse {
  static constexpr std::string_view kind = "viewer_shared_create_finished";

  std::string create_session_id;
  std::string profile_id;
  std::string chat_id;
  std::string display_name;
  std::string file_kind;
  std::string source_revision;
  std::uint64_t size_bytes{};
  std::optional<std::string> tab_id;
  std::optional<std::string> open_ticket_id;
  std::optional<std::uint64_t> open_ticket_expires_at_ms;
  std::optional<std::string> open_warning;
  std::string runtime_epoch;

  static constexpr auto keys = json::keys(
      json::required("create_session_id", &ViewerSharedCreateFinishedResponse::create_session_id),
      json::required("profile_id", &ViewerSharedCreateFinishedResponse::profile_id),
      json::required("chat_id", &ViewerSharedCreateFinishedResponse::chat_id),
      json::required("display_name", &ViewerSharedCreateFinishedResponse::display_name),
      json::required("file_kind", &ViewerSharedCreateFinishedResponse::file_kind),
      json::required("source_revision", &ViewerSharedCreateFinishedResponse::source_revision),
      json::required("size_bytes", &ViewerSharedCreateFinishedResponse::size_bytes),
      json::nullable("tab_id", &ViewerSharedCreateFinishedResponse::tab_id),
      json::nullable("open_ticket_id", &ViewerSharedCreateFinishedResponse::open_ticket_id),
      json::nullable("open_ticket_expires_at_ms", &ViewerSharedCreateFinishedResponse::open_ticket_expires_at_ms),
      json::nullable("open_warning", &ViewerSharedCreateFinishedResponse::open_warning),
      json::required("runtime_epoch", &ViewerSharedCreateFinishedResponse::runtime_epoch));
};

struct ViewerSharedCreateCancelledResponse {
  static constexpr std::string_view kind = "viewer_shared_create_cancelled";

  std::string create_session_id;

  static constexpr auto keys =
      json::keys(json::required("create_session_id", &ViewerSharedCreateCancelledResponse::create_session_id));
};

struct ViewerOpenTicketResponse {
  static constexpr std::string_view kind = "viewer_open_ticket";

  std::string ticket_id;
  std::uint64_t expires_at_ms{};
  std::string runtime_epoch;

  static constexpr auto keys = json::keys(json::required("ticket_id", &ViewerOpenTicketResponse::ticket_id),
                                          json::required("expires_at_ms", &ViewerOpenTicketResponse::expires_at_ms),
                                          json::required("runtime_epoch", &ViewerOpenTicketResponse::runtime_epoch));
};

struct ViewerProjectPickerTicketResponse {
  static constexpr std::string_view kind = "viewer_project_picker_ticket";

  std::string ticket_id;
  std::uint64_t expires_at_ms{};
  std::string runtime_epoch;

  static constexpr auto keys =
      json::keys(json::required("ticket_id", &ViewerProjectPickerTicketResponse::ticket_id),
                 json::required("expires_at_ms", &ViewerProjectPickerTicketResponse::expires_at_ms),
                 json::required("runtime_epoch", &ViewerProjectPickerTicketResponse::runtime_epoch));
};

struct ViewerLibrarySourceResponse {
  static constexpr std::string_view kind = "viewer_library_source";

  ViewerLibrarySourceScopeWire scope;
  std::string runtime_epoch;
  std::string state;
  std::optional<std::string> ticket_id;
  std::optional<json::Value> file;

  static constexpr auto keys =
      json::keys(json::required("scope", &ViewerLibrarySourceResponse::scope),
                 json::required("runtime_epoch", &ViewerLibrarySourceResponse::runtime_epoch),
                 json::required("state", &ViewerLibrarySourceResponse::state),
                 json::nullable("ticket_id", &ViewerLibrarySourceResponse::ticket_id, json::Emit::omit_when_absent),
                 json::nullable("file", &ViewerLibrarySourceResponse::file, json::Emit::omit_when_absent));
};

struct ViewerLibraryForegroundAdmitResponse {
  static constexpr std::string_view kind = "viewer_library_foreground_admit";

  std::string control_epoch;
  json::Value binding;
  json::Value result;

  static constexpr auto keys =
      json::keys(json::required("control_epoch", &ViewerLibraryForegroundAdmitResponse::control_epoch),
                 json::required("binding", &ViewerLibraryForegroundAdmitResponse::binding),
                 json::required("result", &ViewerLibraryForegroundAdmitResponse::result));
};

struct ViewerLibraryNativeFileResponse {
  static constexpr std::string_view kind = "viewer_library_native_file";

  std::string control_epoch;
  json::Value binding;
  json::Value result;

  static constexpr auto keys =
      json::keys(json::required("control_epoch", &ViewerLibraryNativeFileResponse::control_epoch),
                 json::required("binding", &ViewerLibraryNativeFileResponse::binding),
                 json::required("result", &ViewerLibraryNativeFileResponse::result));
};

struct ViewerLibrarySaveAsResponse {
  static constexpr std::string_view kind = "viewer_library_save_as";

  std::string control_epoch;
  json::Value binding;
  json::Value result;

  static constexpr auto keys = json::keys(json::required("control_epoch", &ViewerLibrarySaveAsResponse::control_epoch),
                                          json::required("binding", &ViewerLibrarySaveAsResponse::binding),
                                          json::required("result", &ViewerLibrarySaveAsResponse::result));
};

struct ViewerLibraryPrimaryResponse {
  static constexpr std::string_view kind = "viewer_library_primary";

  std::string control_epoch;
  json::Value binding;
  json::Value result;

  static constexpr auto keys = json::keys(json::required("control_epoch", &ViewerLibraryPrimaryResponse::control_epoch),
                                          json::required("binding", &ViewerLibraryPrimaryResponse::binding),
                                          json::required("result", &ViewerLibraryPrimaryResponse::result));
};

struct ViewerLibraryDraftResponse {
  static constexpr std::string_view kind = "viewer_library_draft";

  ViewerLibraryDraftScopeWire scope;
  std::string runtime_epoch;
  std::string state;
  std::optional<std::string> ticket_id;
  std::optional<json::Value> file;

  static constexpr auto keys =
      json::keys(json::required("scope", &ViewerLibraryDraftResponse::scope),
                 json::required("runtime_epoch", &ViewerLibraryDraftResponse::runtime_epoch),
                 json::required("state", &ViewerLibraryDraftResponse::state),
                 json::nullable("ticket_id", &ViewerLibraryDraftResponse::ticket_id, json::Emit::omit_when_absent),
                 json::nullable("file", &ViewerLibraryDraftResponse::file, json::Emit::omit_when_absent));
};

struct ViewerSourceReferenceReconciledResponse {
  static constexpr std::string_view kind = "viewer_source_reference_reconciled";

  std::string profile_id;
  std::string chat_id;
  std::string tab_id;
  std::string source_key;
  std::string expected_content_sha256;
  std::string runtime_epoch;
  std::string state;

  static constexpr auto keys = json::keys(
      json::required("profile_id", &ViewerSourceReferenceReconciledResponse::profile_id),
      json::required("chat_id", &ViewerSourceReferenceReconciledResponse::chat_id),
      json::required("tab_id", &ViewerSourceReferenceReconciledResponse::tab_id),
      json::required("source_key", &ViewerSourceReferenceReconciledResponse::source_key),
      json::required("expected_content_sha256", &ViewerSourceReferenceReconciledResponse::expected_content_sha256),
      json::required("runtime_epoch", &ViewerSourceReferenceReconciledResponse::runtime_epoch),
      json::required("state", &ViewerSourceReferenceReconciledResponse::state));
};

struct ViewerSourceReferenceResponse {
  static constexpr std::string_view kind = "viewer_source_reference";

  std::string ticket_id;
  std::string profile_id;
  std::string chat_id;
  std::string tab_id;
  std::string source_key;
  std::string runtime_epoch;
  std::string state;
  std::optional<std::string> viewer_session_id;
  std::optional<std::string> sharing_grant_id;
  std::optional<std::string> source_revision;

  static constexpr auto keys = json::keys(
      json::required("ticket_id", &ViewerSourceReferenceResponse::ticket_id),
      json::required("profile_id", &ViewerSourceReferenceResponse::profile_id),
      json::required("chat_id", &ViewerSourceReferenceResponse::chat_id),
      json::required("tab_id", &ViewerSourceReferenceResponse::tab_id),
      json::required("source_key", &ViewerSourceReferenceResponse::source_key),
      json::required("runtime_epoch", &ViewerSourceReferenceResponse::runtime_epoch),
      json::required("state", &ViewerSourceReferenceResponse::state),
      json::nullable("viewer_session_id", &ViewerSourceReferenceResponse::viewer_session_id,
                     json::Emit::omit_when_absent),
      json::nullable("sharing_grant_id", &ViewerSourceReferenceResponse::sharing_grant_id,
                     json::Emit::omit_when_absent),
      json::nullable("source_revision", &ViewerSourceReferenceResponse::source_revision, json::Emit::omit_when_absent));
};

struct ViewerSourceRevocationResponse {
  static constexpr std::string_view kind = "viewer_source_revocation";

  std::string profile_id;
  std::string source_key;
  std::optional<std::string> chat_id;
  std::uint64_t revoked_sessions{};
  std::string runtime_epoch;

  static constexpr auto keys =
      json::keys(json::required("profile_id", &ViewerSourceRevocationResponse::profile_id),
                 json::required("source_key", &ViewerSourceRevocationResponse::source_key),
                 json::nullable("chat_id", &ViewerSourceRevocationResponse::chat_id, json::Emit::omit_when_absent),
                 json::required("revoked_sessions", &ViewerSourceRevocationResponse::revoked_sessions),
                 json::required("runtime_epoch", &ViewerSourceRevocationResponse::runtime_epoch));
};

struct ViewerProjectSourceRevocationResponse {
  static constexpr std::string_view kind = "viewer_project_source_revocation";

  std::string profile_id;
  std::string project_scope_key;
  std::string chat_id;
  std::uint64_t revoked_sessions{};
  std::string runtime_epoch;

  static constexpr auto keys =
      json::keys(json::required("profile_id", &ViewerProjectSourceRevocationResponse::profile_id),
                 json::required("project_scope_key", &ViewerProjectSourceRevocationResponse::project_scope_key),
                 json::required("chat_id", &ViewerProjectSourceRevocationResponse::chat_id),
                 json::required("revoked_sessions", &ViewerProjectSourceRevocationResponse::revoked_sessions),
                 json::required("runtime_epoch", &ViewerProjectSourceRevocationResponse::runtime_epoch));
};

struct ViewerRevocationResponse {
  static constexpr std::string_view kind = "viewer_revocation";

  std::string scope;
  std::optional<std::string> profile_id;
  std::optional<std::string> chat_id;
  std::uint64_t revoked_sessions{};
  std::string runtime_epoch;

  static constexpr auto keys =
      json::keys(json::required("scope", &ViewerRevocationResponse::scope),
                 json::nullable("profile_id", &ViewerRevocationResponse::profile_id),
                 json::nullable("chat_id", &ViewerRevocationResponse::chat_id),
                 json::required("revoked_sessions", &ViewerRevocationResponse::revoked_sessions),
                 json::required("runtime_epoch", &ViewerRevocationResponse::runtime_epoch));
};

}  // namespace kelto::runtime_control
