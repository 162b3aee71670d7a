#pragma once

// Contacts and structured autofill records: their listings, editors,
// deletions, the probes and fills of a browser tab, and the fills an
// agent run prepares and executes. Another part of the credential store
// provides it; until then every operation answers
// "credential_owner_unavailable".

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
#include "runtime/channel/families/credential_management/requests/autofill.hpp"

namespace kelto::runtime_control {
class BrowserProcessManager;
}

namespace kelto::runtime_control::management {

// What a listing shows of a contact record; never a value of it.
struct ContactSummary {
  std::string contact_ref;
  std::string label;
  std::uint64_t version = 0;
  static constexpr auto keys = json::keys(json::required("contactRef", &ContactSummary::contact_ref),
                                          json::required("label", &ContactSummary::label),
                                          json::required("version", &ContactSummary::version));
};

// What a listing shows of a structured autofill record.
struct StructuredSummary {
  AutofillCategory category{};
  std::string record_ref;
  std::string label;
  std::uint64_t version = 0;
  static constexpr auto keys = json::keys(json::required("category", &StructuredSummary::category),
                                          json::required("recordRef", &StructuredSummary::record_ref),
                                          json::required("label", &StructuredSummary::label),
                                          json::required("version", &StructuredSummary::version));
};

// The record an editor opens on, at the version the caller last saw; none
// opens an empty editor.
struct EditedRecord {
  std::string reference;
  std::uint64_t expected_version = 0;
};

// What the person is shown before a prepared agent fill that needs their
// confirmation runs.
struct AgentFillConfirmation {
  std::string record_label;
  std::string origin;
};

using BrowserManager = std::shared_ptr<BrowserProcessManager>;

class AutofillSurfaces {
 public:
  static constexpr std::string_view kUnavailable = "credential_owner_unavailable";
  virtual ~AutofillSurfaces() = default;

  [[nodiscard]] virtual Result<std::vector<ContactSummary>> list_contacts(const CredentialOwner& owner) = 0;
  // The editor's ticket.
  [[nodiscard]] virtual Result<std::string> prepare_contact_editor(const CredentialOwner& owner,
                                                                   const std::optional<EditedRecord>& existing) = 0;
  virtual Status delete_contact(const CredentialOwner& owner, std::string_view contact_ref,
                                std::uint64_t expected_version) = 0;
  [[nodiscard]] virtual Result<json::Value> browser_contact_probe(const CredentialOwner& owner,
                                                                  std::string_view chat_id, std::string_view tab_id,
                                                                  const BrowserManager& browser) = 0;
  // Gives up with its own cancellation code once `cancelled` is set.
  [[nodiscard]] virtual Result<json::Value> browser_contact_fill(const ContactBrowserFill& fill,
                                                                 const std::atomic<bool>& cancelled,
                                                                 const BrowserManager& browser) = 0;

  [[nodiscard]] virtual Result<std::vector<StructuredSummary>> list_structured_autofill(
      const CredentialOwner& owner, AutofillCategory category) = 0;
  // The editor's ticket; `security_code` lets the editor take a card's code.
  [[nodiscard]] virtual Result<std::string> prepare_structured_editor_with(
      const CredentialOwner& owner, AutofillCategory category, const std::optional<EditedRecord>& existing,
      bool security_code) = 0;
  // How many stored security codes were removed.
  [[nodiscard]] virtual Result<std::uint64_t> purge_security_codes(const CredentialOwner& owner) = 0;
  virtual Status delete_structured_autofill(const CredentialOwner& owner, AutofillCategory category,
                                            std::string_view record_ref, std::uint64_t expected_version) = 0;
  [[nodiscard]] virtual Result<json::Value> browser_payment_probe(const CredentialOwner& owner,
                                                                  std::string_view chat_id, std::string_view tab_id,
                                                                  const BrowserManager& browser) = 0;
  [[nodiscard]] virtual Result<json::Value> browser_payment_fill(const PaymentBrowserFill& fill,
                                                                 const std::atomic<bool>& cancelled,
                                                                 const BrowserManager& browser) = 0;

