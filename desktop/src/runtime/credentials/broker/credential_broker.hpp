#pragma once

// The one object that holds the credential state, one per runtime session:
// the closed flag, the poison-aware state lock over the staged and the
// active secret-store session, the renewal thread, the capture coordinator,
// the run authority with its use controls, the Chrome admissions and
// authority, the registry of management requests, the three session
// operations of the control channel (admit, activate, discard), account
// listing, shut-down, and the computer-use history operations.
//
// Locks, when more than one is held: state, then the use controls, then the
// Chrome admissions; the state lock is never asked for while the use
// controls are held, and every other lock is taken alone. A lock left
// poisoned answers "credential_owner_unavailable" for the broker's life
// (availability reads it as no session) and never ends the caller. Every history operation runs in the
// broker frame: its arguments are checked first, then a closed broker or a
// poisoned lock answers "computer_history_vault_key_unavailable", a missing
// active session "credential_vault_session_unavailable", and the body runs
// with the active session while the lock is held.
//
// Created only through `create`: the renewal thread holds a weak reference,
// so the broker goes when its last owner lets go.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>
#include <vector>

#include "kelto_core/required.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_core/sync.hpp"
#include "kelto_core/unavailable.hpp"
#include "runtime/credentials/broker/broker_hooks.hpp"
#include "runtime/credentials/broker/capture_coordinator.hpp"
#include "runtime/credentials/broker/chrome_authority.hpp"
#include "runtime/credentials/enrollment/entry.hpp"
#include "runtime/credentials/enrollment/ticket.hpp"
#include "runtime/credentials/exposure/registry.hpp"
#include "runtime/credentials/history/history.hpp"
#include "runtime/credentials/lifecycle/changes.hpp"
#include "runtime/credentials/lifecycle/delete_status.hpp"
#include "runtime/credentials/lifecycle/mobile_delete.hpp"
#include "runtime/credentials/lifecycle/profile_purge.hpp"
#include "runtime/credentials/lifecycle/revocation_store.hpp"
#include "runtime/credentials/reveal/ticket.hpp"
#include "runtime/credentials/rotation/rotation.hpp"
#include "runtime/credentials/run_cancellation/run_authority.hpp"
#include "runtime/credentials/types/owner.hpp"
#include "runtime/credentials/types/record.hpp"
#include "runtime/credentials/uses/use_lease.hpp"
#include "runtime/credentials/vault/vault_session.hpp"

namespace kelto::credentials {

// The renewal thread's logical name; Linux keeps 15 bytes of it.
inline constexpr std::string_view kRenewalThreadName = "credential-vault-renewal";
inline constexpr const char* kRenewalThreadOsName = "cred-vault-renw";

// At most this many management requests run at once.
inline constexpr std::size_t kMaxManagementRequests = 32;
// An owner with more stored records than this cannot be listed.
inline constexpr std::size_t kMaxOwnerRecords = 1024;

struct BrokerState {
  std::optional<vault::VaultSession> session;         // active
  std::optional<vault::VaultSession> staged_session;  // admitted, not yet active
  // Pending enrollments by handle; at most 16 live.
  std::map<std::string, enrollment::EnrollmentTicket, std::less<>> enrollments;
  // Prepared reveals by handle; at most 16 live.
  std::map<std::string, reveal::ProtectedActionTicket, std::less<>> protected_actions;
  // Phone delete grants of logins, contacts and structured records; at most
  // 32 live in each.
  lifecycle::MobileDeleteGrants mobile_login_delete_grants;
  lifecycle::MobileDeleteGrants mobile_contact_delete_grants;
  lifecycle::MobileDeleteGrants mobile_structured_delete_grants;
  // Prepared saved-login uses by handle; at most 128.
  std::map<std::string, uses::UseLease, std::less<>> prepared_uses;
  // Record paths whose account is revoked or pending deletion.
  std::set<std::string, std::less<>> revoked_paths;
  // The credential journals; none until they are opened at the session's
  // start.
  std::optional<lifecycle::RevocationStore> journals;
  // Set when an activation failed with "credential_exposure_unverified":
  // exposure recovery must run before a session is activated. Cleared by an
  // activation.
  bool exposure_recovery_pending = false;
};

// The management requests' cancel flags; a request that ends drops its flag.
using ManagementRequests = std::vector<std::weak_ptr<std::atomic<bool>>>;

struct CredentialBrokerOptions {
  std::string runtime_session_id;
  // How sessions are unwrapped (clock, entropy, exchange limits).
  vault::SessionOptions session;
  std::chrono::milliseconds renewal_interval{1000};
  // The steps of the credential store's other parts.
  Required<BrokerHooks> hooks;
  // Where new history keys and phone delete grant ids come from.
  EntropySource entropy = system_entropy();
  // The browser and native sides that saved-login uses fill through.
  uses::UseServices use_services{};
  // The command-network entries a profile purge cancels and deletes.
  std::shared_ptr<lifecycle::ProfileNetworkEntries> profile_network_entries =
      std::make_shared<lifecycle::ProfileNetworkEntries>();
  // The contacts and structured records a phone may delete.
  std::shared_ptr<lifecycle::MobileDeleteRecords> mobile_delete_records =
      unavailable<lifecycle::MobileDeleteRecords>();
  // The capture protection that the exposure recovery journal restores.
  std::shared_ptr<exposure::ExposureRegistry> exposure_registry = exposure::ExposureRegistry::global();
};

class CredentialBroker : public std::enable_shared_from_this<CredentialBroker> {
  struct Passkey {};

