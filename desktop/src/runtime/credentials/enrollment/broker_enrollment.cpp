// The broker's enrollment tickets: preparation, the prompt and flag the
// entry window needs, completion into a saved record, and cancellation.

#include "runtime/credentials/enrollment/broker_enrollment.hpp"

#include <limits>
#include <type_traits>
#include <variant>

#include "runtime/credentials/broker/credential_broker.hpp"
#include "runtime/credentials/records/records.hpp"
#include "runtime/credentials/run_cancellation/run_authority.hpp"
#include "runtime/credentials/types/identifiers.hpp"

namespace kelto::credentials {

namespace {

constexpr std::string_view kOwnerUnavailable = "credential_owner_unavailable";
constexpr std::string_view kExpired = "credential_enrollment_expired";
constexpr std::string_view kConflict = "credential_version_conflict";

using Clock = std::chrono::steady_clock;

bool live(const enrollment::EnrollmentTicket& ticket, Clock::time_point now) {
  return ticket.expires_at > now && !run_cancellation::is_set(ticket.cancelled);
}

// The saved account's record as an update may start from: no clean-up
// pending, at the version the caller saw, no rotation under way.
Result<records::VersionedRecord> updatable(vault::VaultSession& session, const CredentialOwner& owner,
                                           const enrollment::ExistingAccount& account) {
  auto read = KELTO_TRY(records::read(session, owner, account.reference));
  if (read.data.cleanup_pending) return fail("credential_cleanup_pending");
  if (read.version != account.expected_version || read.data.rotation) return fail(kConflict);
  return read;
}

Result<std::uint64_t> next_revision(std::uint64_t stored) {
  if (stored == std::numeric_limits<std::uint64_t>::max()) return fail(kConflict);
  return stored + 1;
}

}  // namespace

namespace enrollment {

std::string presentation(const Destination& destination) {
  return std::visit(
      [](const auto& kind) -> std::string {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, GoogleDestination>) {
          return std::string(kGoogleSignInOrigin) + "; Google sign-in";
        } else if constexpr (std::is_same_v<K, WebsiteDestination>) {
          return kind.origin + kind.receiver_path;
        } else if constexpr (std::is_same_v<K, ImportedWebsiteDestination>) {
          return kind.origin;
        } else {
          return kind.canonical_identity;
        }
      },
      destination.kind);
}

void cancel_enrollments(BrokerState& state) {
  for (auto& [handle, ticket] : state.enrollments) run_cancellation::set(ticket.cancelled);
  state.enrollments.clear();
  for (auto& [handle, ticket] : state.protected_actions) run_cancellation::set(ticket.cancelled);
  state.protected_actions.clear();
}

}  // namespace enrollment

Result<std::string> CredentialBroker::prepare_enrollment(const CredentialOwner& owner,
                                                         const Destination& destination, std::string_view label,
                                                         std::optional<enrollment::ExistingAccount> account) {
  KELTO_TRY_STATUS(owner.validate());
  KELTO_TRY_STATUS(destination.validate());
  if (label.empty() || label.size() > kMaxAccountLabelBytes || unsafe_credential_presentation(label)) {
    return fail("credential_label_invalid");
  }
  auto locked = KELTO_TRY(state_.lock(kOwnerUnavailable));
  BrokerState& state = *locked;
  if (account && state.revoked_paths.contains(KELTO_TRY(records::path(owner, account->reference)))) {
    return fail("credential_revoked");
  }
  vault::VaultSession& session = KELTO_TRY(active_for_owner(state, owner));
  if (account) {
    KELTO_TRY_STATUS(cancel_admitted_chrome_use(owner, account->reference));
    (void)KELTO_TRY(updatable(session, owner, *account));
  }

  const auto now = options_.session.clock();
  std::erase_if(state.enrollments, [&](auto& entry) {
    if (live(entry.second, now)) return false;
    run_cancellation::set(entry.second.cancelled);
    return true;
  });
  if (state.enrollments.size() >= enrollment::kMaxLiveTickets) return fail("credential_enrollment_busy");

  std::string handle = KELTO_TRY(fresh_id());
  enrollment::EnrollmentTicket ticket{
      .owner = owner,
      .label = std::string(label),
      .presentation = enrollment::presentation(destination),
      .account = account ? std::optional(account->reference) : std::nullopt,
      .expected_version = account ? account->expected_version : 0,
      .destination = destination,
      .expires_at = now + enrollment::kTicketLifetime,
      .cancelled = std::make_shared<std::atomic<bool>>(false),
      .rebind = false,
  };
  state.enrollments.emplace(handle, std::move(ticket));
  return handle;
}

Status CredentialBroker::set_enrollment_rebind(std::string_view handle) {
  auto locked = KELTO_TRY(state_.lock(kOwnerUnavailable));
  auto found = locked->enrollments.find(handle);
  if (found == locked->enrollments.end()) return fail(kExpired);
  found->second.rebind = true;
  return ok();
}

