#pragma once

// Password import, password changes and the token providers of agent
// commands. Another part of the credential store provides them; until
// then every operation answers "credential_owner_unavailable".

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/unavailable.hpp"
#include "runtime/channel/families/credential_management/requests/import_phone.hpp"
#include "runtime/credentials/rotation/rotation.hpp"
#include "runtime/credentials/types/record.hpp"

namespace kelto::runtime_control {
class BrowserProcessManager;
}

namespace kelto::runtime_control::management {

struct ConfirmationParts;

// One password import as the broker reports it; counts only, never a
// login of the file.
struct PasswordImportReceipt {
  std::string operation_id;
  std::uint64_t revision = 0;
  std::string status;
  std::string source_kind;
  std::uint64_t valid_count = 0;
  std::uint64_t new_count = 0;
  std::uint64_t exact_matches = 0;
  std::uint64_t conflicts = 0;
  std::uint64_t source_skipped = 0;
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  std::uint64_t unresolved = 0;
  std::optional<std::string> reason_code;
  static constexpr auto keys = json::keys(
      json::required("operationId", &PasswordImportReceipt::operation_id),
      json::required("revision", &PasswordImportReceipt::revision),
      json::required("status", &PasswordImportReceipt::status),
      json::required("sourceKind", &PasswordImportReceipt::source_kind),
      json::required("validCount", &PasswordImportReceipt::valid_count),
      json::required("newCount", &PasswordImportReceipt::new_count),
      json::required("exactMatches", &PasswordImportReceipt::exact_matches),
      json::required("conflicts", &PasswordImportReceipt::conflicts),
      json::required("sourceSkipped", &PasswordImportReceipt::source_skipped),
      json::required("imported", &PasswordImportReceipt::imported),
      json::required("skipped", &PasswordImportReceipt::skipped),
      json::required("failed", &PasswordImportReceipt::failed),
      json::required("unresolved", &PasswordImportReceipt::unresolved),
      json::nullable("reasonCode", &PasswordImportReceipt::reason_code));
};

// A saved login enrolled for verified password changes.
struct PasswordServiceReceipt {
  std::string account_ref;
  std::uint64_t version = 0;
  std::uint64_t binding_version = 0;
  std::string status;
  static constexpr auto keys = json::keys(json::required("accountRef", &PasswordServiceReceipt::account_ref),
                                          json::required("version", &PasswordServiceReceipt::version),
                                          json::required("bindingVersion", &PasswordServiceReceipt::binding_version),
                                          json::required("status", &PasswordServiceReceipt::status));
};

enum class PasswordChangeStatus : std::uint8_t {
  not_changed,
  challenge_required,
  complete,
  needs_reconciliation,
  cleanup_pending
};

}  // namespace kelto::runtime_control::management

template <>
inline constexpr auto kelto::json::enum_names<kelto::runtime_control::management::PasswordChangeStatus> =
    std::array<std::string_view, 5>{"not_changed", "challenge_required", "complete", "needs_reconciliation",
                                    "cleanup_pending"};

namespace kelto::runtime_control::management {

// How far a password change got.
struct PasswordChangeOutcome {
  credentials::rotation::RotationReceipt rotation;
  PasswordChangeStatus status = PasswordChangeStatus::not_changed;
  std::string reason_code;