 public:
  [[nodiscard]] static std::shared_ptr<CredentialBroker> create(CredentialBrokerOptions options);
  CredentialBroker(Passkey, CredentialBrokerOptions options);
  CredentialBroker(const CredentialBroker&) = delete;
  CredentialBroker& operator=(const CredentialBroker&) = delete;
  // Stops the renewal thread; the sessions' tokens are wiped, not revoked
  // (that is `shutdown`'s).
  ~CredentialBroker();

  // ---- the secret-store session operations of the control channel

  // Unwraps the grant into the staged slot, revoking a session staged
  // before; "credential_owner_unavailable" while stopping or without a
  // runtime session. The wrapping token is wiped.
  [[nodiscard]] Status admit(std::string_view endpoint, SecretString wrapping_token);
  // Makes the staged session the active one (renewed if due, exposure
  // restored, recorded purges and revocations re-applied with it), revoking
  // the previous active one, and starts the renewal thread once.
  [[nodiscard]] Status activate();
  // Revokes the active and the staged session; the first failed revocation's
  // code, else a failure of clearing the login offers.
  [[nodiscard]] Status discard();
  // Cancels the management requests, clears the browser offers, closes the
  // broker, withdraws execution authority, stops the renewal thread, then
  // revokes the active and the staged session. The first failed revocation's
  // code, else the offers' clean-up's; a poisoned registry of management
  // requests stops it before anything else.
  [[nodiscard]] Status shutdown();
  // Before the browser's checkpoint is taken: prepared handles go, running
  // management requests are cancelled and browser offers cleared.
  [[nodiscard]] Status freeze_browser_checkpoint();

  [[nodiscard]] bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  // For the steps that run on the active session under the state lock.
  [[nodiscard]] Guarded<BrokerState>& state() noexcept { return state_; }
  [[nodiscard]] bool exposure_recovery_pending();
  [[nodiscard]] bool renewal_running() const;

  // ---- availability

  // An open broker with an active session.
  [[nodiscard]] bool available();
  // Why `available` is false: "credential_exposure_recovery_pending" while
  // exposure recovery must run first, else "credential_vault_session_unavailable".
  [[nodiscard]] std::string_view unavailable_reason();
  // The active session for an owner whose profile is not being purged;
  // called with the state lock held.
  [[nodiscard]] Result<std::reference_wrapper<vault::VaultSession>> active_for_owner(BrokerState& state,
                                                                                     const CredentialOwner& owner);

  // ---- capture protection

  // Keeps the first coordinator; a second one is refused
  // ("credential_capture_unavailable").
  [[nodiscard]] Status attach_capture_coordinator(std::shared_ptr<CredentialCaptureCoordinator> coordinator);
  // Asked with no lock held; "credential_capture_unavailable" without a
  // coordinator or when it refuses.
  [[nodiscard]] Result<std::unique_ptr<CaptureProtection>> protect_entry();

  // ---- management requests

  // "credential_busy" while 32 registered requests are still running.
  [[nodiscard]] Status register_management_request(const std::shared_ptr<std::atomic<bool>>& flag);
  [[nodiscard]] Status cancel_management_requests();