Status CredentialBroker::set_browser_enrollment_presentation(std::string_view handle, std::string presentation) {
  auto locked = KELTO_TRY(state_.lock(kOwnerUnavailable));
  auto found = locked->enrollments.find(handle);
  if (found == locked->enrollments.end()) return fail(kExpired);
  found->second.presentation = std::move(presentation);
  return ok();
}

Result<EntryPrompt> CredentialBroker::enrollment_prompt(std::string_view handle) {
  auto locked = KELTO_TRY(state_.lock(kOwnerUnavailable));
  auto found = locked->enrollments.find(handle);
  if (found == locked->enrollments.end() || !live(found->second, options_.session.clock())) return fail(kExpired);
  const auto& ticket = found->second;
  EntryMode mode = ticket.rebind ? EntryMode::approve_destination
                   : ticket.account ? EntryMode::update_login
                                    : EntryMode::save_login;
  return EntryPrompt{ticket.presentation, ticket.label, false, mode};
}

Result<std::shared_ptr<std::atomic<bool>>> CredentialBroker::enrollment_cancellation(std::string_view handle) {
  auto locked = KELTO_TRY(state_.lock(kOwnerUnavailable));
  auto found = locked->enrollments.find(handle);
  if (found == locked->enrollments.end() || !live(found->second, options_.session.clock())) return fail(kExpired);
  return found->second.cancelled;
}

Result<AccountSummary> CredentialBroker::complete_enrollment(std::string_view handle, SecretPair pair) {
  // The pair is wiped when it goes out of scope, on every path.
  const SecretPair typed = std::move(pair);
  auto locked = KELTO_TRY(state_.lock(kOwnerUnavailable));
  BrokerState& state = *locked;
  auto found = state.enrollments.find(handle);
  if (found == state.enrollments.end()) return fail(kExpired);
  const enrollment::EnrollmentTicket ticket = std::move(found->second);
  state.enrollments.erase(found);
  if (!live(ticket, options_.session.clock())) return fail(kExpired);

  const std::optional<enrollment::ExistingAccount> account =
      ticket.account ? std::optional(enrollment::ExistingAccount{*ticket.account, ticket.expected_version})
                     : std::nullopt;
  std::string record_path;
  if (account) {
    record_path = KELTO_TRY(records::path(ticket.owner, account->reference));
    if (state.revoked_paths.contains(record_path)) return fail("credential_revoked");
    KELTO_TRY_STATUS(cancel_admitted_chrome_use(ticket.owner, account->reference));
  }
  // The session, then the owner's profile.
  vault::VaultSession& session = KELTO_TRY(active_for_owner(state, ticket.owner));

  CredentialRecord record;
  std::uint64_t expected = 0;
  if (account) {
    const auto stored = KELTO_TRY(updatable(session, ticket.owner, *account));
    record.credential_id = account->reference;
    record.binding_revision = KELTO_TRY(next_revision(stored.data.binding_revision));
    record.generation = KELTO_TRY(next_revision(stored.data.generation));
    expected = account->expected_version;
  } else {
    record.credential_id = KELTO_TRY(fresh_id());
    record_path = KELTO_TRY(records::path(ticket.owner, record.credential_id));
  }
  record.consent_version = KELTO_TRY(current_consent_version());
  auto username = Secret::from(typed.username().reveal());
  if (!username) return fail("credential_value_invalid");
  auto password = Secret::from(typed.password().reveal());
  if (!password) return fail("credential_value_invalid");
  record.operation_id = KELTO_TRY(fresh_id());
  record.owner = ticket.owner;
  record.account_label = ticket.label;
  record.username = std::move(*username);
  record.password = std::move(*password);
  record.destination = ticket.destination;
  record.enabled = true;
  record.requires_attention = false;
  if (expected != 0) record.cleanup_through = expected;

  const std::uint64_t version = KELTO_TRY(records::save_verified(session, record, expected));
  // A replaced password must not survive in the store's history; until the
  // older versions are gone the record reads as awaiting clean-up.
  if (version > 1) KELTO_TRY_STATUS(session.destroy_versions(record_path, version));
  std::erase_if(state.prepared_uses, [&](const auto& entry) {
    return entry.second.owner == ticket.owner && entry.second.account_ref == record.credential_id;
  });
  return record.summary(version);
}

Status CredentialBroker::cancel_enrollment(std::string_view handle) {
  auto locked = KELTO_TRY(state_.lock(kOwnerUnavailable));
  auto found = locked->enrollments.find(handle);
  if (found == locked->enrollments.end()) return ok();
  run_cancellation::set(found->second.cancelled);
  locked->enrollments.erase(found);
  return ok();
}

Status CredentialBroker::invalidate_enrollments() {
  KELTO_TRY_STATUS(cancel_management_requests());
  KELTO_TRY_STATUS(options_.hooks->clear_browser_login_offers());
  auto locked = KELTO_TRY(state_.lock(kOwnerUnavailable));
  enrollment::cancel_enrollments(*locked);
  return ok();
}

}  // namespace kelto::credentials
