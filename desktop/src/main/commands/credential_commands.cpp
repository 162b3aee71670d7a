#include "main/commands/credential_commands.hpp"

#include <chrono>
#include <future>
#include <optional>

#include "kelto_platform/device_owner_auth.hpp"
#include "main/commands/import_export_file.hpp"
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
constexpr std::string_view kRequestInvalid = "credential_request_invalid";
constexpr std::size_t kMaxEnrollmentHandleBytes = 256;
constexpr std::size_t kEditorHandleChars = 64;

Answer refused(const Reason& reason) { return Answer::error(reason.code()); }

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

// Exactly 64 lower-case hexadecimal characters.
bool editor_handle(std::string_view handle) {
  if (handle.size() != kEditorHandleChars) return false;
  for (char c : handle) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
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

// The shared command of the main-thread editors: only the main window may
// open them, and a refusal before the job runs leaves the ticket alone.
using Capability = std::function<Answer(const BrokerSource&, platform::CredentialWindows&, EditorServices&,
                                        const std::string&)>;
Answer editor_command(std::string_view window_label, std::string_view ticket, const BrokerSource& broker,
                      const NativeParts& parts, Capability capability) {
  if (window_label != "main") return Answer::error(kWindowInvalid);
  if (!parts.windows || !parts.editors) return Answer::error(kNativeUnavailable);
  return on_main_thread(parts, [broker, windows = parts.windows, editors = parts.editors,
                                capability = std::move(capability), handle = std::string(ticket)] {
    return capability(broker, *windows, *editors, handle);
  });
}

// The entry in the order the broker expects: flag, prompt, capture guard,
// window, completion only with details. Once the broker is found the
// enrollment is closed on every path, so a handle opens one window at most.
Answer enroll_capability(const BrokerSource& source, platform::CredentialWindows& windows, const std::string& handle) {
  if (!enrollment_handle(handle)) return Answer::error(kRequestInvalid);
  auto found = source();
  if (!found) return refused(found.error());
  CredentialBroker& broker = **found;
  auto run = [&]() -> Answer {
    auto cancelled = broker.enrollment_cancellation(handle);
    if (!cancelled) return refused(cancelled.error());
    auto prompt = broker.enrollment_prompt(handle);
    if (!prompt) return refused(prompt.error());
    auto guard = broker.protect_entry();
    if (!guard) return refused(guard.error());
    auto collected = credentials::enrollment::collect_native_credentials(windows, *prompt, *cancelled);
    if (!collected) return refused(collected.error());
    if (!*collected) return Answer::null();
    auto summary = broker.complete_enrollment(handle, std::move(**collected));
    if (!summary) return refused(summary.error());
    return Answer::value(summary->to_value());
  };
  Answer answer = run();
  (void)broker.cancel_enrollment(handle);
  return answer;
}

// The contact and structured autofill editors: the editor is taken (and so
// consumed) before its expiry is looked at, and the one-window flag is held
// exactly while the editor is on screen.
using TakeRecordEditor = Result<std::unique_ptr<RecordEditor>> (EditorServices::*)(CredentialBroker&,
                                                                                     std::string_view);
Answer record_editor_capability(const BrokerSource& source, platform::CredentialWindows& windows,
                                EditorServices& editors, const std::string& handle, TakeRecordEditor take,
                                std::string_view expired) {
  if (!editor_handle(handle)) return Answer::error(kRequestInvalid);
  auto found = source();
  if (!found) return refused(found.error());
  CredentialBroker& broker = **found;
  auto editor = (editors.*take)(broker, handle);
  if (!editor) return refused(editor.error());
  auto guard = broker.protect_entry();
  if (!guard) return refused(guard.error());
  const auto& cancelled = (*editor)->cancellation();
  if ((cancelled && cancelled->load(std::memory_order_acquire)) ||
      std::chrono::steady_clock::now() >= (*editor)->deadline()) {
    return Answer::error(expired);
  }
  std::optional<credentials::enrollment::EntryActive> active;
  {
    auto claimed = credentials::enrollment::EntryActive::claim();
    if (!claimed) return refused(claimed.error());
    active.emplace(std::move(*claimed));
  }
  auto entered = (*editor)->collect(windows);
  active.reset();
  if (!entered) return refused(entered.error());
  if (!*entered) return Answer::null();
  auto summary = (*editor)->complete(broker);
  if (!summary) return refused(summary.error());
  return Answer::value(*summary);
}

Capability record_editor(TakeRecordEditor take, std::string_view expired) {
  return [take, expired](const BrokerSource& source, platform::CredentialWindows& windows, EditorServices& editors,
                         const std::string& handle) {
    return record_editor_capability(source, windows, editors, handle, take, expired);
  };
}

// The token editor checks its own handle's form through the broker; the
// shared entry window takes the one-window flag itself.
Answer token_editor_capability(const BrokerSource& source, platform::CredentialWindows& windows,
                               EditorServices& editors, const std::string& handle) {
  auto found = source();
  if (!found) return refused(found.error());
  CredentialBroker& broker = **found;
  auto editor = editors.take_command_network_editor(broker, handle);
  if (!editor) return refused(editor.error());
  auto guard = broker.protect_entry();
  if (!guard) return refused(guard.error());
  auto collected =
      credentials::enrollment::collect_native_credentials(windows, (*editor)->prompt(), (*editor)->cancellation());
  if (!collected) return refused(collected.error());
  if (!*collected) {
    json::Value status = json::Object{};
    status.push("status", "cancelled");
    return Answer::value(status);
  }
  auto stored = (*editor)->complete(broker, std::move(**collected));
  if (!stored) return refused(stored.error());
  return Answer::value(*stored);
}

shell::FileDialog import_export_dialog() {
  shell::FileDialog dialog;
  dialog.title = "Choose a browser password export";
  dialog.filters.push_back(shell::DialogFilter{"Password CSV or Safari export ZIP", {"csv", "zip"}});
  dialog.parent_label = "main";
  return dialog;
}

}  // namespace