  // ---- execution authority

  [[nodiscard]] run_cancellation::RunAuthority& run_authority() noexcept { return run_authority_; }
  [[nodiscard]] BrokerChromeAdmissions& chrome_admissions() noexcept { return chrome_admissions_; }
  // Cancels every outstanding use: command-network keys, every registered
  // use, every pending and admitted Chrome exchange. Poisoned locks are
  // skipped.
  void invalidate_execution_authority();
  // "credential_use_in_progress" when an admitted Chrome use of the account
  // was running (it is now cancelled).
  [[nodiscard]] Status cancel_admitted_chrome_use(const CredentialOwner& owner, std::string_view account_ref);
  // The same for every registered use of the profile that Chrome admitted.
  [[nodiscard]] Status cancel_admitted_chrome_profile_uses(std::string_view profile_id);
  // Creates the session's Chrome authority once; a second attachment, or a
  // poisoned slot, is "credential_chrome_authority_unavailable".
  [[nodiscard]] Result<std::shared_ptr<ChromeCredentialAuthority>> attach_chrome_authority();
  [[nodiscard]] Result<std::shared_ptr<ChromeCredentialAuthority>> chrome();

  // ---- accounts

  // The owner's saved logins in the store's order, each with its pending
  // lifecycle status or "revoked" where that applies.
  [[nodiscard]] Result<std::vector<AccountSummary>> list_accounts(const CredentialOwner& owner);

  // ---- use of saved logins
  //
  // A use is prepared (checked, registered for cancellation, leased under a
  // one-time handle for 60 s) and then executed: the record is checked again
  // and marked in flight under the state lock, which stays held through the
  // fill and the settling, so nothing changes the record or the revocations
  // while a secret is being filled.

  // The owner's enabled logins for the destination that need no attention,
  // clean-up or rotation and are not revoked, in the store's order.
  [[nodiscard]] Result<std::vector<AccountSummary>> eligible_accounts_for_destination(const CredentialOwner& owner,
                                                                                      const Destination& destination);
  // The same for a sign-in page of the in-app browser, prepared afresh; the
  // page must have been offered for `account_scope`.
  [[nodiscard]] Result<std::vector<AccountSummary>> eligible_browser_accounts(const CredentialOwner& owner,
                                                                              uses::BrowserContext& context,
                                                                              std::string_view account_scope,
                                                                              std::string_view destination_ref);
  // A saved sign-in on an in-app browser page.
  [[nodiscard]] Result<uses::PreparedUse> prepare_saved_sign_in(const uses::SavedSignInRequest& request,
                                                                uses::BrowserContext& context,
                                                                std::string_view account_scope,
                                                                std::string_view destination_ref);
  // Leases a use of the requested login for the target; the record itself
  // is not changed.
  [[nodiscard]] Result<uses::PreparedUse> prepare_use_target(const uses::SavedSignInRequest& request,
                                                             uses::PreparedUseTarget target,
                                                             std::size_t eligible_accounts);
  // Consumes the handle and fills the login; the outcome's reason code and
  // certainty are the delivery's unless cancellation or settling overrode
  // them. `context` is the browser the fill runs in (unused for a native
  // target).
  [[nodiscard]] Result<CredentialReceipt> execute_saved_sign_in(const CredentialOwner& owner,
                                                                std::string_view account_ref,
                                                                std::string_view handle, bool confirmed,
                                                                uses::BrowserContext& context);
  // A shared copy of the attached coordinator; "credential_capture_unavailable"
  // without one.
  [[nodiscard]] Result<std::shared_ptr<CredentialCaptureCoordinator>> attached_capture_coordinator();

  // ---- enrollment
  //
  // Every operation takes the state lock ("credential_owner_unavailable"
  // when poisoned); none holds it while a window is open, so completion
  // checks again everything preparation checked.