  // {"rotation", "status", "reasonCode"}.
  [[nodiscard]] json::Value to_value() const {
    json::Value value = json::Object{};
    value.push("rotation", rotation.to_value());
    value.push("status", std::string(json::enum_names<PasswordChangeStatus>[static_cast<std::size_t>(status)]));
    value.push("reasonCode", reason_code);
    return value;
  }
};

// A password change an agent run prepared; `use_ref` names it for the
// execution.
struct ToolPasswordChangePreparation {
  std::string use_ref;
  std::string account_label;
  std::string destination_label;
  bool requires_confirmation = false;
  std::string confirmation_kind;  // "consent" or "account_choice"
  static constexpr auto keys = json::keys(
      json::required("useRef", &ToolPasswordChangePreparation::use_ref),
      json::required("accountLabel", &ToolPasswordChangePreparation::account_label),
      json::required("destinationLabel", &ToolPasswordChangePreparation::destination_label),
      json::required("requiresConfirmation", &ToolPasswordChangePreparation::requires_confirmation),
      json::required("confirmationKind", &ToolPasswordChangePreparation::confirmation_kind));
};

// What a preflight prepared for the step after the person's confirmation:
// the broker's own, handed back to it unread.
class PreparedChange {
 public:
  virtual ~PreparedChange() = default;
};

// A change, enrollment or recovery preflight: the two lines the
// confirmation shows (the account's label, the service's address), and what
// the confirmed step runs with.
struct ChangePreflight {
  std::string first_line;
  std::string second_line;
  std::shared_ptr<const PreparedChange> prepared;
};

// The provider an edit opens on, at the version the caller last saw.
struct ProviderVersion {
  std::string provider_ref;
  std::uint64_t expected_version = 0;
};

class CredentialChanges {
 public:
  static constexpr std::string_view kUnavailable = "credential_owner_unavailable";
  using Browser = std::shared_ptr<BrowserProcessManager>;
  using Cancelled = const std::atomic<bool>&;
  virtual ~CredentialChanges() = default;

  // ---------------------------------------------------------- token providers
  [[nodiscard]] virtual Result<json::Value> command_network_provider_status(const CredentialOwner& owner) = 0;
  // The token editor's ticket; no edited provider: a new one.
  [[nodiscard]] virtual Result<std::string> prepare_command_network_provider(
      const CredentialOwner& owner, const TokenProviderConfiguration& configuration,
      const std::optional<ProviderVersion>& edited) = 0;
  [[nodiscard]] virtual Result<json::Value> delete_command_network_provider(const CredentialOwner& owner,
                                                                            std::string_view provider_ref,
                                                                            std::uint64_t expected_version,
                                                                            Cancelled cancelled) = 0;

  // ---------------------------------------------------------- password import
  // The ticket of the export file's picker.
  [[nodiscard]] virtual Result<std::string> prepare_password_import_ticket(const CredentialOwner& owner) = 0;
  [[nodiscard]] virtual Result<std::vector<PasswordImportReceipt>> recent_password_imports(
      const CredentialOwner& owner) = 0;
  [[nodiscard]] virtual Result<PasswordImportReceipt> password_import_status(const CredentialOwner& owner,
                                                                             std::string_view operation_id) = 0;
  [[nodiscard]] virtual Result<PasswordImportReceipt> confirm_password_import(const CredentialOwner& owner,
                                                                              std::string_view operation_id,
                                                                              Cancelled cancelled) = 0;
  [[nodiscard]] virtual Result<PasswordImportReceipt> cancel_password_import(const CredentialOwner& owner,
                                                                             std::string_view operation_id) = 0;
  [[nodiscard]] virtual Result<credentials::AccountSummary> bind_imported_to_browser(const BindImported& request,
                                                                                    const Browser& browser,
                                                                                    Cancelled cancelled) = 0;

  // ---------------------------------------------------------- changes the person asks for
  [[nodiscard]] virtual Result<ChangePreflight> qualified_password_change_preflight(
      const CredentialOwner& owner, std::string_view account_ref, std::uint64_t expected_version) = 0;
  [[nodiscard]] virtual Result<PasswordChangeOutcome> execute_confirmed_password_change(
      const CredentialOwner& owner, std::string_view account_ref, const PreparedChange& plan, Cancelled cancelled) = 0;
  [[nodiscard]] virtual Result<ChangePreflight> prepare_password_service_enrollment(
      const CredentialOwner& owner, std::string_view account_ref, std::uint64_t expected_version) = 0;
  [[nodiscard]] virtual Result<PasswordServiceReceipt> enroll_confirmed_password_service(
      const CredentialOwner& owner, std::string_view account_ref, const PreparedChange& enrollment,
      Cancelled cancelled) = 0;
  [[nodiscard]] virtual Result<ChangePreflight> qualified_password_change_recovery_preflight(
      const CredentialOwner& owner, std::string_view account_ref, std::uint64_t expected_version) = 0;
  [[nodiscard]] virtual Result<PasswordChangeOutcome> execute_confirmed_password_change_recovery(
      const CredentialOwner& owner, std::string_view account_ref, const PreparedChange& plan, Cancelled cancelled) = 0;

