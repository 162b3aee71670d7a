#include "runtime/credentials/broker/credential_broker.hpp"

#include "runtime/credentials/enrollment/broker_enrollment.hpp"

#include <pthread.h>

#include <condition_variable>
#include <system_error>

#include "runtime/credentials/lifecycle/journals.hpp"

namespace kelto::credentials {

namespace {

constexpr std::string_view kOwnerUnavailable = "credential_owner_unavailable";

// Takes a session out of its slot.
std::optional<vault::VaultSession> take(std::optional<vault::VaultSession>& slot) {
  std::optional<vault::VaultSession> taken = std::move(slot);
  slot.reset();
  return taken;
}

}  // namespace

std::shared_ptr<CredentialBroker> CredentialBroker::create(CredentialBrokerOptions options) {
  return std::make_shared<CredentialBroker>(Passkey{}, std::move(options));
}

CredentialBroker::CredentialBroker(Passkey, CredentialBrokerOptions options) : options_(std::move(options)) {}

CredentialBroker::~CredentialBroker() { stop_renewal_thread(); }

bool CredentialBroker::exposure_recovery_pending() {
  auto locked = state_.lock(kOwnerUnavailable);
  return locked && (*locked)->exposure_recovery_pending;
}

bool CredentialBroker::renewal_running() const {
  std::lock_guard lock(renewal_mutex_);
  return renewal_thread_.joinable();
}

Status CredentialBroker::revoke_and_retire(vault::VaultSession session) {
  const Status revoked = session.revoke();
  options_.hooks->network_authority_retired(session.authority_id(), revoked.has_value());
  return revoked;
}

Status CredentialBroker::revoke_both(BrokerState& state) {
  Status first = ok();
  for (auto* slot : {&state.session, &state.staged_session}) {
    if (auto session = take(*slot)) {
      const Status revoked = revoke_and_retire(std::move(*session));
      if (!revoked && first) first = revoked;
    }
  }
  return first;
}

Status CredentialBroker::admit(std::string_view endpoint, SecretString wrapping_token) {
  if (closed() || options_.runtime_session_id.empty()) return fail(kOwnerUnavailable);
  auto session = vault::VaultSession::unwrap(endpoint, wrapping_token.reveal(), options_.session);
  wrapping_token.clear();
  if (!session) return std::unexpected(std::move(session).error());
  auto locked = state_.lock(kOwnerUnavailable);
  if (!locked) {
    (void)session->revoke();
    return fail(kOwnerUnavailable);
  }
  if (auto previous = take((*locked)->staged_session)) {
    const Status revoked = previous->revoke();
    if (!revoked) {
      (void)session->revoke();
      return revoked;
    }
  }
  (*locked)->staged_session = std::move(*session);
  return ok();
}

Status CredentialBroker::activate() {
  auto& hooks = *options_.hooks;
  if (closed()) return fail(kOwnerUnavailable);
  if (auto locked = state_.lock(kOwnerUnavailable)) (*locked)->prepared_uses.clear();
  KELTO_TRY_STATUS(hooks.clear_browser_login_offers());
  KELTO_TRY_STATUS(start_renewal_thread());

  auto locked = state_.lock(kOwnerUnavailable);
  if (!locked) return fail(kOwnerUnavailable);
  BrokerState& state = **locked;
  auto staged = take(state.staged_session);
  if (!staged) return fail("credential_vault_session_unavailable");

  Status prepared = staged->renew_if_due();
  if (prepared) prepared = lifecycle::restore_exposures(state, *staged);
  if (prepared) prepared = lifecycle::reconcile_pending(state, *staged);
  if (!prepared) {
    state.exposure_recovery_pending = prepared.error() == "credential_exposure_unverified";
    const Status revoked = revoke_and_retire(std::move(*staged));
    return revoked ? prepared : revoked;
  }

  hooks.clear_session_table();
  enrollment::cancel_enrollments(**locked);
  if (auto previous = take(state.session)) {
    const Status revoked = revoke_and_retire(std::move(*previous));
    if (!revoked) {
      (void)revoke_and_retire(std::move(*staged));
      return revoked;
    }
  }
  if (closed()) {
    (void)revoke_and_retire(std::move(*staged));
    return fail(kOwnerUnavailable);
  }
  state.session = std::move(staged);
  state.exposure_recovery_pending = false;
  return ok();
}

Status CredentialBroker::discard() {
  auto& hooks = *options_.hooks;
  (void)cancel_management_requests();
  const Status offers = hooks.clear_browser_login_offers();
  auto locked = state_.lock(kOwnerUnavailable);
  if (!locked) return fail(kOwnerUnavailable);
  (*locked)->prepared_uses.clear();
  hooks.clear_session_table();
  enrollment::cancel_enrollments(**locked);
  const Status revoked = revoke_both(**locked);
  if (!revoked) return revoked;
  return offers;
}

Status CredentialBroker::shutdown() {
  auto& hooks = *options_.hooks;
  KELTO_TRY_STATUS(cancel_management_requests());
  const Status offers = hooks.clear_browser_login_offers();
  closed_.store(true, std::memory_order_seq_cst);
  invalidate_execution_authority();
  stop_renewal_thread();

  auto locked = state_.lock(kOwnerUnavailable);
  if (!locked) return fail(kOwnerUnavailable);
  enrollment::cancel_enrollments(**locked);
  (*locked)->prepared_uses.clear();
  hooks.clear_session_table();
  const Status revoked = revoke_both(**locked);
  if (!revoked) return revoked;
  return offers;
}

Status CredentialBroker::freeze_browser_checkpoint() {
  auto& hooks = *options_.hooks;
  if (auto locked = state_.lock(kOwnerUnavailable)) (*locked)->prepared_uses.clear();
  KELTO_TRY_STATUS(cancel_management_requests());
  return hooks.clear_browser_login_offers();
}

// ---- the renewal thread

Status CredentialBroker::start_renewal_thread() {
  std::lock_guard lock(renewal_mutex_);
  if (renewal_thread_.joinable()) return ok();
  try {
    renewal_thread_ = std::jthread(
        [weak = weak_from_this(), interval = options_.renewal_interval](const std::stop_token& stop) {
          ::pthread_setname_np(::pthread_self(), kRenewalThreadOsName);
          renewal_loop(stop, weak, interval);
        });
  } catch (const std::system_error&) {
    return fail(kOwnerUnavailable);
  }
  return ok();
}

void CredentialBroker::stop_renewal_thread() {
  std::jthread thread;
  {
    std::lock_guard lock(renewal_mutex_);
    thread = std::move(renewal_thread_);
  }
  if (!thread.joinable()) return;
  thread.request_stop();
  // The thread itself may drop the last reference to the broker; it cannot
  // wait for itself and ends on its own once it sees the stop.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

void CredentialBroker::renewal_loop(const std::stop_token& stop, const std::weak_ptr<CredentialBroker>& broker,
                                    std::chrono::milliseconds interval) {
  std::mutex mutex;
  std::condition_variable_any wake;
  for (;;) {
    {
      std::unique_lock lock(mutex);
      wake.wait_for(lock, stop, interval, [] { return false; });
    }
    if (stop.stop_requested()) return;
    auto self = broker.lock();
    if (!self || self->closed()) return;
    self->renewal_pass();
  }
}

void CredentialBroker::renewal_pass() {
  auto& hooks = *options_.hooks;
  bool ended = false;
  {
    auto locked = state_.lock(kOwnerUnavailable);
    if (locked && (*locked)->session && !(*locked)->session->renew_if_due()) {
      auto session = take((*locked)->session);
      (void)revoke_and_retire(std::move(*session));
      (*locked)->prepared_uses.clear();
      hooks.clear_session_table();
      enrollment::cancel_enrollments(**locked);
      ended = true;
    }
  }
  if (ended) {
    invalidate_execution_authority();
    (void)cancel_management_requests();
  }
  hooks.finish_command_network_key_cleanup();
  if (ended) {
    (void)hooks.clear_browser_login_offers();
  } else {
    hooks.expire_browser_login_offers();
  }
}

}  // namespace kelto::credentials
