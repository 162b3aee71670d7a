#pragma once

// The values that many credential-management requests carry, and the payload
// shapes that several actions share. Reading checks JSON types and key names
// only: contents (lengths, reference formats, versions, owners) are the
// entry's and the broker's to judge, each with its own reason code.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/record.hpp"
#include "runtime/credentials/device_auth/device_auth.hpp"
#include "runtime/credentials/types/owner.hpp"
#include "runtime/credentials/types/record.hpp"
#include "runtime/credentials/uses/run_mode.hpp"

namespace kelto::runtime_control::management {

using credentials::CredentialOwner;
using credentials::uses::CredentialRunMode;
using credentials::DeviceAction;
using credentials::MobileRelayScope;

// Where a saved login is used; "all" stands for no particular surface.
enum class CredentialSurface : std::uint8_t { all, in_app, chrome, native_app };

// The kind of a structured autofill record.
enum class AutofillCategory : std::uint8_t { payments, identity_documents, vehicles, travel };

// The kind of record an agent run may have filled.
enum class AgentAutofillCategory : std::uint8_t { contact_info, payments };

}  // namespace kelto::runtime_control::management

template <>
inline constexpr auto kelto::json::enum_names<kelto::runtime_control::management::CredentialSurface> =
    std::array<std::string_view, 4>{"all", "in_app", "chrome", "native_app"};
template <>
inline constexpr auto kelto::json::enum_names<kelto::runtime_control::management::AutofillCategory> =
    std::array<std::string_view, 4>{"payments", "identity_documents", "vehicles", "travel"};
template <>
inline constexpr auto kelto::json::enum_names<kelto::runtime_control::management::AgentAutofillCategory> =
    std::array<std::string_view, 2>{"contact_info", "payments"};

namespace kelto::runtime_control::management {

// One account of a bulk deletion.
struct AccountSelection {
  std::string account_ref;
  std::uint64_t expected_version = 0;

  friend bool operator==(const AccountSelection&, const AccountSelection&) = default;
  static constexpr auto keys = json::keys(json::required("account_ref", &AccountSelection::account_ref),
                                          json::required("expected_version", &AccountSelection::expected_version));
};

// A deletion the paired phone asks for, relayed as it was sent. The relay
// fields are checked against the desktop's binding before anything runs.
struct MobileDeleteRequest {
  CredentialOwner owner;
  MobileRelayScope relay_scope;
  std::string account_ref;
  std::uint64_t expected_version = 0;
  std::string request_id;
  std::string device_id;
  std::string host_id;
  std::string pairing_key_id;

  friend bool operator==(const MobileDeleteRequest&, const MobileDeleteRequest&) = default;
  static constexpr auto keys = json::keys(json::required("owner", &MobileDeleteRequest::owner),
                                          json::required("relay_scope", &MobileDeleteRequest::relay_scope),
                                          json::required("account_ref", &MobileDeleteRequest::account_ref),
                                          json::required("expected_version", &MobileDeleteRequest::expected_version),
                                          json::required("request_id", &MobileDeleteRequest::request_id),
                                          json::required("device_id", &MobileDeleteRequest::device_id),
                                          json::required("host_id", &MobileDeleteRequest::host_id),
                                          json::required("pairing_key_id", &MobileDeleteRequest::pairing_key_id));
};

// ---------------------------------------------------------------- payload shapes
// Actions with the same keys derive from one shape and add only their tag.

struct OwnerOnly {
  CredentialOwner owner;
  static constexpr auto keys = json::keys(json::required("owner", &OwnerOnly::owner));
};

// One saved login at the version the caller last saw.
struct AccountVersion {
  CredentialOwner owner;
  std::string account_ref;
  std::uint64_t expected_version = 0;
  static constexpr auto keys = json::keys(json::required("owner", &AccountVersion::owner),
                                          json::required("account_ref", &AccountVersion::account_ref),
                                          json::required("expected_version", &AccountVersion::expected_version));
};

// One in-app browser tab of a chat.
struct BrowserTab {
  CredentialOwner owner;
  std::string chat_id;
  std::string tab_id;
  static constexpr auto keys = json::keys(json::required("owner", &BrowserTab::owner),
                                          json::required("chat_id", &BrowserTab::chat_id),
                                          json::required("tab_id", &BrowserTab::tab_id));
};

// An earlier long operation (an import, a browser reset) by its identifier.
struct OwnerOperation {
  CredentialOwner owner;
  std::string operation_id;
  static constexpr auto keys = json::keys(json::required("owner", &OwnerOperation::owner),
                                          json::required("operation_id", &OwnerOperation::operation_id));
};

// A prepared use carried out for an agent run. `human_confirmed` is the
// runtime's claim, never the person's confirmation.
struct RunUse {
  CredentialOwner owner;
  std::string run_id;
  std::string use_ref;
  bool human_confirmed = false;
  static constexpr auto keys = json::keys(json::required("owner", &RunUse::owner),
                                          json::required("run_id", &RunUse::run_id),
                                          json::required("use_ref", &RunUse::use_ref),
                                          json::required("human_confirmed", &RunUse::human_confirmed));
};

// A use of one saved login that an agent run prepares at a destination.
struct RunAccountPreparation {
  CredentialOwner owner;
  std::string chat_id;
  std::string run_id;
  std::string account_ref;
  std::uint64_t expected_version = 0;
  std::string destination_ref;
  CredentialRunMode mode{};
  CredentialSurface surface{};
  static constexpr auto keys =
      json::keys(json::required("owner", &RunAccountPreparation::owner),
                 json::required("chat_id", &RunAccountPreparation::chat_id),
                 json::required("run_id", &RunAccountPreparation::run_id),
                 json::required("account_ref", &RunAccountPreparation::account_ref),
                 json::required("expected_version", &RunAccountPreparation::expected_version),
                 json::required("destination_ref", &RunAccountPreparation::destination_ref),
                 json::required("mode", &RunAccountPreparation::mode),
                 json::required("surface", &RunAccountPreparation::surface));
};

// The phone's deletion request alone.
struct MobileIntent {
  MobileDeleteRequest intent;
  static constexpr auto keys = json::keys(json::required("intent", &MobileIntent::intent));
};

// The phone's deletion request with the grant its prepare step returned.
struct MobileGrant {
  MobileDeleteRequest intent;
  std::string grant_id;
  static constexpr auto keys = json::keys(json::required("intent", &MobileGrant::intent),
                                          json::required("grant_id", &MobileGrant::grant_id));
};

// The phone's deletion request of a structured record.
struct MobileCategoryIntent {
  MobileDeleteRequest intent;
  AutofillCategory category{};
  static constexpr auto keys = json::keys(json::required("intent", &MobileCategoryIntent::intent),
                                          json::required("category", &MobileCategoryIntent::category));
};

}  // namespace kelto::runtime_control::management
