#pragma once

// The quit guard: the page of the main window may register listeners that
// get a say before the application quits. While one is registered, or while
// the page has not finished loading, a quit request brings the main window
// forward and asks the page instead of exiting.

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/sync.hpp"

namespace kelto {

struct QuitGuardLease {
  std::uint64_t generation = 0;
  std::uint64_t listener = 0;
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(json::required("generation", &QuitGuardLease::generation),
                                          json::required("listener", &QuitGuardLease::listener));
  friend bool operator==(const QuitGuardLease&, const QuitGuardLease&) = default;
};

struct PageListeners {
  std::uint64_t generation = 0;
  std::uint64_t last_listener = 0;
  std::set<std::uint64_t> listeners;
  bool finished = false;
};

class NativeQuitGuardState {
 public:
  // "desktop_quit_guard_window_invalid" for a window other than "main",
  // "desktop_quit_guard_unavailable" for a poisoned record or exhausted
  // listener numbers.
  [[nodiscard]] Result<QuitGuardLease> register_listener(std::string_view label);
  // Removes the listener when the lease is of the current page; answers
  // whether the page is now known to have no listener.
  [[nodiscard]] Result<bool> unregister(std::string_view label, const QuitGuardLease& lease);
  // "desktop_quit_guard_listener_invalid" unless the lease is current and
  // registered.
  [[nodiscard]] Status validate_listener(std::string_view label, const QuitGuardLease& lease);
  // True exactly when the record is usable, the page finished loading and
  // no listener is registered.
  [[nodiscard]] bool listener_known_absent();
  void page_started();
  void page_finished();

  // The record itself, for tests that poison it.
  [[nodiscard]] Guarded<PageListeners>& record() { return listeners_; }

 private:
  Guarded<PageListeners> listeners_;
};

}  // namespace kelto