  // Reserves a ticket for a new login, or for an update of `account` at the
  // version its caller saw; gives its one-time handle. At most 16 live
  // tickets ("credential_enrollment_busy"); expired and cancelled ones are
  // pruned first.
  [[nodiscard]] Result<std::string> prepare_enrollment(const CredentialOwner& owner, const Destination& destination,
                                                       std::string_view label,
                                                       std::optional<enrollment::ExistingAccount> account = {});
  // Makes a pending ticket's prompt the approval of a new destination.
  [[nodiscard]] Status set_enrollment_rebind(std::string_view handle);
  // Replaces a pending ticket's presentation with the browser flow's own.
  [[nodiscard]] Status set_browser_enrollment_presentation(std::string_view handle, std::string presentation);
  // Unknown, expired or cancelled tickets: "credential_enrollment_expired".
  [[nodiscard]] Result<EntryPrompt> enrollment_prompt(std::string_view handle);
  [[nodiscard]] Result<std::shared_ptr<std::atomic<bool>>> enrollment_cancellation(std::string_view handle);
  // Consumes the ticket whatever happens and writes the typed pair (wiped
  // on every path) as a new record, or over the account it updates; the
  // record's older versions are then destroyed.
  [[nodiscard]] Result<AccountSummary> complete_enrollment(std::string_view handle, SecretPair pair);
  // Removes the ticket and sets its flag; an unknown handle is not an error.
  [[nodiscard]] Status cancel_enrollment(std::string_view handle);
  // The running management requests, the browser login offers, then every
  // pending ticket.
  [[nodiscard]] Status invalidate_enrollments();

  // ---- edits of a saved login
  //
  // Rename writes at once under the state lock; update and rebind only
  // reserve an enrollment ticket (the record changes when its window
  // completes). All three first check the session, the profile's fence, the
  // stored record and its version.

  // A new label (1 to 80 bytes, nothing unsafe to show), written over the
  // version the caller saw; every use prepared for the account is dropped.
  [[nodiscard]] Result<AccountSummary> rename_account(const CredentialOwner& owner, std::string_view account_ref,
                                                      std::uint64_t expected_version, std::string_view label);
  // A ticket to type the login's user name and password again; its label
  // and destination stay. Undestroyed older versions go first.
  [[nodiscard]] Result<std::string> prepare_update(const CredentialOwner& owner, std::string_view account_ref,
                                                   std::uint64_t expected_version);
  // A ticket to move the login to `destination`, marked as a rebind; the
  // surface that resolved the destination attaches its own data to it.
  [[nodiscard]] Result<std::string> prepare_rebind(const CredentialOwner& owner, std::string_view account_ref,
                                                   std::uint64_t expected_version, const Destination& destination);

  // ---- protected reveal

  // Reserves a reveal of the account's password at `version` for 60
  // seconds and gives its one-time handle; the copy action is refused
  // ("credential_device_auth_copy_unavailable"). The ticket's flag is
  // registered as a running management request.
  [[nodiscard]] Result<std::string> prepare_protected_action(const CredentialOwner& owner,
                                                             std::string_view account_ref, std::uint64_t version,
                                                             DeviceAction action);
  // Takes the ticket out (single use) and checks the account again.
  [[nodiscard]] Result<reveal::PreparedProtectedAction> take_protected_action(std::string_view handle);
  // The account's password alone, checked a third time; "credential_device_auth_cancelled"
  // once the flag is set.
  [[nodiscard]] Result<SecretString> password_for_protected_action(const DeviceActionRequest& request,
                                                                   const DeviceAuthCancel& cancelled);

  // ---- lifecycle changes

  // Revokes or deletes a saved login: the intent is journaled and the login
  // fenced before the store is touched. Failures before the journal write
  // are codes; every outcome after it is a receipt (pending, needs review,
  // needs confirmation, or done).
  [[nodiscard]] Result<lifecycle::LifecycleReceipt> change_account_lifecycle(
      const CredentialOwner& owner, std::string_view account_ref, std::uint64_t expected_version,
      lifecycle::Action action, const run_cancellation::CancelFlag& cancelled = {});
  // Enables a revoked login again (refused while a deletion is pending) and
  // lifts its fence.
  [[nodiscard]] Result<lifecycle::LifecycleReceipt> enable_account(const CredentialOwner& owner,
                                                                   std::string_view account_ref,
                                                                   std::uint64_t expected_version);
  // What the forget-rotation confirmation of a pending deletion shows.
  [[nodiscard]] Result<std::string> account_deletion_confirmation_label(const CredentialOwner& owner,
                                                                        std::string_view account_ref,
                                                                        std::uint64_t expected_version,
                                                                        std::string_view operation_id);
  // Completes a pending deletion the person approved, or cancels it (not
  // approved, or the flag set), which lifts the fence unless older work of
  // the login stays recorded.
  [[nodiscard]] Result<lifecycle::LifecycleReceipt> complete_account_deletion_cancellable(
      const CredentialOwner& owner, std::string_view account_ref, std::uint64_t expected_version,
      std::string_view operation_id, bool approved, const run_cancellation::CancelFlag& cancelled);

