#include "main/window/native_quit_macos.hpp"

namespace kelto::native_quit_macos {

namespace {
constexpr std::string_view kUnavailable = "desktop_quit_guard_unavailable";
}

Status Termination::install(shell::Shell& app, std::function<void()> quit_request) {
  if (!app.on_main_thread()) return fail(kUnavailable);
  bool expected = false;
  if (!quit_request_set_.compare_exchange_strong(expected, true)) return fail(kUnavailable);
  quit_request_ = std::move(quit_request);
  if (!app.attach_termination_hook([this] { return should_terminate(); })) return fail(kUnavailable);
  return ok();
}

shell::Shell::TerminationReply Termination::should_terminate() {
  if (!quit_request_set_.load() || !quit_request_) return shell::Shell::TerminationReply::cancel;
  std::uint8_t expected = kIdle;
  if (!state_.compare_exchange_strong(expected, kPending)) {
    return shell::Shell::TerminationReply::later;
  }
  quit_request_();
  return shell::Shell::TerminationReply::later;
}

bool Termination::defer_requested_exit(shell::RunEvent& event) {
  if (event.kind() != shell::RunEventKind::exit_requested || event.exit_code() != 0 ||
      state_.load() == kIdle) {
    return false;
  }
  event.prevent_exit();
  return true;
}

Status Termination::approve_after_cleanup(shell::Shell& app) {
  if (!app.on_main_thread()) return fail(kUnavailable);
  std::uint8_t expected = kPending;
  if (!state_.compare_exchange_strong(expected, kApproved)) return ok();
  shell::Shell* target = &app;
  auto scheduled = app.run_on_main_thread([this, target] {
    std::uint8_t approved = kApproved;
    if (!state_.compare_exchange_strong(approved, kIdle)) return;
    target->reply_to_termination(true);
  });
  if (!scheduled) return fail(kUnavailable);
  return ok();
}

Status Termination::decline(shell::Shell& app) {
  if (!app.on_main_thread()) return fail(kUnavailable);
  std::uint8_t expected = kPending;
  if (state_.compare_exchange_strong(expected, kIdle)) app.reply_to_termination(false);
  return ok();
}

}  // namespace kelto::native_quit_macos
