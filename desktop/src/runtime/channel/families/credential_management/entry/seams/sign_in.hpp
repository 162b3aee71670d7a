#pragma once

// Saved logins delivered into pages and applications: the login offers of a
// tab and the decisions on them, fills the person asks for, agent sign-ins
// by surface, the Google account choice and the browser profile reset.
// Another part of the credential store provides it; until then every
// operation answers "credential_owner_unavailable".

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/unavailable.hpp"
#include "runtime/channel/families/credential_management/requests/shared_types.hpp"
#include "runtime/credentials/enrollment/google_account.hpp"
#include "runtime/credentials/types/owner.hpp"
#include "runtime/credentials/types/record.hpp"

namespace kelto::runtime_control {
class BrowserProcessManager;
}

namespace kelto::runtime_control::management {

// What "prepare_sign_in" answers: the one-time reference of the prepared use
// and what the person is shown about it.
struct UsePreparationSummary {
  std::string use_ref;
  std::string account_label;
  std::string destination_label;
  bool requires_confirmation = true;
  std::string confirmation_kind;

  // Keys in sorted order.
  [[nodiscard]] json::Value to_value() const {
    json::Value out = json::Object{};
    out.push("accountLabel", account_label);
    out.push("confirmationKind", confirmation_kind);
    out.push("destinationLabel", destination_label);
    out.push("requiresConfirmation", requires_confirmation);
    out.push("useRef", use_ref);
    return out;
  }
};

// What a prepared use asks of the person before it may run: whether it needs
// a confirmation at all, and the labels that confirmation names.
struct PreparedUseConfirmation {
  bool requires_confirmation = true;
  std::string account_label;
  std::string destination_label;
};

struct BrowserResetReceipt {
  std::string operation_id;
  std::string status;

  [[nodiscard]] json::Value to_value() const {
    json::Value out = json::Object{};
    out.push("operation_id", operation_id);
    out.push("status", status);
    return out;
  }
};

// The Google sign-in step of a tab, prepared for the person's choice. Held
// by the entry between the calls; only the provider reads its fields.
struct PreparedGoogleConfirmation {
  CredentialOwner owner;
  std::string chat_id;
  std::string tab_id;
  std::string destination_ref;
  // The page whose Google confirmation this is, as the browser host names it.
  std::string document_id;
};

class SignInSurfaces {
 public:
  static constexpr std::string_view kUnavailable = "credential_owner_unavailable";
  using Browser = std::shared_ptr<BrowserProcessManager>;
  // The request's lifetime flag, which the operations observe.
  using CancelFlag = std::shared_ptr<std::atomic<bool>>;
  virtual ~SignInSurfaces() = default;

  // ---- the login offers of an in-app browser tab

  [[nodiscard]] virtual Result<json::Value> dismiss_browser_scope(const CredentialOwner& owner,
                                                                  std::string_view chat_id,
                                                                  std::string_view tab_id) = 0;
  [[nodiscard]] virtual Result<json::Value> browser_login_offer_with(const CredentialOwner& owner,
                                                                     std::string_view chat_id,
                                                                     std::string_view tab_id, const Browser& browser,
                                                                     bool save_and_fill) = 0;
  [[nodiscard]] virtual Result<json::Value> decide_browser_login(const CredentialOwner& owner,
                                                                 std::string_view chat_id, std::string_view tab_id,
                                                                 std::string_view offer_ref,
                                                                 std::string_view decision,
                                                                 const std::optional<std::string>& account_label,
                                                                 const CancelFlag& cancelled) = 0;
  // A fill the person asks for.
  [[nodiscard]] virtual Result<json::Value> human_browser_entry(const CredentialOwner& owner,
                                                                std::string_view chat_id, std::string_view tab_id,
                                                                std::string_view account_ref,
                                                                std::uint64_t expected_version,
                                                                std::string_view destination_ref,
                                                                const CancelFlag& cancelled, const Browser& browser,
                                                                bool automatic) = 0;

  // ---- the Google account choice of a tab

  [[nodiscard]] virtual Result<PreparedGoogleConfirmation> prepare_google_account_confirmation(
      const CredentialOwner& owner, std::string_view chat_id, std::string_view tab_id, std::string_view offer_ref,
      const Browser& browser) = 0;
  // The saved Google accounts to offer.
  [[nodiscard]] virtual Result<credentials::GoogleAccountPicker> google_account_picker(
      const PreparedGoogleConfirmation& prepared) = 0;
  // Whether the page still waits for this choice.
  [[nodiscard]] virtual Result<bool> google_confirmation_current(const PreparedGoogleConfirmation& prepared,
                                                                 const Browser& browser) = 0;
  [[nodiscard]] virtual Result<json::Value> complete_google_account_choice(
      const PreparedGoogleConfirmation& prepared, std::string_view chat_id,
      const credentials::GoogleAccountSelection& choice, const CancelFlag& cancelled, const Browser& browser) = 0;

  // ---- agent sign-ins, prepared then executed