  // ---------------------------------------------------------- changes of an agent run
  // The surface is passed as the request has it ("all" included).
  [[nodiscard]] virtual Result<ToolPasswordChangePreparation> prepare_tool_password_change(
      const PreparePasswordChange& request, CredentialSurface surface, const Browser& browser) = 0;
  // Asks the person itself, through `confirmations`, and stops when the
  // lifetime's flag is set.
  [[nodiscard]] virtual Result<PasswordChangeOutcome> execute_tool_password_change_with_enrollment(
      const CredentialOwner& owner, std::string_view run_id, std::string_view use_ref, bool human_confirmed,
      const Browser& browser, const ConfirmationParts& confirmations,
      const std::shared_ptr<std::atomic<bool>>& lifetime) = 0;
};

}  // namespace kelto::runtime_control::management

namespace kelto {

template <>
class Unavailable<runtime_control::management::CredentialChanges> final
    : public runtime_control::management::CredentialChanges {
  using Owner = runtime_control::management::CredentialOwner;
  using Receipt = runtime_control::management::PasswordImportReceipt;
  using Outcome = runtime_control::management::PasswordChangeOutcome;
  using Preflight = runtime_control::management::ChangePreflight;
  using Prepared = runtime_control::management::PreparedChange;

 public:
  Result<json::Value> command_network_provider_status(const Owner&) override { return refusal<CredentialChanges>(); }
  Result<std::string> prepare_command_network_provider(
      const Owner&, const runtime_control::management::TokenProviderConfiguration&,
      const std::optional<runtime_control::management::ProviderVersion>&) override {
    return refusal<CredentialChanges>();
  }
  Result<json::Value> delete_command_network_provider(const Owner&, std::string_view, std::uint64_t,
                                                      Cancelled) override {
    return refusal<CredentialChanges>();
  }
  Result<std::string> prepare_password_import_ticket(const Owner&) override { return refusal<CredentialChanges>(); }
  Result<std::vector<Receipt>> recent_password_imports(const Owner&) override { return refusal<CredentialChanges>(); }
  Result<Receipt> password_import_status(const Owner&, std::string_view) override {
    return refusal<CredentialChanges>();
  }
  Result<Receipt> confirm_password_import(const Owner&, std::string_view, Cancelled) override {
    return refusal<CredentialChanges>();
  }
  Result<Receipt> cancel_password_import(const Owner&, std::string_view) override {
    return refusal<CredentialChanges>();
  }
  Result<credentials::AccountSummary> bind_imported_to_browser(const runtime_control::management::BindImported&,
                                                              const Browser&, Cancelled) override {
    return refusal<CredentialChanges>();
  }
  Result<Preflight> qualified_password_change_preflight(const Owner&, std::string_view, std::uint64_t) override {
    return refusal<CredentialChanges>();
  }
  Result<Outcome> execute_confirmed_password_change(const Owner&, std::string_view, const Prepared&,
                                                    Cancelled) override {
    return refusal<CredentialChanges>();
  }
  Result<Preflight> prepare_password_service_enrollment(const Owner&, std::string_view, std::uint64_t) override {
    return refusal<CredentialChanges>();
  }
  Result<runtime_control::management::PasswordServiceReceipt> enroll_confirmed_password_service(
      const Owner&, std::string_view, const Prepared&, Cancelled) override {
    return refusal<CredentialChanges>();
  }
  Result<Preflight> qualified_password_change_recovery_preflight(
      const Owner&, std::string_view, std::uint64_t) override {
    return refusal<CredentialChanges>();
  }
  Result<Outcome> execute_confirmed_password_change_recovery(const Owner&, std::string_view, const Prepared&,
                                                             Cancelled) override {
    return refusal<CredentialChanges>();
  }
  Result<runtime_control::management::ToolPasswordChangePreparation> prepare_tool_password_change(
      const runtime_control::management::PreparePasswordChange&, runtime_control::management::CredentialSurface,
      const Browser&) override {
    return refusal<CredentialChanges>();
  }
  Result<Outcome> execute_tool_password_change_with_enrollment(const Owner&, std::string_view, std::string_view,
                                                               bool, const Browser&,
                                                               const runtime_control::management::ConfirmationParts&,
                                                               const std::shared_ptr<std::atomic<bool>>&) override {
    return refusal<CredentialChanges>();
  }
};

}  // namespace kelto
