// The broker's availability, capture protection, management requests,
// execution authority and account listing.

#include <map>

#include "runtime/credentials/broker/credential_broker.hpp"
#include "runtime/credentials/lifecycle/journals.hpp"
#include "runtime/credentials/records/records.hpp"
#include "runtime/credentials/types/identifiers.hpp"

namespace kelto::credentials {

namespace {

constexpr std::string_view kOwnerUnavailable = "credential_owner_unavailable";
constexpr std::string_view kSessionUnavailable = "credential_vault_session_unavailable";
constexpr std::string_view kCaptureUnavailable = CredentialCaptureCoordinator::kUnavailable;
constexpr std::string_view kChromeUnavailable = ChromeCredentialAuthority::kUnavailable;

}  // namespace

// ---- availability

bool CredentialBroker::available() {
  if (closed()) return false;
  auto locked = state_.lock(kOwnerUnavailable);
  return locked && (*locked)->session.has_value();
}

std::string_view CredentialBroker::unavailable_reason() {
  auto locked = state_.lock(kOwnerUnavailable);
  if (locked && (*locked)->exposure_recovery_pending) return "credential_exposure_recovery_pending";
  return kSessionUnavailable;
}

Result<std::reference_wrapper<vault::VaultSession>> CredentialBroker::active_for_owner(BrokerState& state,
                                                                                       const CredentialOwner& owner) {
  if (!state.session) return fail(kSessionUnavailable);
  if (KELTO_TRY(lifecycle::profile_revoked(state, owner))) return fail("credential_profile_revoked");
  return std::ref(*state.session);
}

// ---- capture protection

Status CredentialBroker::attach_capture_coordinator(std::shared_ptr<CredentialCaptureCoordinator> coordinator) {
  auto slot = KELTO_TRY(capture_coordinator_.lock(kCaptureUnavailable));
  if (*slot || !coordinator) return fail(kCaptureUnavailable);
  *slot = std::move(coordinator);
  return ok();
}

Result<std::unique_ptr<CaptureProtection>> CredentialBroker::protect_entry() {
  std::shared_ptr<CredentialCaptureCoordinator> coordinator;
  {
    auto slot = KELTO_TRY(capture_coordinator_.lock(kCaptureUnavailable));
    coordinator = *slot;
  }
  if (!coordinator) return fail(kCaptureUnavailable);
  auto protection = coordinator->protect();
  if (!protection || !*protection) return fail(kCaptureUnavailable);
  return std::move(*protection);
}

// ---- management requests

Status CredentialBroker::register_management_request(const std::shared_ptr<std::atomic<bool>>& flag) {
  auto requests = KELTO_TRY(management_requests_.lock(kOwnerUnavailable));
  std::erase_if(*requests, [](const auto& entry) { return entry.expired(); });
  if (requests->size() >= kMaxManagementRequests) return fail("credential_busy");
  requests->push_back(flag);
  return ok();
}

Status CredentialBroker::cancel_management_requests() {
  auto requests = KELTO_TRY(management_requests_.lock(kOwnerUnavailable));
  for (const auto& entry : *requests) {
    if (auto flag = entry.lock()) flag->store(true, std::memory_order_seq_cst);
  }
  requests->clear();
  return ok();
}

// ---- execution authority

void CredentialBroker::invalidate_execution_authority() {
  options_.hooks->cancel_network_keys();
  if (auto controls = run_authority_.lock_use_controls()) {
    for (const auto& [use_id, registration] : (*controls)->registered) run_cancellation::set(registration.cancelled);
  }
  std::shared_ptr<ChromeCredentialAuthority> authority;
  if (auto slot = chrome_authority_.lock(kChromeUnavailable)) authority = **slot;
  if (authority) authority->cancel_exchanges();
}

Status CredentialBroker::cancel_admitted_chrome_use(const CredentialOwner& owner, std::string_view account_ref) {
  const std::string path = KELTO_TRY(records::path(owner, account_ref));
  auto admitted = KELTO_TRY(chrome_admissions_.lock());
  auto found = admitted->find(path);
  if (found == admitted->end()) return ok();
  run_cancellation::set(found->second);
  return fail("credential_use_in_progress");
}

Status CredentialBroker::cancel_admitted_chrome_profile_uses(std::string_view profile_id) {
  auto controls = KELTO_TRY(run_authority_.lock_use_controls());
  bool cancelled = false;
  KELTO_TRY_STATUS(chrome_admissions_.while_locked([&](const run_cancellation::ChromeAdmissions::AdmittedFlag& admitted) {
    for (const auto& [use_id, registration] : controls->registered) {
      if (registration.owner.profile_id != profile_id || !admitted(registration.cancelled)) continue;
      run_cancellation::set(registration.cancelled);
      cancelled = true;
    }
  }));
  if (cancelled) return fail("credential_use_in_progress");
  return ok();
}

Result<std::shared_ptr<ChromeCredentialAuthority>> CredentialBroker::attach_chrome_authority() {
  auto authority = std::make_shared<ChromeCredentialAuthority>(weak_from_this());
  auto slot = KELTO_TRY(chrome_authority_.lock(kChromeUnavailable));
  if (*slot) return fail(kChromeUnavailable);
  *slot = authority;
  return authority;
}

Result<std::shared_ptr<ChromeCredentialAuthority>> CredentialBroker::chrome() {
  auto slot = KELTO_TRY(chrome_authority_.lock(kChromeUnavailable));
  if (!*slot) return fail(kChromeUnavailable);
  return *slot;
}

// ---- accounts

Result<std::vector<AccountSummary>> CredentialBroker::list_accounts(const CredentialOwner& owner) {
  KELTO_TRY_STATUS(owner.validate());
  auto locked = KELTO_TRY(state_.lock(kOwnerUnavailable));
  BrokerState& state = *locked;
  vault::VaultSession& session = KELTO_TRY(active_for_owner(state, owner));

  const auto& revoked_paths = state.revoked_paths;
  std::map<std::string, std::string, std::less<>> pending;
  for (auto& receipt : KELTO_TRY(lifecycle::pending_receipts(state, owner))) {
    pending.insert_or_assign(std::move(receipt.account_ref), std::move(receipt.status));
  }

  const std::string prefix = KELTO_TRY(owner.prefix());
  const std::vector<std::string> keys = KELTO_TRY(session.list(prefix));
  if (keys.size() > kMaxOwnerRecords) return fail("credential_catalog_limit");

  std::vector<AccountSummary> summaries;
  summaries.reserve(keys.size());
  for (const auto& key : keys) {
    if (!lower_hex_id(key)) return fail("credential_record_invalid");
    const auto read = KELTO_TRY(records::read(session, owner, key));
    AccountSummary summary = read.data.summary(read.version);
    if (auto found = pending.find(key); found != pending.end()) {
      summary.status = found->second;
    } else if (!read.data.cleanup_pending && revoked_paths.contains(KELTO_TRY(records::path(owner, key)))) {
      summary.status = "revoked";
    }
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

}  // namespace kelto::credentials