  [[nodiscard]] virtual Result<UsePreparationSummary> prepare_saved_sign_in(const RunAccountPreparation& request,
                                                                            const Browser& browser) = 0;
  [[nodiscard]] virtual Result<UsePreparationSummary> prepare_chrome_sign_in(
      const RunAccountPreparation& request) = 0;
  [[nodiscard]] virtual Result<UsePreparationSummary> prepare_native_sign_in(
      const RunAccountPreparation& request) = 0;
  // Whether a prepared use needs the person's confirmation, read without
  // spending it.
  [[nodiscard]] virtual Result<PreparedUseConfirmation> prepared_use_confirmation(const CredentialOwner& owner,
                                                                                 std::string_view run_id,
                                                                                 std::string_view use_ref) = 0;
  [[nodiscard]] virtual Result<bool> has_chrome_use(std::string_view use_ref) = 0;
  // `confirmed` is the person's answer, never the runtime's claim.
  [[nodiscard]] virtual Result<credentials::CredentialReceipt> execute_chrome_sign_in(const CredentialOwner& owner,
                                                                                     std::string_view run_id,
                                                                                     std::string_view use_ref,
                                                                                     bool confirmed) = 0;
  [[nodiscard]] virtual Result<credentials::CredentialReceipt> execute_saved_sign_in(const CredentialOwner& owner,
                                                                                    std::string_view run_id,
                                                                                    std::string_view use_ref,
                                                                                    bool confirmed,
                                                                                    const Browser& browser) = 0;

  // ---- the reset of a browser profile's credential state

  [[nodiscard]] virtual Result<BrowserResetReceipt> begin_browser_profile_reset(const CredentialOwner& owner,
                                                                               const Browser& browser) = 0;
  [[nodiscard]] virtual Result<BrowserResetReceipt> complete_browser_profile_reset(const CredentialOwner& owner,
                                                                                  std::string_view operation_id,
                                                                                  const Browser& browser) = 0;
};

}  // namespace kelto::runtime_control::management

namespace kelto {

template <>
class Unavailable<runtime_control::management::SignInSurfaces> final
    : public runtime_control::management::SignInSurfaces {
  using Owner = credentials::CredentialOwner;
  using Prepared = runtime_control::management::PreparedGoogleConfirmation;
  using Preparation = runtime_control::management::RunAccountPreparation;
  using Summary = runtime_control::management::UsePreparationSummary;
  using Receipt = credentials::CredentialReceipt;
  using Reset = runtime_control::management::BrowserResetReceipt;

 public:
  Result<json::Value> dismiss_browser_scope(const Owner&, std::string_view, std::string_view) override {
    return refusal<SignInSurfaces>();
  }
  Result<json::Value> browser_login_offer_with(const Owner&, std::string_view, std::string_view, const Browser&,
                                               bool) override {
    return refusal<SignInSurfaces>();
  }
  Result<json::Value> decide_browser_login(const Owner&, std::string_view, std::string_view, std::string_view,
                                           std::string_view, const std::optional<std::string>&,
                                           const CancelFlag&) override {
    return refusal<SignInSurfaces>();
  }
  Result<json::Value> human_browser_entry(const Owner&, std::string_view, std::string_view, std::string_view,
                                          std::uint64_t, std::string_view, const CancelFlag&, const Browser&,
                                          bool) override {
    return refusal<SignInSurfaces>();
  }
  Result<Prepared> prepare_google_account_confirmation(const Owner&, std::string_view, std::string_view,
                                                       std::string_view, const Browser&) override {
    return refusal<SignInSurfaces>();
  }
  Result<credentials::GoogleAccountPicker> google_account_picker(const Prepared&) override {
    return refusal<SignInSurfaces>();
  }
  Result<bool> google_confirmation_current(const Prepared&, const Browser&) override {
    return refusal<SignInSurfaces>();
  }
  Result<json::Value> complete_google_account_choice(const Prepared&, std::string_view,
                                                     const credentials::GoogleAccountSelection&, const CancelFlag&,
                                                     const Browser&) override {
    return refusal<SignInSurfaces>();
  }
  Result<Summary> prepare_saved_sign_in(const Preparation&, const Browser&) override {
    return refusal<SignInSurfaces>();
  }
  Result<Summary> prepare_chrome_sign_in(const Preparation&) override { return refusal<SignInSurfaces>(); }
  Result<Summary> prepare_native_sign_in(const Preparation&) override { return refusal<SignInSurfaces>(); }
  Result<runtime_control::management::PreparedUseConfirmation> prepared_use_confirmation(const Owner&,
                                                                                         std::string_view,
                                                                                         std::string_view) override {
    return refusal<SignInSurfaces>();
  }
  Result<bool> has_chrome_use(std::string_view) override { return refusal<SignInSurfaces>(); }
  Result<Receipt> execute_chrome_sign_in(const Owner&, std::string_view, std::string_view, bool) override {
    return refusal<SignInSurfaces>();
  }
  Result<Receipt> execute_saved_sign_in(const Owner&, std::string_view, std::string_view, bool,
                                        const Browser&) override {
    return refusal<SignInSurfaces>();
  }
  Result<Reset> begin_browser_profile_reset(const Owner&, const Browser&) override {
    return refusal<SignInSurfaces>();
  }
  Result<Reset> complete_browser_profile_reset(const Owner&, std::string_view, const Browser&) override {
    return refusal<SignInSurfaces>();
  }
};

}  // namespace kelto
