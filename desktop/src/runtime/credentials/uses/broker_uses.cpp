// Use of saved logins: eligible accounts, preparation of a leased use and
// its execution, which fills the secret through the browser or native side
// with the record marked in flight and settles the record afterwards.

#include <algorithm>
#include <optional>

#include "runtime/credentials/broker/credential_broker.hpp"
#include "runtime/credentials/exposure/catalog.hpp"
#include "runtime/credentials/exposure/recovery_store.hpp"
#include "runtime/credentials/exposure/registry.hpp"
#include "runtime/credentials/records/records.hpp"
#include "runtime/credentials/types/identifiers.hpp"

namespace kelto::credentials {

namespace {

constexpr std::string_view kOwnerUnavailable = "credential_owner_unavailable";
constexpr std::string_view kVersionConflict = "credential_version_conflict";
constexpr std::string_view kAuthorizationRequired = "credential_authorization_required";
constexpr std::string_view kCancelled = "credential_cancelled";
constexpr std::string_view kRevoked = "credential_revoked";

constexpr std::string_view kDispatched = "dispatched";
constexpr std::string_view kNotStarted = "not_started";

// A record a use may fill: nothing else is under way on it.
bool settled(const CredentialRecord& record) {
  return !record.requires_attention && !record.cleanup_pending && !record.rotation;
}

bool usable_for(const CredentialRecord& record, const Destination& destination) {
  return record.enabled && settled(record) && record.destination == destination;
}

// Clears the in-flight mark under a new operation; the version the mark was
// written at is the only one the clearing may replace.
Status settle(vault::VaultSession& session, CredentialRecord record, std::uint64_t marked_version) {
  record.operation_id = KELTO_TRY(fresh_id());
  record.requires_attention = false;
  KELTO_TRY_STATUS(records::save_verified(session, record, marked_version));
  return ok();
}

}  // namespace

Result<std::vector<AccountSummary>> CredentialBroker::eligible_accounts_for_destination(
    const CredentialOwner& owner, const Destination& destination) {
  auto locked = KELTO_TRY(state_.lock(kOwnerUnavailable));
  BrokerState& state = *locked;
  const auto revoked_paths = state.revoked_paths;
  vault::VaultSession& session = KELTO_TRY(active_for_owner(state, owner));

  const std::vector<std::string> keys = KELTO_TRY(session.list(KELTO_TRY(owner.prefix())));
  if (keys.size() > kMaxOwnerRecords) return fail("credential_catalog_limit");

  std::vector<AccountSummary> eligible;
  for (const auto& key : keys) {
    if (revoked_paths.contains(KELTO_TRY(records::path(owner, key)))) continue;
    const auto read = KELTO_TRY(records::read(session, owner, key));
    if (usable_for(read.data, destination)) eligible.push_back(read.data.summary(read.version));
  }
  return eligible;
}

Result<std::vector<AccountSummary>> CredentialBroker::eligible_browser_accounts(const CredentialOwner& owner,
                                                                                uses::BrowserContext& context,
                                                                                std::string_view account_scope,
                                                                                std::string_view destination_ref) {
  const auto prepared =
      KELTO_TRY(options_.use_services.browser->prepare_browser_use(owner, context, destination_ref));
  if (prepared.account_scope != account_scope) return fail("credential_scope_mismatch");
  return eligible_accounts_for_destination(owner, prepared.destination);
}

Result<uses::PreparedUse> CredentialBroker::prepare_saved_sign_in(const uses::SavedSignInRequest& request,
                                                                  uses::BrowserContext& context,
                                                                  std::string_view account_scope,
                                                                  std::string_view destination_ref) {
  KELTO_TRY_STATUS(request.owner.validate());
  if (!run_cancellation::valid_run_id(request.run_id)) return fail("credential_run_required");

  const auto eligible = KELTO_TRY(eligible_browser_accounts(request.owner, context, account_scope, destination_ref));
  const bool listed = std::ranges::any_of(eligible, [&](const AccountSummary& summary) {
    return summary.account_ref == request.account_ref && summary.version == request.expected_version;
  });
  if (!listed) return fail("credential_account_ineligible");

  auto prepared =
      KELTO_TRY(options_.use_services.browser->prepare_browser_use(request.owner, context, destination_ref));
  if (prepared.purpose == uses::BrowserPurpose::password_change) return fail("credential_purpose_mismatch");
  return prepare_use_target(request, uses::PreparedUseTarget{std::move(prepared)}, eligible.size());
}

Result<uses::PreparedUse> CredentialBroker::prepare_use_target(const uses::SavedSignInRequest& request,
                                                               uses::PreparedUseTarget target,
                                                               std::size_t eligible_accounts) {
  KELTO_TRY_STATUS(request.owner.validate());
  if (!run_cancellation::valid_run_id(request.run_id)) return fail("credential_run_required");

  auto locked = KELTO_TRY(state_.lock(kOwnerUnavailable));
  BrokerState& state = *locked;
  const std::string path = KELTO_TRY(records::path(request.owner, request.account_ref));
  if (state.revoked_paths.contains(path)) return fail(kRevoked);
  KELTO_TRY_STATUS(cancel_admitted_chrome_use(request.owner, request.account_ref));
  vault::VaultSession& session = KELTO_TRY(active_for_owner(state, request.owner));

  const auto read = KELTO_TRY(records::read(session, request.owner, request.account_ref));
  if (read.version != request.expected_version || !usable_for(read.data, target.destination())) {
    return fail(kVersionConflict);
  }

  const auto now = options_.session.clock();
  std::erase_if(state.prepared_uses, [&](const auto& entry) { return entry.second.expires <= now; });
  if (state.prepared_uses.size() >= uses::kMaxPreparedUses) return fail("credential_busy");

  std::string handle = KELTO_TRY(fresh_id());
  const run_cancellation::CancelFlag cancelled = run_cancellation::new_cancel_flag();
  KELTO_TRY_STATUS(run_authority_.register_use_cancellation(handle, {.owner = request.owner,
                                                                     .run_id = request.run_id,
                                                                     .deadline = now + uses::kUseDeadline,
                                                                     .cancelled = cancelled}));
  std::string operation_id = KELTO_TRY(fresh_id());

  const bool single = eligible_accounts == 1;
  const bool auto_approved = single && request.run_mode != uses::CredentialRunMode::guarded;
  Destination destination = target.destination();
  state.prepared_uses.insert_or_assign(handle, uses::UseLease{.target = std::move(target),
                                                              .owner = request.owner,
                                                              .account_ref = request.account_ref,
                                                              .version = read.version,
                                                              .generation = read.data.generation,
                                                              .operation_id = std::move(operation_id),
                                                              .destination = std::move(destination),
                                                              .expires = now + uses::kLeaseLifetime,
                                                              .cancelled = cancelled,
                                                              .password_change = false,
                                                              .auto_approved = auto_approved});
  return uses::PreparedUse{.handle = std::move(handle),
                           .account_label = read.data.account_label,
                           .destination_label = std::string(read.data.destination.label()),
                           .next_step = single ? "consent" : "account_choice",
                           .requires_confirmation = !auto_approved};
}

Result<std::shared_ptr<CredentialCaptureCoordinator>> CredentialBroker::attached_capture_coordinator() {
  std::shared_ptr<CredentialCaptureCoordinator> coordinator;
  {
    auto slot = KELTO_TRY(capture_coordinator_.lock(CredentialCaptureCoordinator::kUnavailable));
    coordinator = *slot;
  }
  if (!coordinator) return fail(CredentialCaptureCoordinator::kUnavailable);
  return coordinator;
}

Result<CredentialReceipt> CredentialBroker::execute_saved_sign_in(const CredentialOwner& owner,
                                                                  std::string_view account_ref,
                                                                  std::string_view handle, bool confirmed,
                                                                  uses::BrowserContext& context) {
  KELTO_TRY_STATUS(owner.validate());
  const uses::UseServices& services = options_.use_services;

  // The handle is spent from the moment it is looked up.
  std::optional<uses::UseLease> taken;
  {
    auto locked = KELTO_TRY(state_.lock(kOwnerUnavailable));
    auto found = locked->prepared_uses.find(handle);
    if (found == locked->prepared_uses.end()) return fail("credential_handle_expired");
    taken = std::move(found->second);
    locked->prepared_uses.erase(found);
  }
  const uses::UseLease lease = std::move(*taken);
  const bool password_change = lease.password_change || lease.target.as<uses::PasswordChangeTarget>() != nullptr;
  if (lease.owner != owner || lease.account_ref != account_ref || password_change ||
      options_.session.clock() >= lease.expires || !(lease.auto_approved || confirmed)) {
    return fail(kAuthorizationRequired);
  }

  // Declared in the reverse order of their release: the state lock goes
  // first, then the registration, then the reservation and the protection.
  std::unique_ptr<CaptureProtection> protection;
  std::unique_ptr<uses::NativeReservation> reservation;
  std::shared_ptr<CredentialCaptureCoordinator> coordinator;
  const run_cancellation::UseCancellationCleanup registration(run_authority_, std::string(handle));

  if (run_cancellation::is_set(lease.cancelled)) return fail(kCancelled);
  protection = KELTO_TRY(protect_entry());

  const auto* browser = lease.target.as<uses::PreparedBrowserDestination>();
  const auto* native = lease.target.as<uses::NativeDestination>();
  bool armed = false;
  if (browser != nullptr) {
    std::string run_id;
    {
      auto controls = KELTO_TRY(run_authority_.lock_use_controls());
      auto found = controls->registered.find(handle);
      if (found == controls->registered.end() || found->second.cancelled != lease.cancelled) {
        return fail("credential_use_expired");
      }
      run_id = found->second.run_id;
    }
    armed = KELTO_TRY(services.browser->arm_browser_task(owner, run_id, *browser));
  } else {
    coordinator = KELTO_TRY(attached_capture_coordinator());
    reservation = KELTO_TRY(services.native->reserve(*native, *coordinator, *protection, lease.cancelled));
  }

  auto locked = KELTO_TRY(state_.lock(kOwnerUnavailable));
  BrokerState& state = *locked;
  if (closed()) return fail(kRevoked);
  if (state.revoked_paths.contains(KELTO_TRY(records::path(owner, account_ref)))) return fail(kRevoked);
  if (!state.journals) return fail("credential_exposure_storage_unavailable");

  vault::VaultSession& session = KELTO_TRY(active_for_owner(state, owner));
  auto read = KELTO_TRY(records::read(session, owner, account_ref));
  CredentialRecord& record = read.data;
  if (read.version != lease.version || record.generation != lease.generation ||
      record.destination != lease.destination || !settled(record)) {
    return fail(kVersionConflict);
  }
  if (run_cancellation::is_set(lease.cancelled) || closed()) return fail(kCancelled);

  const auto exposures = state.journals->exposure_store();
  if (!exposures) return fail("credential_exposure_storage_unavailable");
  const bool scoped =
      browser != nullptr && armed && KELTO_TRY(exposures->registry().scoped_browser_entry(lease.destination.label()));
  if (scoped) {
    KELTO_TRY_STATUS(
        exposure::ensure_browser_capture_exposure(*exposures, session, owner, account_ref, lease.destination));
  } else {
    KELTO_TRY_STATUS(exposure::ensure_entry_exposure(*exposures, session, owner, account_ref, lease.destination,
                                                     std::nullopt, false));
  }

  std::optional<uses::BrowserSecretValue> username_value;
  if (browser != nullptr) {
    username_value = KELTO_TRY(uses::BrowserSecretValue::from(record.username.reveal()));
    KELTO_TRY_STATUS(services.browser->validate_account(*browser, context, *username_value));
  }

  record.requires_attention = true;
  record.operation_id = lease.operation_id;
  const std::uint64_t marked = KELTO_TRY(records::save_verified(session, record, read.version));

  Result<uses::DispatchOutcome> dispatched = fail(uses::NativeDelivery::kUnavailable);
  if (browser != nullptr) {
    const auto password_value = KELTO_TRY(uses::BrowserSecretValue::from(
        browser->google_stage == uses::GoogleStage::account ? std::string_view() : record.password.reveal()));
    // A failed fill leaves the record marked: whether anything reached the
    // page is not known.
    dispatched = KELTO_TRY(services.browser->execute(*browser, context, *username_value, password_value,
                                                     *protection, lease.cancelled));
  } else if (reservation) {
    const SecretString username(record.username.reveal());
    const SecretString password(record.password.reveal());
    dispatched = reservation->execute(*coordinator, *protection, username, password, lease.operation_id);
    if (!dispatched && dispatched.error() == "credential_native_outcome_unknown") {
      return std::unexpected(dispatched.error());
    }
  }
  if (!dispatched) {
    // Nothing was typed: the mark can go.
    (void)settle(session, record, marked);
    return std::unexpected(dispatched.error());
  }

  uses::DispatchOutcome outcome = std::move(*dispatched);
  bool settle_now = outcome.dispatch_certainty == kDispatched || outcome.dispatch_certainty == kNotStarted;
  if (run_cancellation::is_set(lease.cancelled) && outcome.dispatch_certainty != kNotStarted) {
    outcome.dispatch_certainty = "outcome_unknown";
    outcome.reason_code = "credential_cancelled_after_dispatch";
    settle_now = false;
  }
  if (settle_now && !settle(session, record, marked)) outcome.reason_code = "credential_saved_use_cleanup_pending";
  return CredentialReceipt{.operation_id = lease.operation_id,
                           .status = std::move(outcome.status),
                           .reason_code = std::move(outcome.reason_code),
                           .dispatch_certainty = std::move(outcome.dispatch_certainty)};
}

}  // namespace kelto::credentials