Answer enroll_saved_login(std::string_view window_label, std::string_view ticket, const BrokerSource& broker,
                          const NativeParts& parts) {
  if (window_label != "main") return Answer::error(kWindowInvalid);
  if (!parts.windows) return Answer::error(kNativeUnavailable);
  return on_main_thread(parts, [broker, windows = parts.windows, handle = std::string(ticket)] {
    return enroll_capability(broker, *windows, handle);
  });
}

Answer edit_contact_info(std::string_view window_label, std::string_view ticket, const BrokerSource& broker,
                         const NativeParts& parts) {
  return editor_command(window_label, ticket, broker, parts,
                        record_editor(&EditorServices::take_contact_editor, "credential_contact_editor_expired"));
}

Answer edit_structured_autofill(std::string_view window_label, std::string_view ticket, const BrokerSource& broker,
                                const NativeParts& parts) {
  return editor_command(window_label, ticket, broker, parts,
                        record_editor(&EditorServices::take_structured_editor, "credential_autofill_editor_expired"));
}

Answer edit_command_network_credential(std::string_view window_label, std::string_view ticket,
                                       const BrokerSource& broker, const NativeParts& parts) {
  return editor_command(window_label, ticket, broker, parts, token_editor_capability);
}

Answer reveal_saved_login(std::string_view window_label, std::string_view ticket, const BrokerSource& broker,
                          const NativeParts& parts) {
  if (window_label != "main") return Answer::error(kWindowInvalid);
  auto source = broker();
  if (!source) return refused(source.error());
  auto taken = (*source)->take_protected_action(ticket);
  if (!taken) return refused(taken.error());
  if (!parts.authenticator) return Answer::error("credential_device_auth_unavailable");
  auto authenticated = std::move(*taken).authenticate(*parts.authenticator);
  if (!authenticated) return refused(authenticated.error());
  if (!parts.windows) return Answer::error(kNativeUnavailable);
  // The password exists only inside the main-thread step, from the broker
  // read to the alert.
  auto action = std::make_shared<credentials::reveal::AuthenticatedProtectedAction>(std::move(*authenticated));
  return on_main_thread(parts, [broker = *source, windows = parts.windows, action]() -> Answer {
    auto guard = broker->protect_entry();
    if (!guard) return refused(guard.error());
    auto revealed = std::move(*action).finish_reveal(*broker);
    if (!revealed) return refused(revealed.error());
    auto shown = credentials::reveal::present_revealed_password(*windows, std::move(*revealed));
    guard->reset();
    if (!shown) return refused(shown.error());
    json::Value status = json::Object{};
    status.push("status", "revealed");
    return Answer::value(status);
  });
}

