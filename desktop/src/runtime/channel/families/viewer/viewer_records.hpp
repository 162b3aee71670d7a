#pragma once

// Viewer payload records on the control channel: the closed records of the
// source-ticket, source-reference, draft-close and revocation operations,
// the library draft scope with its tagged host, owner and new-file kind,
// the validated Safari profile name, and the inline payloads of eight
// viewer operations. Only shape is checked, except for the Safari profile
// name; the viewer operations check the values.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/channel/protocol/payload_type.hpp"

namespace kelto::runtime_control {

enum class ViewerLibraryNewKindWire : std::uint8_t { text, docx, xlsx, pptx };

struct ViewerLibraryOwnerWire {
  std::string profile_id;
  std::string account_id;
  std::string tenant_id;
  std::string workspace_id;

  static constexpr auto keys = json::keys(json::required("profile_id", &ViewerLibraryOwnerWire::profile_id),
                                          json::required("account_id", &ViewerLibraryOwnerWire::account_id),
                                          json::required("tenant_id", &ViewerLibraryOwnerWire::tenant_id),
                                          json::required("workspace_id", &ViewerLibraryOwnerWire::workspace_id));
};

// The host of a library item, tagged by "kind". Its one variant may also be
// named by its index, the integer 0.
struct ViewerLibraryHostWire {
  struct Library {
    static constexpr std::string_view tag = "library";
    ViewerLibraryOwnerWire owner;
    static constexpr auto keys = json::keys(json::required("owner", &Library::owner));
  };
  using Variant = std::variant<Library>;

  Variant host;

  static Status read_json(json::Value& v, ViewerLibraryHostWire& out);
  void write_json(std::string& out) const;
};

}  // namespace kelto::runtime_control

namespace kelto::json {
template <>
inline constexpr std::string_view tag_key<runtime_control::ViewerLibraryHostWire::Variant> = "kind";
template <>
inline constexpr auto enum_names<runtime_control::ViewerLibraryNewKindWire> =
    std::array<std::string_view, 4>{"text", "docx", "xlsx", "pptx"};

// A new-file kind is a name, or an object whose one member is the name with
// null or an empty object as its value.
template <>
struct Codec<runtime_control::ViewerLibraryNewKindWire> {
  static Status read(Value& v, runtime_control::ViewerLibraryNewKindWire& out);
  static void write(std::string& out, runtime_control::ViewerLibraryNewKindWire kind) {
    append_string(out, enum_name(kind));
  }
};
}  // namespace kelto::json

namespace kelto::runtime_control {

struct ViewerLibraryDraftScopeWire {
  ViewerLibraryHostWire host;
  std::string tab_id;
  std::string draft_key;
  std::string expected_content_sha256;
  ViewerLibraryNewKindWire file_kind{};
  std::uint64_t byte_size{};

  static constexpr auto keys =
      json::keys(json::required("host", &ViewerLibraryDraftScopeWire::host),
                 json::required("tab_id", &ViewerLibraryDraftScopeWire::tab_id),
                 json::required("draft_key", &ViewerLibraryDraftScopeWire::draft_key),
                 json::required("expected_content_sha256", &ViewerLibraryDraftScopeWire::expected_content_sha256),
                 json::required("file_kind", &ViewerLibraryDraftScopeWire::file_kind),
                 json::required("byte_size", &ViewerLibraryDraftScopeWire::byte_size));
};

// The scope of a library source, built by the viewer family for its answers.
struct ViewerLibrarySourceScopeWire {
  ViewerLibraryHostWire host;
  std::string tab_id;
  std::string source_key;
  std::string expected_content_sha256;

  static constexpr auto keys =
      json::keys(json::required("host", &ViewerLibrarySourceScopeWire::host),
                 json::required("tab_id", &ViewerLibrarySourceScopeWire::tab_id),
                 json::required("source_key", &ViewerLibrarySourceScopeWire::source_key),
                 json::required("expected_content_sha256", &ViewerLibrarySourceScopeWire::expected_content_sha256));
};

struct ViewerCloseLibraryDraftRequest {
  ViewerLibraryDraftScopeWire scope;
  SecretString ticket_id;
  std::optional<std::string> viewer_session_id;

  static constexpr auto keys =
      json::keys(json::required("scope", &ViewerCloseLibraryDraftRequest::scope),
                 json::required("ticket_id", &ViewerCloseLibraryDraftRequest::ticket_id),
                 json::nullable("viewer_session_id", &ViewerCloseLibraryDraftRequest::viewer_session_id));
};

struct ViewerReconcileSourceReferenceRequest {
  std::string profile_id;
  std::string chat_id;
  std::string tab_id;
  std::string source_key;
  std::string expected_content_sha256;

