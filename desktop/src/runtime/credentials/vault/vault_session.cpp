#include "runtime/credentials/vault/vault_session.hpp"

#include <atomic>

#include "runtime/credentials/vault/answer_types.hpp"

namespace kelto::credentials::vault {

namespace {

constexpr std::string_view kGrantInvalid = "credential_vault_grant_invalid";
constexpr std::string_view kExpired = "credential_vault_session_expired";
constexpr std::uint64_t kMaxLeaseSeconds = 300;
constexpr std::uint64_t kMaxWrapSeconds = 60;
constexpr std::uint64_t kPeriodSeconds = 300;
constexpr std::chrono::seconds kRenewalSpacing{60};

bool only_session_policy(const std::vector<std::string>& policies) {
  return policies.size() == 1 && policies.front() == kSessionRole;
}

bool lease_in_range(std::uint64_t seconds) { return seconds >= 1 && seconds <= kMaxLeaseSeconds; }

// Revokes a token obtained while a grant was being checked; the outcome does
// not change what the hand-over answers.
void revoke_obtained(const LocalVault& vault, const Secret& token) {
  (void)vault.request_inner(token.reveal(), "POST", "/v1/auth/token/revoke-self", {}, NotFound::absent);
}

}  // namespace

VaultSession::VaultSession(Secret token, TimePoint expires_at, TimePoint renew_at, LocalVault vault,
                           AuthorityId authority_id, MonotonicClock clock)
    : token_(std::move(token)),
      expires_at_(expires_at),
      renew_at_(renew_at),
      vault_(vault),
      authority_id_(authority_id),
      clock_(std::move(clock)) {}

// A lease longer than the spacing is renewed every 60 seconds. A shorter one
// would fall due only at the moment it expires and so never be renewed: it is
// renewed at half its length instead.
void VaultSession::schedule(std::uint64_t lease_seconds, TimePoint now) {
  const std::chrono::seconds lease(lease_seconds);
  expires_at_ = now + lease;
  const auto second_reading = clock_();
  renew_at_ = lease > kRenewalSpacing ? second_reading + kRenewalSpacing
                                      : second_reading + std::chrono::milliseconds(lease_seconds * 500);
}

Result<VaultSession> VaultSession::unwrap(std::string_view endpoint, std::string_view wrapping_token,
                                          const SessionOptions& options) {
  auto vault = LocalVault::from_endpoint(endpoint, options.limits);
  if (!vault) return std::unexpected(std::move(vault).error());

  auto wrap = vault->request<Data<WrapInfo>>(wrapping_token, "POST", "/v1/sys/wrapping/lookup");
  if (!wrap) return std::unexpected(std::move(wrap).error());
  if (!*wrap) return fail(kGrantInvalid);
  const WrapInfo& info = (*wrap)->data;
  if (info.creation_path != kGrantCreationPath || info.creation_ttl < 1 || info.creation_ttl > kMaxWrapSeconds ||
      (info.ttl && *info.ttl == 0)) {
    return fail(kGrantInvalid);
  }

  auto unwrapped = vault->request<Unwrapped>(wrapping_token, "POST", "/v1/sys/wrapping/unwrap");
  if (!unwrapped) return std::unexpected(std::move(unwrapped).error());
  if (!*unwrapped) return fail(kGrantInvalid);
  TokenGrant& grant = (*unwrapped)->auth;
  if (!only_session_policy(grant.policies) || !grant.renewable || !lease_in_range(grant.lease_duration)) {
    revoke_obtained(*vault, grant.client_token);
    return fail(kGrantInvalid);
  }

  auto looked_up = vault->request<Data<TokenInfo>>(grant.client_token.reveal(), "GET", "/v1/auth/token/lookup-self");
  if (!looked_up) {
    revoke_obtained(*vault, grant.client_token);
    return std::unexpected(std::move(looked_up).error());
  }
  if (!*looked_up) {
    revoke_obtained(*vault, grant.client_token);
    return fail(kGrantInvalid);
  }
  const TokenInfo& token = (*looked_up)->data;
  if (!only_session_policy(token.policies) || !token.renewable || !lease_in_range(token.ttl) ||
      token.period != kPeriodSeconds) {
    revoke_obtained(*vault, grant.client_token);
    return fail(kGrantInvalid);
  }

  AuthorityId authority{};
  if (!options.entropy || !options.entropy(authority)) {
    revoke_obtained(*vault, grant.client_token);
    return fail("credential_owner_unavailable");
  }

  VaultSession session(std::move(grant.client_token), {}, {}, *vault, authority, options.clock);
  session.schedule(token.ttl, session.clock_());
  return session;
}

Status VaultSession::renew_if_due() {
  const auto now = clock_();
  if (now >= expires_at_) return fail(kExpired);
  if (now < renew_at_) return ok();
  auto renewal = vault_.request<Renewal>(token_.reveal(), "POST", "/v1/auth/token/renew-self");
  if (!renewal) return std::unexpected(std::move(renewal).error());
  if (!*renewal || !lease_in_range((*renewal)->auth.lease_duration) || !(*renewal)->auth.renewable) {
    return fail(kExpired);
  }
  schedule((*renewal)->auth.lease_duration, clock_());
  return ok();
}

Status VaultSession::revoke() const {
  auto revoked = vault_.request_inner(token_.reveal(), "POST", "/v1/auth/token/revoke-self", {}, NotFound::absent);
  if (!revoked) return std::unexpected(std::move(revoked).error());
  auto lookup = vault_.request_inner(token_.reveal(), "GET", "/v1/auth/token/lookup-self", {}, NotFound::absent);
  if (!lookup && lookup.error() == "credential_vault_access_denied") return ok();
  return fail("credential_vault_revocation_unverified");
}

namespace {

std::atomic<WriteHook> write_hook{nullptr};

}  // namespace

void set_write_hook(WriteHook hook) noexcept { write_hook.store(hook, std::memory_order_release); }

void after_write() noexcept {
  if (const WriteHook hook = write_hook.load(std::memory_order_acquire)) hook();
}

}  // namespace kelto::credentials::vault
