#include "main/commands/credential_commands.hpp"

#include <future>

#include "kelto_platform/device_owner_auth.hpp"
#include "main/integration/runtime.hpp"
#include "runtime/credentials/broker/credential_broker.hpp"
#include "runtime/credentials/enrollment/native_entry.hpp"
#include "runtime/credentials/reveal/protected_action.hpp"

namespace kelto::credential_commands {

namespace {

using dispatch::Answer;
using credentials::CredentialBroker;

constexpr std::string_view kWindowInvalid = "credential_entry_window_invalid";
constexpr std::string_view kNativeUnavailable = "credential_entry_native_unavailable";
constexpr std::size_t kMaxEnrollmentHandleBytes = 256;

// 1 to 256 bytes of ASCII letters, digits, "-", ".", ":" and "_".
bool enrollment_handle(std::string_view handle) {
  if (handle.empty() || handle.size() > kMaxEnrollmentHandleBytes) return false;
  for (char c : handle) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == ':' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// Runs `step` on the main thread and waits for its answer; a task that
// cannot be sent, or ends without answering, is no native window.
Answer on_main_thread(const NativeParts& parts, std::function<Answer()> step) {
  auto slot = std::make_shared<std::promise<Answer>>();
  auto answer = slot->get_future();
  const bool sent = parts.run_on_main && parts.run_on_main([slot, step = std::move(step)] {
    try {
      slot->set_value(step());
    } catch (...) {
      // Dropping the promise unanswered tells the waiter.
    }
  });
  if (!sent) return Answer::error(kNativeUnavailable);
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return Answer::error(kNativeUnavailable);
  }
}

// The entry in the order the broker expects: flag, prompt, capture guard,
// window, completion only with details; the ticket is cancelled last on
// every path.
Answer enroll_on_main(CredentialBroker& broker, platform::CredentialWindows& windows, std::string_view handle) {
  auto run = [&]() -> Answer {
    auto cancelled = broker.enrollment_cancellation(handle);
    if (!cancelled) return Answer::error(cancelled.error().code());
    auto prompt = broker.enrollment_prompt(handle);
    if (!prompt) return Answer::error(prompt.error().code());
    auto guard = broker.protect_entry();
    if (!guard) return Answer::error(guard.error().code());
    auto collected = credentials::enrollment::collect_native_credentials(windows, *prompt, *cancelled);
    guard->reset();
    if (!collected) return Answer::error(collected.error().code());
    if (!*collected) return Answer::null();
    auto summary = broker.complete_enrollment(handle, std::move(**collected));
    if (!summary) return Answer::error(summary.error().code());
    return Answer::value(summary->to_value());
  };
  Answer answer = run();
  (void)broker.cancel_enrollment(handle);
  return answer;
}

}  // namespace

Answer enroll_saved_login(std::string_view window_label, std::string_view ticket, const BrokerSource& broker,
                          const NativeParts& parts) {
  if (window_label != "main") return Answer::error(kWindowInvalid);
  if (!enrollment_handle(ticket)) return Answer::error("credential_request_invalid");
  auto source = broker();
  if (!source) return Answer::error(source.error().code());
  if (!parts.windows) return Answer::error(kNativeUnavailable);
  return on_main_thread(parts, [broker = *source, windows = parts.windows, handle = std::string(ticket)] {
    return enroll_on_main(*broker, *windows, handle);
  });
}

Answer reveal_saved_login(std::string_view window_label, std::string_view ticket, const BrokerSource& broker,
                          const NativeParts& parts) {
  if (window_label != "main") return Answer::error(kWindowInvalid);
  auto source = broker();
  if (!source) return Answer::error(source.error().code());
  auto taken = (*source)->take_protected_action(ticket);
  if (!taken) return Answer::error(taken.error().code());
  if (!parts.authenticator) return Answer::error("credential_device_auth_unavailable");
  auto authenticated = std::move(*taken).authenticate(*parts.authenticator);
  if (!authenticated) return Answer::error(authenticated.error().code());
  if (!parts.windows) return Answer::error(kNativeUnavailable);
  // The password exists only inside the main-thread step, from the broker
  // read to the alert.
  auto action = std::make_shared<credentials::reveal::AuthenticatedProtectedAction>(std::move(*authenticated));
  return on_main_thread(parts, [broker = *source, windows = parts.windows, action]() -> Answer {
    auto guard = broker->protect_entry();
    if (!guard) return Answer::error(guard.error().code());
    auto revealed = std::move(*action).finish_reveal(*broker);
    if (!revealed) return Answer::error(revealed.error().code());
    auto shown = credentials::reveal::present_revealed_password(*windows, std::move(*revealed));
    guard->reset();
    if (!shown) return Answer::error(shown.error().code());
    json::Value status = json::Object{};
    status.push("status", "revealed");
    return Answer::value(status);
  });
}

void register_bodies(dispatch::Registry& registry) {
  auto parts_of = [](dispatch::CommandContext& c) {
    std::weak_ptr<shell::Shell> app = c.app().weak_from_this();
    NativeParts parts;
    parts.windows = platform::shell_credential_windows(app);
    parts.authenticator = std::make_shared<credentials::DeviceAuthenticator>(
        platform::system_device_owner_auth(), [app] {
          auto live = app.lock();
          return live && live->on_main_thread();
        });
    parts.run_on_main = [app](std::function<void()> task) {
      auto live = app.lock();
      return live && live->run_on_main_thread(std::move(task)).has_value();
    };
    return parts;
  };
  auto broker_of = [](dispatch::CommandContext& c) -> BrokerSource {
    return [state = c.state<RuntimeControllerState>()]() -> Result<std::shared_ptr<CredentialBroker>> {
      if (!state || !state->controller) return fail("credential_owner_unavailable");
      return state->controller->credential_broker();
    };
  };
  (void)registry.add("enroll_saved_login_command", [parts_of, broker_of](dispatch::CommandContext& c) {
    return enroll_saved_login(c.window_label(), c.text("ticket"), broker_of(c), parts_of(c));
  });
  (void)registry.add("reveal_saved_login_command", [parts_of, broker_of](dispatch::CommandContext& c) {
    return reveal_saved_login(c.window_label(), c.text("ticket"), broker_of(c), parts_of(c));
  });
}

}  // namespace kelto::credential_commands
