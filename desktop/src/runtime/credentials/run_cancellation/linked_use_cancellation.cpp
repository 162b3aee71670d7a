#include "runtime/credentials/run_cancellation/linked_use_cancellation.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <system_error>

namespace kelto::credentials::run_cancellation {

namespace {

void watch(const std::stop_token& stop, const CancelFlag& target, const CancelFlag& source, Instant deadline) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  for (;;) {
    if (is_set(target)) return;
    if (is_set(source) || std::chrono::steady_clock::now() >= deadline) {
      set(target);
      return;
    }
    // A stop request is the guard going away: end without touching the flag.
    (void)wake.wait_for(lock, stop, kLifetimePoll, [] { return false; });
    if (stop.stop_requested()) return;
  }
}

}  // namespace

Result<LinkedUseCancellation> LinkedUseCancellation::start(CancelFlag target, CancelFlag source, Instant deadline) {
  LinkedUseCancellation guard;
  if (is_set(target) || is_set(source) || std::chrono::steady_clock::now() >= deadline) {
    set(target);
    return guard;
  }
  try {
    guard.watcher_ = std::jthread(
        [target = std::move(target), source = std::move(source), deadline](const std::stop_token& stop) {
          ::pthread_setname_np(::pthread_self(), kLifetimeThreadOsName);
          watch(stop, target, source, deadline);
        });
  } catch (const std::system_error&) {
    return fail("credential_owner_unavailable");
  }
  return guard;
}

}  // namespace kelto::credentials::run_cancellation
