#pragma once

// The requests of command-network token providers, password import,
// deletions asked for by the paired phone and password changes. None carries
// a token, a password or file content: the person types or picks those in
// the desktop's own windows, which the returned tickets open.

#include <optional>
#include <string>
#include <string_view>

#include "runtime/channel/families/credential_management/requests/shared_types.hpp"
#include "runtime/credentials/command_network_tokens/providers.hpp"

namespace kelto::runtime_control::management {

using credentials::command_network_tokens::TokenProviderConfiguration;

struct CommandNetworkStatus : OwnerOnly {
  static constexpr std::string_view tag = "command_network_status";
};

// Both of `provider_ref` and `expected_version` edit that provider, neither
// adds one; the entry refuses one without the other.
struct CommandNetworkPrepare {
  static constexpr std::string_view tag = "command_network_prepare";
  CredentialOwner owner;
  TokenProviderConfiguration configuration;
  std::optional<std::string> provider_ref;
  std::optional<std::uint64_t> expected_version;
  static constexpr auto keys = json::keys(json::required("owner", &CommandNetworkPrepare::owner),
                                          json::required("configuration", &CommandNetworkPrepare::configuration),
                                          json::nullable("provider_ref", &CommandNetworkPrepare::provider_ref),
                                          json::nullable("expected_version", &CommandNetworkPrepare::expected_version));
};

struct CommandNetworkDelete {
  static constexpr std::string_view tag = "command_network_delete";
  CredentialOwner owner;
  std::string provider_ref;
  std::uint64_t expected_version = 0;
  static constexpr auto keys = json::keys(json::required("owner", &CommandNetworkDelete::owner),
                                          json::required("provider_ref", &CommandNetworkDelete::provider_ref),
                                          json::required("expected_version", &CommandNetworkDelete::expected_version));
};

struct PasswordImportTicket : OwnerOnly {
  static constexpr std::string_view tag = "password_import_ticket";
};

struct PasswordImportRecent : OwnerOnly {
  static constexpr std::string_view tag = "password_import_recent";
};

struct PasswordImportStatus : OwnerOperation {
  static constexpr std::string_view tag = "password_import_status";
};

struct PasswordImportConfirm : OwnerOperation {
  static constexpr std::string_view tag = "password_import_confirm";
};

struct PasswordImportCancel : OwnerOperation {
  static constexpr std::string_view tag = "password_import_cancel";
};

struct BindImported {
  static constexpr std::string_view tag = "bind_imported";
  CredentialOwner owner;
  std::string chat_id;
  std::string account_ref;
  std::uint64_t expected_version = 0;
  std::string destination_ref;
  static constexpr auto keys = json::keys(json::required("owner", &BindImported::owner),
                                          json::required("chat_id", &BindImported::chat_id),
                                          json::required("account_ref", &BindImported::account_ref),
                                          json::required("expected_version", &BindImported::expected_version),
                                          json::required("destination_ref", &BindImported::destination_ref));
};

struct MobileDeletePrepare : MobileIntent {
  static constexpr std::string_view tag = "mobile_delete_prepare";
};

struct MobileDeleteExecute : MobileGrant {
  static constexpr std::string_view tag = "mobile_delete_execute";
};

struct MobileDeleteStatus : MobileIntent {
  static constexpr std::string_view tag = "mobile_delete_status";
};

struct MobileContactDeletePrepare : MobileIntent {
  static constexpr std::string_view tag = "mobile_contact_delete_prepare";
};

struct MobileContactDeleteExecute : MobileGrant {
  static constexpr std::string_view tag = "mobile_contact_delete_execute";
};

struct MobileContactDeleteStatus : MobileIntent {
  static constexpr std::string_view tag = "mobile_contact_delete_status";
};

struct MobileStructuredDeletePrepare : MobileCategoryIntent {
  static constexpr std::string_view tag = "mobile_structured_delete_prepare";
};

struct MobileStructuredDeleteExecute : MobileCategoryIntent {
  static constexpr std::string_view tag = "mobile_structured_delete_execute";
  std::string grant_id;
  static constexpr auto keys =
      json::extend(MobileCategoryIntent::keys, json::required("grant_id", &MobileStructuredDeleteExecute::grant_id));
};

struct MobileStructuredDeleteStatus : MobileCategoryIntent {
  static constexpr std::string_view tag = "mobile_structured_delete_status";
};

struct RequestPasswordChange : AccountVersion {
  static constexpr std::string_view tag = "request_password_change";
};

struct EnablePasswordChanges : AccountVersion {
  static constexpr std::string_view tag = "enable_password_changes";
};

struct RecoverPasswordChange : AccountVersion {
  static constexpr std::string_view tag = "recover_password_change";
};

struct PreparePasswordChange : RunAccountPreparation {
  static constexpr std::string_view tag = "prepare_password_change";
};

struct ExecutePasswordChange : RunUse {
  static constexpr std::string_view tag = "execute_password_change";
};

}  // namespace kelto::runtime_control::management