Answer pick_password_import_export(std::string_view window_label, std::string_view ticket,
                                   const BrokerSource& broker, const NativeParts& parts) {
  if (window_label != "main") return Answer::error(kWindowInvalid);
  if (!parts.editors) return Answer::error("credential_owner_unavailable");
  auto source = broker();
  if (!source) return refused(source.error());
  auto taken = parts.editors->take_password_import_ticket(**source, ticket);
  if (!taken) return refused(taken.error());
  auto guard = (*source)->protect_entry();
  if (!guard) return refused(guard.error());
  if (!parts.pick_files) return Answer::error(kNativeUnavailable);
  auto chosen = parts.pick_files(import_export_dialog());
  if (!chosen) return refused(chosen.error());
  if (!*chosen || (*chosen)->empty()) return Answer::null();
  auto file = read_import_export((*chosen)->front());
  if (!file) return refused(file.error());
  auto receipt = (*taken)->prepare(**source, ticket, file->source, std::move(file->bytes));
  if (!receipt) return refused(receipt.error());
  return Answer::value(*receipt);
}

void register_bodies(dispatch::Registry& registry, std::shared_ptr<EditorServices> editors) {
  auto parts_of = [editors = std::move(editors)](dispatch::CommandContext& c) {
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
    parts.pick_files = [app](const shell::FileDialog& dialog) -> Result<shell::ChosenFiles> {
      auto live = app.lock();
      if (!live) return fail(kNativeUnavailable);
      return live->pick_files(dialog);
    };
    parts.editors = editors;
    return parts;
  };
  auto broker_of = [](dispatch::CommandContext& c) -> BrokerSource {
    return [state = c.state<RuntimeControllerState>()]() -> Result<std::shared_ptr<CredentialBroker>> {
      if (!state || !state->controller) return fail("credential_owner_unavailable");
      return state->controller->credential_broker();
    };
  };
  using Body = Answer (*)(std::string_view, std::string_view, const BrokerSource&, const NativeParts&);
  struct Command {
    std::string_view name;
    Body body;
    // The answer when the blocking job that runs the body cannot be joined.
    std::string_view unjoined;
  };
  const Command commands[] = {
      {"enroll_saved_login_command", &enroll_saved_login, kNativeUnavailable},
      {"reveal_saved_login_command", &reveal_saved_login, "credential_device_auth_unavailable"},
      {"edit_contact_info_command", &edit_contact_info, kNativeUnavailable},
      {"edit_structured_autofill_command", &edit_structured_autofill, kNativeUnavailable},
      {"open_command_network_credential_editor_command", &edit_command_network_credential, kNativeUnavailable},
      {"pick_password_import_export_command", &pick_password_import_export, "credential_import_export_unavailable"},
  };
  for (const auto& command : commands) {
    (void)registry.add(command.name, [parts_of, broker_of, command](dispatch::CommandContext& c) {
      // The windows and the file dialog are waited for on the blocking
      // pool, never on a task worker.
      auto job = c.app().tasks().spawn_blocking(
          [body = command.body, window = c.window_label(), ticket = c.text("ticket"), broker = broker_of(c),
           parts = parts_of(c)] { return body(window, ticket, broker, parts); });
      auto answer = job.join();
      if (!answer) return Answer::error(command.unjoined);
      return std::move(*answer);
    });
  }
}

}  // namespace kelto::credential_commands
