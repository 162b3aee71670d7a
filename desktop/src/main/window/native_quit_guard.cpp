#include "main/window/native_quit_guard.hpp"

#include <limits>

namespace kelto {

namespace {

constexpr std::string_view kUnavailable = "desktop_quit_guard_unavailable";

Status main_window_only(std::string_view label) {
  if (label != "main") return fail("desktop_quit_guard_window_invalid");
  return ok();
}

}  // namespace

Result<QuitGuardLease> NativeQuitGuardState::register_listener(std::string_view label) {
  KELTO_TRY_STATUS(main_window_only(label));
  auto lock = KELTO_TRY(listeners_.lock(kUnavailable));
  if (lock->last_listener == std::numeric_limits<std::uint64_t>::max()) return fail(kUnavailable);
  lock->last_listener += 1;
  lock->listeners.insert(lock->last_listener);
  return QuitGuardLease{lock->generation, lock->last_listener};
}

Result<bool> NativeQuitGuardState::unregister(std::string_view label, const QuitGuardLease& lease) {
  KELTO_TRY_STATUS(main_window_only(label));
  {
    auto lock = KELTO_TRY(listeners_.lock(kUnavailable));
    if (lease.generation == lock->generation) lock->listeners.erase(lease.listener);
  }
  return listener_known_absent();
}

Status NativeQuitGuardState::validate_listener(std::string_view label, const QuitGuardLease& lease) {
  KELTO_TRY_STATUS(main_window_only(label));
  auto lock = KELTO_TRY(listeners_.lock(kUnavailable));
  if (lease.generation != lock->generation || !lock->listeners.contains(lease.listener)) {
    return fail("desktop_quit_guard_listener_invalid");
  }
  return ok();
}

bool NativeQuitGuardState::listener_known_absent() {
  auto lock = listeners_.lock(kUnavailable);
  return lock && (*lock)->finished && (*lock)->listeners.empty();
}

void NativeQuitGuardState::page_started() {
  auto lock = listeners_.lock(kUnavailable);
  if (!lock) return;
  auto& record = **lock;
  record.finished = false;
  if (record.generation < std::numeric_limits<std::uint64_t>::max()) {
    record.generation += 1;
    record.listeners.clear();
  }
}

void NativeQuitGuardState::page_finished() {
  auto lock = listeners_.lock(kUnavailable);
  if (lock) (*lock)->finished = true;
}

}  // namespace kelto
