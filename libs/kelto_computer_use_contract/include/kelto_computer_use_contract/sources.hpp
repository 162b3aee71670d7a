#pragma once

// Evidence records a request carries beside its own keys: a file made
// available to the agent through a viewer session, and the user's answers
// to an app authorization request and to an action confirmation or
// hand-off. Reading checks shape and types only; whether a receipt answers a
// pending request, or a file source is still valid, the core decides.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kelto_computer_use_contract/record_forms.hpp"
#include "kelto_core/result.hpp"

namespace kelto::computer_use {

struct CheckedFileSource {
  std::string source_ref;
  std::string viewer_session_id;
  std::string sharing_grant_id;
  std::string expected_revision;
  std::string source_profile_id;
  std::string source_chat_id;
  std::string source_tab_id;
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(
      json::required("source_ref", &CheckedFileSource::source_ref),
      json::required("viewer_session_id", &CheckedFileSource::viewer_session_id),
      json::required("sharing_grant_id", &CheckedFileSource::sharing_grant_id),
      json::required("expected_revision", &CheckedFileSource::expected_revision),
      json::required("source_profile_id", &CheckedFileSource::source_profile_id),
      json::required("source_chat_id", &CheckedFileSource::source_chat_id),
      json::required("source_tab_id", &CheckedFileSource::source_tab_id));
  friend bool operator==(const CheckedFileSource&, const CheckedFileSource&) = default;
};

enum class ComputerAppAccess : std::uint8_t { once, always, block };

struct AppAuthorizationResponse {
  ComputerAppAccess computer_app_access{};
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys =
      json::keys(json::required("computer_app_access", &AppAuthorizationResponse::computer_app_access));
  friend bool operator==(const AppAuthorizationResponse&, const AppAuthorizationResponse&) = default;
};

struct AppAuthorizationReceipt {
  std::string approval_request_id;
  std::uint64_t expires_at_unix_ms{};
  AppAuthorizationResponse response;
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys =
      json::keys(json::required("approval_request_id", &AppAuthorizationReceipt::approval_request_id),
                 json::required("expires_at_unix_ms", &AppAuthorizationReceipt::expires_at_unix_ms),
                 json::required("response", &AppAuthorizationReceipt::response));
  friend bool operator==(const AppAuthorizationReceipt&, const AppAuthorizationReceipt&) = default;
};

// The user confirmed the action: no keys; only {} or [] is this shape.
struct ActionConfirmationResponse {
  static constexpr auto keys = json::keys();
  friend bool operator==(const ActionConfirmationResponse&, const ActionConfirmationResponse&) = default;
};

// The user's report on a hand-off.
struct HandoffConfirmationResponse {
  bool computer_handoff_completed{};
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(
      json::required("computer_handoff_completed", &HandoffConfirmationResponse::computer_handoff_completed));
  friend bool operator==(const HandoffConfirmationResponse&, const HandoffConfirmationResponse&) = default;
};

// No key names the shape: the action shape is tried first, so {} is always
// an action confirmation and a non-empty object can only be a hand-off.
using ConfirmationResponse = std::variant<ActionConfirmationResponse, HandoffConfirmationResponse>;

struct ConfirmationReceipt {
  std::string approval_request_id;
  std::uint64_t expires_at_unix_ms{};
  ConfirmationResponse response;
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys =
      json::keys(json::required("approval_request_id", &ConfirmationReceipt::approval_request_id),
                 json::required("expires_at_unix_ms", &ConfirmationReceipt::expires_at_unix_ms),
                 json::required("response", &ConfirmationReceipt::response));
  friend bool operator==(const ConfirmationReceipt&, const ConfirmationReceipt&) = default;
};

// An absent receipt passes; a present one needs an admissible identifier
// (256 bytes) and a non-zero expiry; the response is not looked at.
// Failure: "computer_receipt_invalid".
[[nodiscard]] Status validate_optional_app_authorization_receipt(
    const std::optional<AppAuthorizationReceipt>& receipt);

// As above, and a hand-off not completed is no confirmation.
[[nodiscard]] Status validate_optional_confirmation_receipt(const std::optional<ConfirmationReceipt>& receipt);

// Once a request carries both a `source_ref` and a checked file source: all
// eight texts admissible (256 bytes), else "computer_request_invalid"; the
// source names the same reference and comes from the request's own profile
// and chat, else "computer_scope_invalid".
[[nodiscard]] Status validate_file_source(std::string_view source_ref, const CheckedFileSource& source,
                                          std::string_view scope_profile_id, std::string_view scope_chat_id);

}  // namespace kelto::computer_use

template <>
inline constexpr auto kelto::json::enum_names<kelto::computer_use::ComputerAppAccess> =
    std::array{"once", "always", "block"};
template <>
inline constexpr bool kelto::json::untagged<kelto::computer_use::ConfirmationResponse> = true;
