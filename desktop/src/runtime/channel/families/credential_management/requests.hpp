#pragma once

// The credential-management family's request, carried whole under "request"
// and read by the credential broker. The connection's lifetime watch and the
// duplicate of its socket travel beside it, in the request context.

#include <array>
#include <string_view>

#include "runtime/channel/protocol/records/carried.hpp"

namespace kelto::runtime_control {

struct ManagementActions {
  static constexpr std::array<std::string_view, 62> actions = {
      "command_network_status",
      "command_network_prepare",
      "command_network_delete",
      "delete_accounts",
      "browser_dismiss",
      "browser_offer",
      "browser_decision",
      "browser_use",
      "status",
      "contacts_status",
      "contact_prepare_add",
      "contact_prepare_edit",
      "contact_delete",
      "contact_browser_probe",
      "contact_browser_fill",
      "structured_autofill_status",
      "structured_autofill_prepare_add",
      "structured_autofill_prepare_edit",
      "structured_autofill_purge_security_codes",
      "structured_autofill_delete",
      "payment_browser_probe",
      "payment_browser_fill",
      "agent_autofill_records",
      "prepare_agent_autofill",
      "execute_agent_autofill",
      "password_import_ticket",
      "password_import_recent",
      "password_import_status",
      "password_import_confirm",
      "password_import_cancel",
      "bind_imported",
      "prepare_enrollment",
      "update",
      "prepare_protected_action",
      "revoke",
      "delete",
      "mobile_delete_prepare",
      "mobile_delete_execute",
      "mobile_delete_status",
      "mobile_contact_delete_prepare",
      "mobile_contact_delete_execute",
      "mobile_contact_delete_status",
      "mobile_structured_delete_prepare",
      "mobile_structured_delete_execute",
      "mobile_structured_delete_status",
      "recover",
      "enable",
      "rename",
      "rebind",
      "request_password_change",
      "enable_password_changes",
      "recover_password_change",
      "prepare_browser_reset",
      "complete_browser_reset",
      "accounts",
      "prepare_sign_in",
      "execute_sign_in",
      "prepare_password_change",
      "execute_password_change",
      "cancel_use",
      "purge_profile",
      "invalidate_enrollment",
  };
};

// Until the credential family declares its request types, its requests
// travel in this checked but unread form.
using ManagementRequest = CarriedRequest<ManagementActions>;

namespace payload {

using CredentialManagement = CarriedPayload<ManagementRequest>;

}  // namespace payload

}  // namespace kelto::runtime_control