  static constexpr auto keys = json::keys(
      json::required("profile_id", &ViewerReconcileSourceReferenceRequest::profile_id),
      json::required("chat_id", &ViewerReconcileSourceReferenceRequest::chat_id),
      json::required("tab_id", &ViewerReconcileSourceReferenceRequest::tab_id),
      json::required("source_key", &ViewerReconcileSourceReferenceRequest::source_key),
      json::required("expected_content_sha256", &ViewerReconcileSourceReferenceRequest::expected_content_sha256));
};

struct ViewerSourceOpenTicketRequest {
  std::string profile_id;
  std::string chat_id;
  std::string tab_id;
  std::string purpose;
  std::string canonical_path;
  std::optional<std::string> expected_revision;
  std::string source_key;
  std::optional<std::string> project_scope_key;

  static constexpr auto keys =
      json::keys(json::required("profile_id", &ViewerSourceOpenTicketRequest::profile_id),
                 json::required("chat_id", &ViewerSourceOpenTicketRequest::chat_id),
                 json::required("tab_id", &ViewerSourceOpenTicketRequest::tab_id),
                 json::required("purpose", &ViewerSourceOpenTicketRequest::purpose),
                 json::required("canonical_path", &ViewerSourceOpenTicketRequest::canonical_path),
                 json::nullable("expected_revision", &ViewerSourceOpenTicketRequest::expected_revision),
                 json::required("source_key", &ViewerSourceOpenTicketRequest::source_key),
                 json::nullable("project_scope_key", &ViewerSourceOpenTicketRequest::project_scope_key));
};

struct ViewerSourceRevokeRequest {
  std::string profile_id;
  std::string source_key;

  static constexpr auto keys = json::keys(json::required("profile_id", &ViewerSourceRevokeRequest::profile_id),
                                          json::required("source_key", &ViewerSourceRevokeRequest::source_key));
};

struct ViewerSourceRevokeInChatRequest {
  std::string profile_id;
  std::string source_key;
  std::string chat_id;

  static constexpr auto keys = json::keys(json::required("profile_id", &ViewerSourceRevokeInChatRequest::profile_id),
                                          json::required("source_key", &ViewerSourceRevokeInChatRequest::source_key),
                                          json::required("chat_id", &ViewerSourceRevokeInChatRequest::chat_id));
};

struct ViewerProjectSourcesRevokeInChatRequest {
  std::string profile_id;
  std::string project_scope_key;
  std::string chat_id;

  static constexpr auto keys =
      json::keys(json::required("profile_id", &ViewerProjectSourcesRevokeInChatRequest::profile_id),
                 json::required("project_scope_key", &ViewerProjectSourcesRevokeInChatRequest::project_scope_key),
                 json::required("chat_id", &ViewerProjectSourcesRevokeInChatRequest::chat_id));
};

// The file name of a Safari profile export: 1 to 240 bytes, ending in
// ".json" in any ASCII case, without control, bidirectional-control or
// path-separator characters. Held in storage that is wiped when released;
// a refused name is wiped before the refusal "safari_profile_name_invalid".
class PrivateSafariProfileName {
 public:
  PrivateSafariProfileName() = default;

  [[nodiscard]] std::string_view text() const noexcept { return name_.reveal(); }

  // The rule, on a name as UTF-8 text.
  [[nodiscard]] static bool valid(std::string_view name) noexcept;

  static Status read_json(json::Value& v, PrivateSafariProfileName& out);
  void write_json(std::string& out) const { json::append_string(out, name_.reveal()); }

 private:
  SecretString name_;
};

// Reads the "names" list of "viewer_choose_safari_profiles"; names read
// before a refused one are wiped as they are released.
[[nodiscard]] Result<std::vector<PrivateSafariProfileName>> read_safari_profile_names(json::Value& value);

namespace payload {

struct ViewerAttestSession {
  std::string viewer_session_id;
  std::string profile_id;
  std::string chat_id;
  std::string tab_id;
  std::string purpose;
  std::string source_revision;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("viewer_session_id", &ViewerAttestSession::viewer_session_id),
                                          json::required("profile_id", &ViewerAttestSession::profile_id),
                                          json::required("chat_id", &ViewerAttestSession::chat_id),
                                          json::required("tab_id", &ViewerAttestSession::tab_id),
                                          json::required("purpose", &ViewerAttestSession::purpose),
                                          json::required("source_revision", &ViewerAttestSession::source_revision));
};

struct ViewerAttestSharedSession {
  std::string viewer_session_id;
  std::string sharing_grant_id;
  std::string profile_id;
  std::string chat_id;
  std::string tab_id;
  std::string source_revision;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("viewer_session_id", &ViewerAttestSharedSession::viewer_session_id),
                 json::required("sharing_grant_id", &ViewerAttestSharedSession::sharing_grant_id),
                 json::required("profile_id", &ViewerAttestSharedSession::profile_id),
                 json::required("chat_id", &ViewerAttestSharedSession::chat_id),
                 json::required("tab_id", &ViewerAttestSharedSession::tab_id),
                 json::required("source_revision", &ViewerAttestSharedSession::source_revision));
};

