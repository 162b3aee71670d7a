#pragma once

// The requests of contact records, structured autofill records, payment fill
// and the agent's autofill. `security_code` is a switch (absent and null are
// off), never a code: no payload here carries a value of a record.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "runtime/channel/families/credential_management/requests/shared_types.hpp"

namespace kelto::runtime_control::management {

// One contact record at the version the caller last saw.
struct ContactVersion {
  CredentialOwner owner;
  std::string contact_ref;
  std::uint64_t expected_version = 0;
  static constexpr auto keys = json::keys(json::required("owner", &ContactVersion::owner),
                                          json::required("contact_ref", &ContactVersion::contact_ref),
                                          json::required("expected_version", &ContactVersion::expected_version));
};

// The form a probe of the tab found, named as its reply named it; these keys
// follow the filled record's own in a fill.
struct ProbedForm {
  std::uint64_t host_generation = 0;
  std::string document_id;
  std::string binding_id;
  std::string origin;
  static constexpr auto keys = json::keys(json::required("host_generation", &ProbedForm::host_generation),
                                          json::required("document_id", &ProbedForm::document_id),
                                          json::required("binding_id", &ProbedForm::binding_id),
                                          json::required("origin", &ProbedForm::origin));
};

struct ContactsStatus : OwnerOnly {
  static constexpr std::string_view tag = "contacts_status";
};

struct ContactPrepareAdd : OwnerOnly {
  static constexpr std::string_view tag = "contact_prepare_add";
};

struct ContactPrepareEdit : ContactVersion {
  static constexpr std::string_view tag = "contact_prepare_edit";
};

struct ContactDelete : ContactVersion {
  static constexpr std::string_view tag = "contact_delete";
};

struct ContactBrowserProbe : BrowserTab {
  static constexpr std::string_view tag = "contact_browser_probe";
};

struct ContactBrowserFill : BrowserTab, ProbedForm {
  static constexpr std::string_view tag = "contact_browser_fill";
  std::string contact_ref;
  std::uint64_t expected_version = 0;
  static constexpr auto keys =
      std::tuple_cat(json::extend(BrowserTab::keys, json::required("contact_ref", &ContactBrowserFill::contact_ref),
                                  json::required("expected_version", &ContactBrowserFill::expected_version)),
                     ProbedForm::keys);
};

// The structured records of one category.
struct OwnerCategory {
  CredentialOwner owner;
  AutofillCategory category{};
  static constexpr auto keys = json::keys(json::required("owner", &OwnerCategory::owner),
                                          json::required("category", &OwnerCategory::category));
};

struct StructuredAutofillStatus : OwnerCategory {
  static constexpr std::string_view tag = "structured_autofill_status";
};

struct StructuredAutofillPrepareAdd : OwnerCategory {
  static constexpr std::string_view tag = "structured_autofill_prepare_add";
  std::optional<bool> security_code;
  [[nodiscard]] bool takes_security_code() const noexcept { return security_code.value_or(false); }
  static constexpr auto keys = json::extend(
      OwnerCategory::keys, json::nullable("security_code", &StructuredAutofillPrepareAdd::security_code));
};

// One structured record of a category at the version the caller last saw.
struct StructuredRecordVersion : OwnerCategory {
  std::string record_ref;
  std::uint64_t expected_version = 0;
  static constexpr auto keys =
      json::extend(OwnerCategory::keys, json::required("record_ref", &StructuredRecordVersion::record_ref),
                   json::required("expected_version", &StructuredRecordVersion::expected_version));
};

struct StructuredAutofillPrepareEdit : StructuredRecordVersion {
  static constexpr std::string_view tag = "structured_autofill_prepare_edit";
  std::optional<bool> security_code;
  [[nodiscard]] bool takes_security_code() const noexcept { return security_code.value_or(false); }
  static constexpr auto keys = json::extend(
      StructuredRecordVersion::keys, json::nullable("security_code", &StructuredAutofillPrepareEdit::security_code));
};

struct StructuredAutofillPurgeSecurityCodes : OwnerOnly {
  static constexpr std::string_view tag = "structured_autofill_purge_security_codes";
};

struct StructuredAutofillDelete : StructuredRecordVersion {
  static constexpr std::string_view tag = "structured_autofill_delete";
};

struct PaymentBrowserProbe : BrowserTab {
  static constexpr std::string_view tag = "payment_browser_probe";
};

struct PaymentBrowserFill : BrowserTab, ProbedForm {
  static constexpr std::string_view tag = "payment_browser_fill";
  std::string record_ref;
  std::uint64_t expected_version = 0;
  std::optional<bool> security_code;  // none: the stored code is not filled
  [[nodiscard]] bool fills_security_code() const noexcept { return security_code.value_or(false); }
  static constexpr auto keys = json::extend(
      std::tuple_cat(json::extend(BrowserTab::keys, json::required("record_ref", &PaymentBrowserFill::record_ref),
                                  json::required("expected_version", &PaymentBrowserFill::expected_version)),
                     ProbedForm::keys),
      json::nullable("security_code", &PaymentBrowserFill::security_code));
};

// A tab an agent run would have a record of a category filled into.
struct AgentTab {
  CredentialOwner owner;
  std::string chat_id;
  std::string run_id;
  std::string tab_id;
  AgentAutofillCategory category{};
  static constexpr auto keys = json::keys(json::required("owner", &AgentTab::owner),
                                          json::required("chat_id", &AgentTab::chat_id),
                                          json::required("run_id", &AgentTab::run_id),
                                          json::required("tab_id", &AgentTab::tab_id),
                                          json::required("category", &AgentTab::category));
};

struct AgentAutofillRecords : AgentTab {
  static constexpr std::string_view tag = "agent_autofill_records";
};

struct PrepareAgentAutofill : AgentTab {
  static constexpr std::string_view tag = "prepare_agent_autofill";
  std::string record_ref;
  std::uint64_t expected_version = 0;
  CredentialRunMode mode{};
  static constexpr auto keys =
      json::extend(AgentTab::keys, json::required("record_ref", &PrepareAgentAutofill::record_ref),
                   json::required("expected_version", &PrepareAgentAutofill::expected_version),
                   json::required("mode", &PrepareAgentAutofill::mode));
};

struct ExecuteAgentAutofill : RunUse {
  static constexpr std::string_view tag = "execute_agent_autofill";
};

}  // namespace kelto::runtime_control::management