  // ---- journals and reconciliation

  // Opens the credential journals once, before any secret-store session,
  // and fences every login they hold recorded work for;
  // "credential_revocation_storage_unavailable" when a session is active or
  // the journals are open already, else the journals' own code.
  [[nodiscard]] Status initialize_credential_journals(const std::filesystem::path& state_root,
                                                      const std::filesystem::path& exposure_root);
  // The lifecycle status of one login for account recovery; without an
  // active session only a pending change at `version` is answered.
  [[nodiscard]] Result<lifecycle::LifecycleReceipt> recovery_status(const CredentialOwner& owner,
                                                                   std::string_view account_ref,
                                                                   std::uint64_t version);

  // ---- password rotation

  // The state lock as a rotation step sees it (the lock goes with the
  // object); "credential_owner_unavailable" when the broker is shut down or
  // the lock is poisoned.
  [[nodiscard]] Result<std::unique_ptr<rotation::LockedState>> lock_rotation_state();
  // The locked state for a step on the account: the record path, the lock,
  // the journals, the owner's profile, then, if asked, the cancellation of an
  // admitted Chrome use of the account.
  [[nodiscard]] Result<std::unique_ptr<rotation::LockedState>> rotation_access_state(const CredentialOwner& owner,
                                                                                    std::string_view account_ref,
                                                                                    bool cancel_chrome_use);
  // The steps that take the lock themselves; each first stops an admitted
  // Chrome use of the account.
  [[nodiscard]] Result<rotation::RotationReceipt> promote_password_rotation(const CredentialOwner& owner,
                                                                          std::string_view account_ref,
                                                                          std::uint64_t expected_version,
                                                                          std::string_view transaction_id);
  [[nodiscard]] Result<rotation::RotationReceipt> finish_rotation_cleanup(const CredentialOwner& owner,
                                                                        std::string_view account_ref,
                                                                        std::uint64_t expected_version,
                                                                        std::string_view transaction_id);
  [[nodiscard]] Result<rotation::RotationReceipt> abort_rotation_before_release(const CredentialOwner& owner,
                                                                              std::string_view account_ref,
                                                                              std::uint64_t expected_version,
                                                                              std::string_view transaction_id);

  // ---- account recovery

  // Moves a login that an interrupted rotation or undestroyed old versions
  // block forward from what is stored, without contacting its destination,
  // and answers its recovery status afterwards; any other status comes back
  // as it is, without the state lock.
  [[nodiscard]] Result<lifecycle::LifecycleReceipt> recover_account(const CredentialOwner& owner,
                                                                   std::string_view account_ref,
                                                                   std::uint64_t expected_version);

  // ---- profile purge

  // Starts or resumes the purge of the owner's profile; the receipt asks for
  // the user's confirmation when a login's rotation would be forgotten.
  [[nodiscard]] Result<lifecycle::ProfilePurgeReceipt> purge_profile_credentials_cancellable(
      const CredentialOwner& owner, bool confirm_forget_rotation, const std::atomic<bool>& cancelled);
  // Completes a purge that stopped for that confirmation with the user's
  // answer; declining drops the purge.
  [[nodiscard]] Result<lifecycle::ProfilePurgeReceipt> complete_profile_purge_cancellable(
      const CredentialOwner& owner, std::string_view operation_id, bool proceed, const std::atomic<bool>& cancelled);

  // ---- phone deletes

