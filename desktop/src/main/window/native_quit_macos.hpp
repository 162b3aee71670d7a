#pragma once

// The system's question whether the application may terminate (log-out,
// shut-down, the Dock's Quit), answered "later" and settled only after the
// page has decided and, on approval, after the exit clean-up has run. One
// atomic state changed only by compare-and-swap keeps exactly one answer per
// question, and every answer is given on the main thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "kelto_core/result.hpp"
#include "kelto_platform/shell.hpp"

namespace kelto::native_quit_macos {

class Termination {
 public:
  static constexpr std::uint8_t kIdle = 0;      // nothing asked, or answered
  static constexpr std::uint8_t kPending = 1;   // answered "later"; an answer is owed
  static constexpr std::uint8_t kApproved = 2;  // "yes" is scheduled

  // Hooks the system's termination question; the quit request (set once)
  // runs when a question arrives. Main thread only; fails with
  // "desktop_quit_guard_unavailable".
  Status install(shell::Shell& app, std::function<void()> quit_request);
  // The hook: cancel without a quit request, "later" otherwise.
  shell::Shell::TerminationReply should_terminate();
  // For an exit request with code 0 while a question is pending: keeps the
  // shell running and answers true.
  bool defer_requested_exit(shell::RunEvent& event);
  // After the clean-up: schedules the "yes" on the main thread. Main thread
  // only.
  Status approve_after_cleanup(shell::Shell& app);
  // Withdraws a pending question with "no". Main thread only.
  Status decline(shell::Shell& app);

  [[nodiscard]] std::uint8_t state() const { return state_.load(); }

 private:
  std::atomic<std::uint8_t> state_{kIdle};
  std::atomic<bool> quit_request_set_{false};
  std::function<void()> quit_request_;
};

}  // namespace kelto::native_quit_macos
