#pragma once

// The credential-management request: one tagged union of the 62 actions,
// named by "action" and read with the whole control line, so a request the
// entry receives has every key of its action in its typed member. Reading
// checks JSON form only (the record rules of kelto_core/record.hpp): an
// enumeration is "name" or {"name": null}; "action" is a string, never an
// index; the array form starts with the action and may end early only where
// every left-out key is optional.
//
// Include this header only where a request is read or served: it declares
// every action's record, and the readers are instantiated in the family's
// payload codec alone.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/channel/families/credential_management/requests/accounts.hpp"
#include "runtime/channel/families/credential_management/requests/autofill.hpp"
#include "runtime/channel/families/credential_management/requests/import_phone.hpp"
#include "runtime/channel/protocol/records/carried.hpp"

namespace kelto::runtime_control {

namespace management {

// In the order of the action vocabulary.
using Request = std::variant<
    CommandNetworkStatus, CommandNetworkPrepare, CommandNetworkDelete, DeleteAccounts, BrowserDismiss, BrowserOffer,
    BrowserDecision, BrowserUse, LoginStatus, ContactsStatus, ContactPrepareAdd, ContactPrepareEdit, ContactDelete,
    ContactBrowserProbe, ContactBrowserFill, StructuredAutofillStatus, StructuredAutofillPrepareAdd,
    StructuredAutofillPrepareEdit, StructuredAutofillPurgeSecurityCodes, StructuredAutofillDelete,
    PaymentBrowserProbe, PaymentBrowserFill, AgentAutofillRecords, PrepareAgentAutofill, ExecuteAgentAutofill,
    PasswordImportTicket, PasswordImportRecent, PasswordImportStatus, PasswordImportConfirm, PasswordImportCancel,
    BindImported, PrepareEnrollment, Update, PrepareProtectedAction, Revoke, Delete, MobileDeletePrepare,
    MobileDeleteExecute, MobileDeleteStatus, MobileContactDeletePrepare, MobileContactDeleteExecute,
    MobileContactDeleteStatus, MobileStructuredDeletePrepare, MobileStructuredDeleteExecute,
    MobileStructuredDeleteStatus, Recover, Enable, Rename, Rebind, RequestPasswordChange, EnablePasswordChanges,
    RecoverPasswordChange, PrepareBrowserReset, CompleteBrowserReset, Accounts, PrepareSignIn, ExecuteSignIn,
    PreparePasswordChange, ExecutePasswordChange, CancelUse, PurgeProfile, InvalidateEnrollment>;

inline constexpr std::size_t kActionCount = std::variant_size_v<Request>;

// The action names in vocabulary order.
inline constexpr auto kActions = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::variant_alternative_t<I, Request>::tag...};
}(std::make_index_sequence<kActionCount>{});

static_assert(kActionCount == 62);
static_assert(
    [] {
      for (std::size_t i = 0; i < kActions.size(); ++i) {
        for (std::size_t j = i + 1; j < kActions.size(); ++j) {
          if (kActions[i] == kActions[j]) return false;
        }
      }
      return true;
    }(),
    "every action has its own name");

// The action name of a read request.
[[nodiscard]] inline std::string_view action_of(const Request& request) noexcept {
  return kActions[request.index()];
}

}  // namespace management

using ManagementRequest = management::Request;

namespace payload {

// "request" and nothing else read; other members beside it are passed over.
struct CredentialManagement : CarriedPayload<ManagementRequest> {};

}  // namespace payload

}  // namespace kelto::runtime_control

template <>
inline constexpr std::string_view kelto::json::tag_key<kelto::runtime_control::ManagementRequest> = "action";

// Read and written as every tagged union is, by the family's payload codec
// alone: declared here so that no other translation unit instantiates the
// readers of 62 records, and defined there so that actions of one payload
// shape share one reader.
template <>
struct kelto::json::Codec<kelto::runtime_control::ManagementRequest> {
  static Status read(Value& v, kelto::runtime_control::ManagementRequest& out);
  static void write(std::string& out, const kelto::runtime_control::ManagementRequest& request);
};