struct ViewerReadSharedRange {
  std::string viewer_session_id;
  std::string sharing_grant_id;
  std::string chat_id;
  std::string source_revision;
  std::uint64_t offset{};
  std::uint64_t length{};

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("viewer_session_id", &ViewerReadSharedRange::viewer_session_id),
                 json::required("sharing_grant_id", &ViewerReadSharedRange::sharing_grant_id),
                 json::required("chat_id", &ViewerReadSharedRange::chat_id),
                 json::required("source_revision", &ViewerReadSharedRange::source_revision),
                 json::required("offset", &ViewerReadSharedRange::offset),
                 json::required("length", &ViewerReadSharedRange::length));
};

struct ViewerBeginSharedSave {
  std::string viewer_session_id;
  std::string sharing_grant_id;
  std::string chat_id;
  std::string source_revision;
  std::uint64_t total_bytes{};

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("viewer_session_id", &ViewerBeginSharedSave::viewer_session_id),
                 json::required("sharing_grant_id", &ViewerBeginSharedSave::sharing_grant_id),
                 json::required("chat_id", &ViewerBeginSharedSave::chat_id),
                 json::required("source_revision", &ViewerBeginSharedSave::source_revision),
                 json::required("total_bytes", &ViewerBeginSharedSave::total_bytes));
};

// "file_kind" here is the viewer's own file kind, checked by the viewer.
struct ViewerBeginSharedCreate {
  std::string profile_id;
  std::string chat_id;
  std::string file_kind;
  std::string filename;
  std::string destination;
  std::optional<std::string> staged_project_root;
  std::uint64_t total_bytes{};
  std::string candidate_sha256;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("profile_id", &ViewerBeginSharedCreate::profile_id),
                 json::required("chat_id", &ViewerBeginSharedCreate::chat_id),
                 json::required("file_kind", &ViewerBeginSharedCreate::file_kind),
                 json::required("filename", &ViewerBeginSharedCreate::filename),
                 json::required("destination", &ViewerBeginSharedCreate::destination),
                 json::nullable("staged_project_root", &ViewerBeginSharedCreate::staged_project_root),
                 json::required("total_bytes", &ViewerBeginSharedCreate::total_bytes),
                 json::required("candidate_sha256", &ViewerBeginSharedCreate::candidate_sha256));
};

struct ViewerMintOpenTicket {
  std::string profile_id;
  std::string chat_id;
  std::string tab_id;
  std::string purpose;
  std::string canonical_path;
  std::optional<std::string> expected_revision;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("profile_id", &ViewerMintOpenTicket::profile_id),
                                          json::required("chat_id", &ViewerMintOpenTicket::chat_id),
                                          json::required("tab_id", &ViewerMintOpenTicket::tab_id),
                                          json::required("purpose", &ViewerMintOpenTicket::purpose),
                                          json::required("canonical_path", &ViewerMintOpenTicket::canonical_path),
                                          json::nullable("expected_revision", &ViewerMintOpenTicket::expected_revision));
};

// The durable capability restores a file session: held like a secret.
struct ViewerMintRestoreTicket {
  std::string profile_id;
  std::string chat_id;
  std::string tab_id;
  std::string capability_kind;
  SecretString capability_base64;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("profile_id", &ViewerMintRestoreTicket::profile_id),
                 json::required("chat_id", &ViewerMintRestoreTicket::chat_id),
                 json::required("tab_id", &ViewerMintRestoreTicket::tab_id),
                 json::required("capability_kind", &ViewerMintRestoreTicket::capability_kind),
                 json::required("capability_base64", &ViewerMintRestoreTicket::capability_base64));
};

struct ViewerReadSourceCookieImportPage {
  std::string profile_id;
  std::string source_id;
  std::string operation_id;
  std::string claim_id;
  std::uint64_t offset{};

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("profile_id", &ViewerReadSourceCookieImportPage::profile_id),
                 json::required("source_id", &ViewerReadSourceCookieImportPage::source_id),
                 json::required("operation_id", &ViewerReadSourceCookieImportPage::operation_id),
                 json::required("claim_id", &ViewerReadSourceCookieImportPage::claim_id),
                 json::required("offset", &ViewerReadSourceCookieImportPage::offset));
};

// "viewer_choose_safari_profiles": the channel reads and checks "names";
// the operation's other fields are the viewer family's and stay buffered,
// in the order they came, for its reader. Their positions in the array form
// are the viewer family's too, so only the object form is read until that
// family declares them.
struct ViewerChooseSafariProfiles {
  std::vector<PrivateSafariProfileName> names;
  Deferred fields;

  static Status read_json(json::Value& v, ViewerChooseSafariProfiles& out);
  void write_json(std::string& out) const;
};

// The payload of a library file operation is itself a request tagged by
// "action" at the top level beside "operation". Its actions and fields are
// the library family's; the channel checks that one action is named and
// keeps the request as it arrived for that family's reader.
struct LibraryRequest {
  std::string action;
  json::Value request;

  static Status read_json(json::Value& v, LibraryRequest& out);
  void write_json(std::string& out) const { json::write_to(out, request); }
};
using ViewerLibraryPrimary = LibraryRequest;
using ViewerLibraryForegroundAdmit = LibraryRequest;
using ViewerLibrarySaveAs = LibraryRequest;
using ViewerLibraryNativeFile = LibraryRequest;

}  // namespace payload

}  // namespace kelto::runtime_control
