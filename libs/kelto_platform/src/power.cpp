#include "kelto_platform/power.hpp"

#include "kelto_core/secret.hpp"
#include "kelto_platform/power_logind.hpp"

namespace kelto::power {

namespace {

constexpr std::string_view kActive = "power_keep_awake_active";
constexpr std::string_view kIdle = "power_keep_awake_idle";
constexpr std::string_view kInvalid = "power_keep_awake_request_invalid";
constexpr std::string_view kLimit = "power_keep_awake_lease_limit";
constexpr std::string_view kUnknown = "power_keep_awake_lease_unknown";
constexpr std::string_view kUnavailable = "power_keep_awake_unavailable";

bool valid_lease_ms(std::uint64_t lease_ms) {
  return lease_ms >= kMinLeaseMs && lease_ms <= kMaxLeaseMs;
}

}  // namespace

std::string_view assertion_name(KeepAwakeReason reason) noexcept {
  switch (reason) {
    case KeepAwakeReason::agent_run: return "KELTO is working on a task";
    case KeepAwakeReason::goal_turn: return "KELTO is working on a goal";
    case KeepAwakeReason::wake_up_run: return "KELTO is running a Wake Up";
  }
  return "KELTO is working on a task";
}

bool valid_lease_id(std::string_view text) noexcept {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string_view diagnosis(std::string_view code) noexcept {
  if (code == kIdle) return "KELTO is not keeping this computer awake.";
  if (code == kActive) return "KELTO is keeping this computer awake while the agent works.";
  if (code == "power_keep_awake_os_refused") {
    return "The operating system did not let KELTO keep this computer awake. Work continues.";
  }
  if (code == kLimit) return "Too many keep-awake leases are open.";
  if (code == kUnknown) return "This keep-awake lease ended or belongs to an earlier session.";
  if (code == kInvalid) return "The keep-awake request was malformed.";
  if (code == "power_keep_awake_service_unavailable") {
    return "The system power service did not answer, so KELTO cannot keep this computer awake. "
           "Work continues.";
  }
  if (code == "power_keep_awake_unsupported_platform") {
    return "Keeping this computer awake is not available on this system. Work continues.";
  }
  return "KELTO is closing, so it no longer keeps this computer awake.";
}

KeepAwakeOwner::KeepAwakeOwner(std::shared_ptr<PowerPlatform> platform, EntropyDraw entropy)
    : platform_(std::move(platform)), entropy_(entropy ? std::move(entropy) : system_entropy()) {}

void KeepAwakeOwner::expire(State& state, Clock::time_point now) {
  std::erase_if(state.leases, [&](const auto& entry) { return entry.second.end <= now; });
  if (state.leases.empty()) {
    state.assertion.reset();
    state.last_failure.reset();
  }
}

std::string KeepAwakeOwner::ensure_assertion(State& state, KeepAwakeReason reason) {
  if (state.assertion) return std::string(kActive);
  auto taken = platform_->prevent_idle_sleep(assertion_name(reason));
  if (!taken) {
    state.last_failure = taken.error().code();
    return taken.error().code();
  }
  state.assertion = std::move(*taken);
  state.last_failure.reset();
  return std::string(kActive);
}

std::string KeepAwakeOwner::current_code(const State& state) const {
  if (state.assertion) return std::string(kActive);
  if (state.last_failure) return *state.last_failure;
  return std::string(kIdle);
}

Outcome KeepAwakeOwner::outcome(const State& state, std::string_view session,
                                std::string code) const {
  Outcome out;
  out.reason_code = std::move(code);
  for (const auto& [id, lease] : state.leases) {
    if (lease.session == session) ++out.lease_count;
  }
  out.active = state.assertion != nullptr;
  out.supported = platform_->supported();
  return out;
}

Outcome KeepAwakeOwner::acquire(std::string_view session, const std::atomic<bool>& closing,
                                KeepAwakeReason reason, std::uint64_t lease_ms,
                                Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!valid_lease_ms(lease_ms)) return outcome(state_, session, std::string(kInvalid));
  if (closing.load(std::memory_order_acquire)) {
    return outcome(state_, session, std::string(kUnavailable));
  }
  expire(state_, now);
  if (state_.leases.size() >= kMaxLeases) return outcome(state_, session, std::string(kLimit));
  auto drawn = fresh_token(16, entropy_);
  if (!drawn) return outcome(state_, session, std::string(kUnavailable));
  std::string id = std::move(*drawn);
  state_.leases.insert_or_assign(
      id, Lease{std::string(session), reason, now + std::chrono::milliseconds(lease_ms)});
  auto code = ensure_assertion(state_, reason);
  auto out = outcome(state_, session, std::move(code));
  out.lease_id = std::move(id);
  out.lease_ms = lease_ms;
  return out;
}

Outcome KeepAwakeOwner::renew(std::string_view session, const std::atomic<bool>& closing,
                              std::string_view lease_id, std::uint64_t lease_ms,
                              Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!valid_lease_ms(lease_ms) || !valid_lease_id(lease_id)) {
    return outcome(state_, session, std::string(kInvalid));
  }
  if (closing.load(std::memory_order_acquire)) {
    return outcome(state_, session, std::string(kUnavailable));
  }
  expire(state_, now);
  auto it = state_.leases.find(std::string(lease_id));
  if (it == state_.leases.end() || it->second.session != session) {
    return outcome(state_, session, std::string(kUnknown));
  }
  it->second.end = now + std::chrono::milliseconds(lease_ms);
  auto code = ensure_assertion(state_, it->second.reason);
  auto out = outcome(state_, session, std::move(code));
  out.lease_id = std::string(lease_id);
  out.lease_ms = lease_ms;
  return out;
}

Outcome KeepAwakeOwner::release(std::string_view session, std::string_view lease_id,
                                Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!valid_lease_id(lease_id)) return outcome(state_, session, std::string(kInvalid));
  auto it = state_.leases.find(std::string(lease_id));
  if (it != state_.leases.end() && it->second.session == session) state_.leases.erase(it);
  expire(state_, now);
  return outcome(state_, session, current_code(state_));
}

Outcome KeepAwakeOwner::release_session(std::string_view session, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::erase_if(state_.leases, [&](const auto& entry) { return entry.second.session == session; });
  expire(state_, now);
  return outcome(state_, session, current_code(state_));
}

Outcome KeepAwakeOwner::status(std::string_view session, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  expire(state_, now);
  return outcome(state_, session, current_code(state_));
}

void KeepAwakeOwner::expire_leases(Clock::time_point now) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  expire(state_, now);
}

KeepAwakeOwner& process_owner() {
  static KeepAwakeOwner owner(std::make_shared<LogindPowerPlatform>());
  return owner;
}

void expire_leases(Clock::time_point now) { process_owner().expire_leases(now); }

}  // namespace kelto::power
