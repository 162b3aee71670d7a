// The broker's protected-action tickets and the three checks of a reveal:
// at preparation, when the ticket is taken, and when the password is read.

#include "runtime/credentials/broker/credential_broker.hpp"
#include "runtime/credentials/reveal/protected_action.hpp"
#include "runtime/credentials/run_cancellation/run_authority.hpp"
#include "runtime/credentials/types/identifiers.hpp"

namespace kelto::credentials {

namespace {

constexpr std::string_view kOwnerUnavailable = "credential_owner_unavailable";
constexpr std::string_view kExpired = "credential_device_auth_expired";
constexpr std::string_view kCancelled = "credential_device_auth_cancelled";

using run_cancellation::is_set;

}  // namespace

namespace reveal {

Result<records::VersionedRecord> eligible_record(CredentialBroker& broker, BrokerState& state,
                                                 const CredentialOwner& owner, std::string_view account_ref,
                                                 std::uint64_t version) {
  KELTO_TRY_STATUS(owner.validate());
  if (!lower_hex_id(account_ref) || version == 0) return fail("credential_request_invalid");
  if (state.revoked_paths.contains(KELTO_TRY(records::path(owner, account_ref)))) return fail("credential_revoked");
  // The session, then the owner's profile.
  vault::VaultSession& session = KELTO_TRY(broker.active_for_owner(state, owner));
  auto read = KELTO_TRY(records::read(session, owner, account_ref));
  if (read.version != version) return fail("credential_version_conflict");
  const auto& record = read.data;
  if (!record.enabled || record.requires_attention || record.rotation || record.cleanup_pending) {
    return fail("credential_account_ineligible");
  }
  return read;
}

Result<AuthenticatedProtectedAction> PreparedProtectedAction::authenticate(
    const DeviceAuthenticator& authenticator) && {
  auto authorization = KELTO_TRY(authenticator.authenticate(request_, cancelled_));
  return AuthenticatedProtectedAction(std::move(request_), std::move(authorization), std::move(cancelled_));
}

Result<RevealedPassword> AuthenticatedProtectedAction::finish_reveal(CredentialBroker& broker) && {
  if (request_.action() != DeviceAction::reveal_password) return fail("credential_device_auth_scope_mismatch");
  const auto expires_at = authorization_.expires_at();
  KELTO_TRY_STATUS(DeviceActionAuthorization::consume(std::move(authorization_), request_));
  if (is_set(cancelled_)) return fail(kCancelled);
  SecretString password = KELTO_TRY(broker.password_for_protected_action(request_, cancelled_));
  return RevealedPassword{std::move(password), std::move(cancelled_), expires_at};
}

Status present_revealed_password(platform::CredentialWindows& windows, RevealedPassword revealed) {
  shell::CredentialReveal alert{std::string(kAlertTitle), std::string(kAlertExplanation), std::string(kAlertButton),
                                std::move(revealed.password), revealed.expires_at};
  revealed.password.clear();
  if (is_set(revealed.cancelled) || std::chrono::steady_clock::now() >= revealed.expires_at) return fail(kExpired);
  KELTO_TRY_STATUS(windows.reveal(alert, revealed.cancelled));
  alert.secret.clear();
  if (is_set(revealed.cancelled)) return fail(kCancelled);
  return ok();
}

}  // namespace reveal

Result<std::string> CredentialBroker::prepare_protected_action(const CredentialOwner& owner,
                                                               std::string_view account_ref, std::uint64_t version,
                                                               DeviceAction action) {
  if (action == DeviceAction::copy_password) return fail("credential_device_auth_copy_unavailable");
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  KELTO_TRY_STATUS(register_management_request(cancelled));
  auto locked = KELTO_TRY(state_.lock(kOwnerUnavailable));
  BrokerState& state = *locked;
  std::string label = KELTO_TRY(reveal::eligible_record(*this, state, owner, account_ref, version)).data.account_label;
  auto request = KELTO_TRY(DeviceActionRequest::make(owner, std::string(account_ref), version,
                                                     DeviceAction::reveal_password, std::move(label)));
  const auto now = options_.session.clock();
  std::erase_if(state.protected_actions, [&](auto& entry) {
    if (entry.second.expires_at > now && !is_set(entry.second.cancelled)) return false;
    run_cancellation::set(entry.second.cancelled);
    return true;
  });
  if (state.protected_actions.size() >= reveal::kMaxLiveTickets) return fail("credential_busy");
  if (is_set(cancelled)) return fail(kCancelled);
  std::string handle = KELTO_TRY(fresh_id());
  state.protected_actions.emplace(
      handle, reveal::ProtectedActionTicket{std::move(request), now + reveal::kTicketLifetime, std::move(cancelled)});
  return handle;
}

Result<reveal::PreparedProtectedAction> CredentialBroker::take_protected_action(std::string_view handle) {
  if (!lower_hex_id(handle)) return fail("credential_request_invalid");
  auto locked = KELTO_TRY(state_.lock(kOwnerUnavailable));
  BrokerState& state = *locked;
  auto found = state.protected_actions.find(handle);
  if (found == state.protected_actions.end()) return fail(kExpired);
  reveal::ProtectedActionTicket ticket = std::move(found->second);
  state.protected_actions.erase(found);
  if (ticket.expires_at <= options_.session.clock() || is_set(ticket.cancelled)) {
    run_cancellation::set(ticket.cancelled);
    return fail(kExpired);
  }
  const auto& request = ticket.request;
  KELTO_TRY_STATUS(reveal::eligible_record(*this, state, request.owner(), request.account_ref(), request.version()));
  return reveal::PreparedProtectedAction(std::move(ticket.request), std::move(ticket.cancelled));
}

Result<SecretString> CredentialBroker::password_for_protected_action(const DeviceActionRequest& request,
                                                                     const DeviceAuthCancel& cancelled) {
  auto locked = KELTO_TRY(state_.lock(kOwnerUnavailable));
  if (is_set(cancelled)) return fail(kCancelled);
  auto read =
      KELTO_TRY(reveal::eligible_record(*this, *locked, request.owner(), request.account_ref(), request.version()));
  if (is_set(cancelled)) return fail(kCancelled);
  // Only the password leaves; the rest of the record is wiped with `read`.
  return SecretString(read.data.password.reveal());
}

}  // namespace kelto::credentials