  // A grant id valid for 60 seconds for exactly this request.
  [[nodiscard]] Result<std::string> prepare_mobile_delete_grant(lifecycle::MobileDeleteBinding binding);
  [[nodiscard]] Result<std::string> prepare_mobile_contact_delete_grant(lifecycle::MobileDeleteBinding binding);
  [[nodiscard]] Result<std::string> prepare_mobile_structured_delete_grant(lifecycle::MobileDeleteBinding binding,
                                                                           std::size_t category);
  // Takes the grant, records the accepted receipt and deletes the record;
  // a login's deletion goes through the revocation journal.
  [[nodiscard]] Result<lifecycle::LifecycleReceipt> execute_mobile_delete_grant(
      std::string_view grant_id, lifecycle::MobileDeleteBinding binding, const std::atomic<bool>& cancelled);
  [[nodiscard]] Result<lifecycle::MobileDeleteStatus> execute_mobile_contact_delete_grant(
      std::string_view grant_id, lifecycle::MobileDeleteBinding binding, const std::atomic<bool>& cancelled);
  [[nodiscard]] Result<lifecycle::MobileDeleteStatus> execute_mobile_structured_delete_grant(
      std::string_view grant_id, lifecycle::MobileDeleteBinding binding, std::size_t category,
      const std::atomic<bool>& cancelled);

  // ---- computer-use history keys and scope digests

  [[nodiscard]] Result<std::vector<std::string>> history_key_references(std::string_view history_namespace);
  [[nodiscard]] Result<history::HistoryVaultKey> history_key_load_or_create(std::string_view history_namespace);
  [[nodiscard]] Result<history::HistoryVaultKey> history_key_load(std::string_view history_namespace,
                                                                  std::string_view reference);
  [[nodiscard]] Status history_key_destroy(std::string_view history_namespace, std::string_view reference);
  [[nodiscard]] Result<history::Digest> history_scope_digest(std::string_view history_namespace,
                                                             std::string_view reference, std::string_view kind,
                                                             std::span<const std::string> values);

  // ---- computer-use history namespace registrations and pause controls

  [[nodiscard]] Status history_namespace_register(const history::WorkspaceIdentity& identity,
                                                  std::string_view history_namespace);
  [[nodiscard]] Result<std::vector<std::string>> history_profile_namespaces(std::string_view profile_id);
  [[nodiscard]] Result<std::vector<std::string>> history_workspace_namespaces(
      const history::WorkspaceIdentity& identity);
  [[nodiscard]] Result<bool> history_workspace_paused(const history::WorkspaceIdentity& identity);
  [[nodiscard]] Status history_workspace_set_paused(const history::WorkspaceIdentity& identity, bool paused);
  [[nodiscard]] Result<std::vector<std::string>> history_profile_workspace_digests(std::string_view profile_id);
  [[nodiscard]] Status history_workspace_control_destroy(const history::WorkspaceIdentity& identity);
  [[nodiscard]] Status history_workspace_control_destroy_by_digest(std::string_view profile_id,
                                                                   std::string_view workspace_digest);
  [[nodiscard]] Status history_namespace_registration_destroy(const history::WorkspaceIdentity& identity,
                                                              std::string_view history_namespace);
  [[nodiscard]] Status history_profile_namespace_registration_destroy(std::string_view profile_id,
                                                                      std::string_view history_namespace);

 private:
  // Revokes a session taken out of its slot and retires its authority with
  // the outcome; the session is dropped (its token wiped) either way.
  Status revoke_and_retire(vault::VaultSession session);
  // Takes the active, then the staged session and revokes each; the first
  // failed revocation's code, after both were tried.
  Status revoke_both(BrokerState& state);
  Status start_renewal_thread();
  void stop_renewal_thread();
  static void renewal_loop(const std::stop_token& stop, const std::weak_ptr<CredentialBroker>& broker,
                           std::chrono::milliseconds interval);
  // One pass of the renewal thread.
  void renewal_pass();

  // The broker frame around a history body that runs on the active session.
  template <class F>
  auto with_active_session(F&& body) -> decltype(body(std::declval<vault::VaultSession&>()));

  CredentialBrokerOptions options_;
  Guarded<std::shared_ptr<ChromeCredentialAuthority>> chrome_authority_;
  Guarded<BrokerState> state_;
  // The renewal-thread slot: empty until the first activation.
  mutable std::mutex renewal_mutex_;
  std::jthread renewal_thread_;
  Guarded<std::shared_ptr<CredentialCaptureCoordinator>> capture_coordinator_;
  // Before the run authority, which looks at it under the use controls.
  BrokerChromeAdmissions chrome_admissions_;
  // The run store's path and the use controls.
  run_cancellation::RunAuthority run_authority_{chrome_admissions_};
  Guarded<ManagementRequests> management_requests_;
  std::atomic<bool> closed_{false};
};

}  // namespace kelto::credentials
