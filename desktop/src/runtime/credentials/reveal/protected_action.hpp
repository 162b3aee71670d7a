#pragma once

// The reveal of a saved password after the device owner proved themselves:
// a ticket taken from the broker becomes, after the prompt, an authorized
// action that fetches the password alone and shows it in the reveal alert
// until the button, the flag or the authorization's 15 seconds close it.
// The password exists only from the broker read to the alert, in buffers
// wiped when released; it never reaches a log, an error or an answer.
//
// Reason codes: "credential_request_invalid", "credential_revoked",
// "credential_vault_session_unavailable", "credential_profile_revoked",
// "credential_version_conflict", "credential_account_ineligible",
// "credential_device_auth_expired", "credential_device_auth_cancelled",
// "credential_device_auth_scope_mismatch", the device-owner prompt's and
// record storage's.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_platform/native_dialogs.hpp"
#include "runtime/credentials/device_auth/device_auth.hpp"
#include "runtime/credentials/records/records.hpp"

namespace kelto::credentials {
class CredentialBroker;
struct BrokerState;
}  // namespace kelto::credentials

namespace kelto::credentials::reveal {

inline constexpr std::string_view kAlertTitle = "Saved password";
inline constexpr std::string_view kAlertExplanation = "Visible briefly on this device. Close this window when done.";
inline constexpr std::string_view kAlertButton = "Done";

// The password handed to the alert, with the flag that closes it and the
// instant after which it must not be shown.
struct RevealedPassword {
  SecretString password;
  DeviceAuthCancel cancelled;
  std::chrono::steady_clock::time_point expires_at;
};

class AuthenticatedProtectedAction {
 public:
  AuthenticatedProtectedAction(DeviceActionRequest request, DeviceActionAuthorization authorization,
                               DeviceAuthCancel cancelled)
      : request_(std::move(request)), authorization_(std::move(authorization)), cancelled_(std::move(cancelled)) {}

  // Consumes the authorization for exactly this request, then reads the
  // password through the broker.
  [[nodiscard]] Result<RevealedPassword> finish_reveal(CredentialBroker& broker) &&;

 private:
  DeviceActionRequest request_;
  DeviceActionAuthorization authorization_;
  DeviceAuthCancel cancelled_;
};

class PreparedProtectedAction {
 public:
  PreparedProtectedAction(DeviceActionRequest request, DeviceAuthCancel cancelled)
      : request_(std::move(request)), cancelled_(std::move(cancelled)) {}

  [[nodiscard]] const DeviceActionRequest& request() const noexcept { return request_; }
  [[nodiscard]] const DeviceAuthCancel& cancelled() const noexcept { return cancelled_; }

  // Blocks for the device-owner prompt; never on the main thread.
  [[nodiscard]] Result<AuthenticatedProtectedAction> authenticate(const DeviceAuthenticator& authenticator) &&;

 private:
  DeviceActionRequest request_;
  DeviceAuthCancel cancelled_;
};

// The account's record when it may be revealed: at `version`, enabled, not
// needing attention, without a rotation and not awaiting clean-up. Called
// with the state lock held.
[[nodiscard]] Result<records::VersionedRecord> eligible_record(CredentialBroker& broker, BrokerState& state,
                                                               const CredentialOwner& owner,
                                                               std::string_view account_ref, std::uint64_t version);

// The reveal alert (main thread only): "credential_device_auth_expired"
// when the flag is set or the expiry passed before it opens,
// "credential_device_auth_cancelled" when the flag closed it. The password
// is wiped on every path.
[[nodiscard]] Status present_revealed_password(platform::CredentialWindows& windows, RevealedPassword revealed);

}  // namespace kelto::credentials::reveal