  [[nodiscard]] virtual Result<json::Value> agent_autofill_records(const AgentAutofillRecords& request,
                                                                   const BrowserManager& browser) = 0;
  [[nodiscard]] virtual Result<json::Value> prepare_agent_autofill(const PrepareAgentAutofill& request,
                                                                   const BrowserManager& browser) = 0;
  // Whether the prepared use must be confirmed by the person before it
  // runs, and what the confirmation names; nothing when it need not be.
  [[nodiscard]] virtual Result<std::optional<AgentFillConfirmation>> agent_autofill_confirmation(
      const CredentialOwner& owner, std::string_view run_id, std::string_view use_ref) = 0;
  [[nodiscard]] virtual Result<json::Value> execute_agent_autofill(const CredentialOwner& owner,
                                                                   std::string_view run_id, std::string_view use_ref,
                                                                   bool human_confirmed,
                                                                   const BrowserManager& browser) = 0;
};

}  // namespace kelto::runtime_control::management

namespace kelto {

template <>
class Unavailable<runtime_control::management::AutofillSurfaces> final
    : public runtime_control::management::AutofillSurfaces {
  using Owner = runtime_control::management::CredentialOwner;
  using Category = runtime_control::management::AutofillCategory;
  using Edited = std::optional<runtime_control::management::EditedRecord>;
  using Browser = runtime_control::management::BrowserManager;
  using Cancelled = const std::atomic<bool>&;

 public:
  Result<std::vector<runtime_control::management::ContactSummary>> list_contacts(const Owner&) override {
    return refusal<AutofillSurfaces>();
  }
  Result<std::string> prepare_contact_editor(const Owner&, const Edited&) override {
    return refusal<AutofillSurfaces>();
  }
  Status delete_contact(const Owner&, std::string_view, std::uint64_t) override { return refusal<AutofillSurfaces>(); }
  Result<json::Value> browser_contact_probe(const Owner&, std::string_view, std::string_view,
                                            const Browser&) override {
    return refusal<AutofillSurfaces>();
  }
  Result<json::Value> browser_contact_fill(const runtime_control::management::ContactBrowserFill&, Cancelled,
                                           const Browser&) override {
    return refusal<AutofillSurfaces>();
  }
  Result<std::vector<runtime_control::management::StructuredSummary>> list_structured_autofill(const Owner&,
                                                                                              Category) override {
    return refusal<AutofillSurfaces>();
  }
  Result<std::string> prepare_structured_editor_with(const Owner&, Category, const Edited&, bool) override {
    return refusal<AutofillSurfaces>();
  }
  Result<std::uint64_t> purge_security_codes(const Owner&) override { return refusal<AutofillSurfaces>(); }
  Status delete_structured_autofill(const Owner&, Category, std::string_view, std::uint64_t) override {
    return refusal<AutofillSurfaces>();
  }
  Result<json::Value> browser_payment_probe(const Owner&, std::string_view, std::string_view,
                                            const Browser&) override {
    return refusal<AutofillSurfaces>();
  }
  Result<json::Value> browser_payment_fill(const runtime_control::management::PaymentBrowserFill&, Cancelled,
                                           const Browser&) override {
    return refusal<AutofillSurfaces>();
  }
  Result<json::Value> agent_autofill_records(const runtime_control::management::AgentAutofillRecords&,
                                             const Browser&) override {
    return refusal<AutofillSurfaces>();
  }
  Result<json::Value> prepare_agent_autofill(const runtime_control::management::PrepareAgentAutofill&,
                                             const Browser&) override {
    return refusal<AutofillSurfaces>();
  }
  Result<std::optional<runtime_control::management::AgentFillConfirmation>> agent_autofill_confirmation(
      const Owner&, std::string_view, std::string_view) override {
    return refusal<AutofillSurfaces>();
  }
  Result<json::Value> execute_agent_autofill(const Owner&, std::string_view, std::string_view, bool,
                                             const Browser&) override {
    return refusal<AutofillSurfaces>();
  }
};

}  // namespace kelto
