#pragma once

// The requests that manage saved logins and sign in with them: bulk and
// single deletion, the login offers of an in-app browser tab, the status
// listing, enrollment, edit, protected reveal or copy, lifecycle changes,
// browser profile reset, eligible accounts and agent sign-ins.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/channel/families/credential_management/requests/shared_types.hpp"

namespace kelto::runtime_control::management {

struct DeleteAccounts {
  static constexpr std::string_view tag = "delete_accounts";
  CredentialOwner owner;
  std::vector<AccountSelection> accounts;
  static constexpr auto keys = json::keys(json::required("owner", &DeleteAccounts::owner),
                                          json::required("accounts", &DeleteAccounts::accounts));
};

struct BrowserDismiss : BrowserTab {
  static constexpr std::string_view tag = "browser_dismiss";
};

struct BrowserOffer {
  static constexpr std::string_view tag = "browser_offer";
  CredentialOwner owner;
  std::string chat_id;
  std::string tab_id;
  std::optional<bool> save_and_fill;  // none: save and fill
  [[nodiscard]] bool saves_and_fills() const noexcept { return save_and_fill.value_or(true); }
  static constexpr auto keys = json::keys(json::required("owner", &BrowserOffer::owner),
                                          json::required("chat_id", &BrowserOffer::chat_id),
                                          json::required("tab_id", &BrowserOffer::tab_id),
                                          json::nullable("save_and_fill", &BrowserOffer::save_and_fill));
};

struct BrowserDecision {
  static constexpr std::string_view tag = "browser_decision";
  CredentialOwner owner;
  std::string chat_id;
  std::string tab_id;
  std::string offer_ref;
  // Free text: a word the offer does not call for is the operation's to
  // refuse, so the same word in another case is not the Google confirmation.
  std::string decision;
  std::optional<std::string> account_label;
  static constexpr auto keys = json::keys(json::required("owner", &BrowserDecision::owner),
                                          json::required("chat_id", &BrowserDecision::chat_id),
                                          json::required("tab_id", &BrowserDecision::tab_id),
                                          json::required("offer_ref", &BrowserDecision::offer_ref),
                                          json::required("decision", &BrowserDecision::decision),
                                          json::nullable("account_label", &BrowserDecision::account_label));
};

struct BrowserUse {
  static constexpr std::string_view tag = "browser_use";
  CredentialOwner owner;
  std::string chat_id;
  std::string tab_id;
  std::string account_ref;
  std::uint64_t expected_version = 0;
  std::string destination_ref;
  std::optional<bool> automatic;  // none: fill only
  [[nodiscard]] bool is_automatic() const noexcept { return automatic.value_or(false); }
  static constexpr auto keys = json::keys(json::required("owner", &BrowserUse::owner),
                                          json::required("chat_id", &BrowserUse::chat_id),
                                          json::required("tab_id", &BrowserUse::tab_id),
                                          json::required("account_ref", &BrowserUse::account_ref),
                                          json::required("expected_version", &BrowserUse::expected_version),
                                          json::required("destination_ref", &BrowserUse::destination_ref),
                                          json::nullable("automatic", &BrowserUse::automatic));
};

// "status": an absent surface is every surface; a null one does not read.
struct LoginStatus {
  static constexpr std::string_view tag = "status";
  CredentialOwner owner;
  std::optional<std::string> chat_id;
  CredentialSurface surface = CredentialSurface::all;
  static constexpr auto keys = json::keys(json::required("owner", &LoginStatus::owner),
                                          json::nullable("chat_id", &LoginStatus::chat_id),
                                          json::defaulted("surface", &LoginStatus::surface));
};

struct PrepareEnrollment {
  static constexpr std::string_view tag = "prepare_enrollment";
  CredentialOwner owner;
  std::string destination_ref;
  std::string account_label;
  static constexpr auto keys = json::keys(json::required("owner", &PrepareEnrollment::owner),
                                          json::required("destination_ref", &PrepareEnrollment::destination_ref),
                                          json::required("account_label", &PrepareEnrollment::account_label));
};

struct Update : AccountVersion {
  static constexpr std::string_view tag = "update";
};

struct PrepareProtectedAction : AccountVersion {
  static constexpr std::string_view tag = "prepare_protected_action";
  DeviceAction action_kind{};
  static constexpr auto keys =
      json::extend(AccountVersion::keys, json::required("action_kind", &PrepareProtectedAction::action_kind));
};

struct Revoke : AccountVersion {
  static constexpr std::string_view tag = "revoke";
};

struct Delete : AccountVersion {
  static constexpr std::string_view tag = "delete";
};

struct Recover : AccountVersion {
  static constexpr std::string_view tag = "recover";
};

struct Enable : AccountVersion {
  static constexpr std::string_view tag = "enable";
};

struct Rename : AccountVersion {
  static constexpr std::string_view tag = "rename";
  std::string account_label;
  static constexpr auto keys = json::extend(AccountVersion::keys, json::required("account_label", &Rename::account_label));
};

struct Rebind : AccountVersion {
  static constexpr std::string_view tag = "rebind";
  std::string destination_ref;
  static constexpr auto keys =
      json::extend(AccountVersion::keys, json::required("destination_ref", &Rebind::destination_ref));
};

struct PrepareBrowserReset : OwnerOnly {
  static constexpr std::string_view tag = "prepare_browser_reset";
};

struct CompleteBrowserReset : OwnerOperation {
  static constexpr std::string_view tag = "complete_browser_reset";
};

struct Accounts {
  static constexpr std::string_view tag = "accounts";
  CredentialOwner owner;
  std::string chat_id;
  std::string destination_ref;
  CredentialSurface surface{};
  static constexpr auto keys = json::keys(json::required("owner", &Accounts::owner),
                                          json::required("chat_id", &Accounts::chat_id),
                                          json::required("destination_ref", &Accounts::destination_ref),
                                          json::required("surface", &Accounts::surface));
};

struct PrepareSignIn : RunAccountPreparation {
  static constexpr std::string_view tag = "prepare_sign_in";
};

struct ExecuteSignIn : RunUse {
  static constexpr std::string_view tag = "execute_sign_in";
};

struct CancelUse {
  static constexpr std::string_view tag = "cancel_use";
  CredentialOwner owner;
  std::string run_id;
  static constexpr auto keys =
      json::keys(json::required("owner", &CancelUse::owner), json::required("run_id", &CancelUse::run_id));
};

struct PurgeProfile : OwnerOnly {
  static constexpr std::string_view tag = "purge_profile";
};

// Takes no key at all, not even the owner.
struct InvalidateEnrollment {
  static constexpr std::string_view tag = "invalidate_enrollment";
  static constexpr auto keys = json::keys();
};

}  // namespace kelto::runtime_control::management
