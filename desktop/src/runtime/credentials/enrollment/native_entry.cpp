#include "runtime/credentials/enrollment/native_entry.hpp"

#include <array>

#include "runtime/credentials/enrollment/generated_password.hpp"
#include "runtime/credentials/run_cancellation/run_authority.hpp"
#include "runtime/credentials/types/identifiers.hpp"
#include "runtime/credentials/enrollment/text_rules.hpp"

namespace kelto::credentials::enrollment {

namespace {

struct ModeTexts {
  std::string_view title;
  std::string_view action;
  std::string_view first_field;
  std::string_view second_field;
  std::string_view sentence;
};

// In the order of EntryMode.
constexpr std::array<ModeTexts, 5> kModes = {{
    {"Save a login in KELTO", "Save login", "Username or email", "Password",
     "Save these details in your local Vault and allow KELTO to give them to the receiving app or site shown "
     "above to sign in."},
    {"Update a saved login", "Update saved login", "Username or email", "Password",
     "Enter the password already in use. This updates KELTO's saved copy only."},
    {"Approve a new login destination", "Approve new destination", "Username or email", "Password",
     "Approve giving this account's credentials to the receiving app or site shown above. This changes the saved "
     "destination. Enter the details again to confirm this new binding."},
    {"Prepare a new password", "Confirm password change", "New password", "Repeat new password",
     "Confirm that KELTO may change this account's password at the exact destination shown above. The current "
     "and new passwords remain in Vault until the result is independently verified. An uncertain result pauses "
     "further sign-ins for recovery."},
    {"Save a command token in KELTO", "Save command token", "Token", "Repeat token",
     "Save this token in your local Vault for the exact HTTPS destinations shown above. Confined commands receive "
     "a placeholder. KELTO substitutes the token only in approved requests; a destination that receives it must "
     "be trusted."},
}};

constexpr std::string_view kClosing =
    "The receiving app or site receives these details. KELTO protects its chat, capture and log paths; it cannot "
    "protect against a compromised destination, privileged extension or software with OS-level access.";
constexpr std::string_view kMismatch = "Enter the same new password in both fields.";
constexpr std::string_view kRefused = "Enter both details, each no longer than 4,096 bytes.";

constexpr std::string_view kResetTitle = "Reset this profile's in-app browser?";
constexpr std::string_view kResetButton = "Reset in-app browser";
constexpr std::string_view kResetText =
    "This closes every in-app browser tab in the selected KELTO profile and removes its site data and saved "
    "browser sessions. You will need to sign in to those sites again. Your saved logins stay in Vault. Other "
    "KELTO profiles and regular Chrome remain separate. KELTO will restore screenshots and page inspection only "
    "after it verifies cleanup. Interrupted cleanup keeps this profile's browser unavailable until recovery "
    "finishes.";

struct Decision {
  std::string_view title;
  std::string_view button;
  std::string_view text;
};
constexpr Decision kEnable = {
    "Enable password changes for this account?", "Verify and enable",
    "Allow KELTO to verify this saved sign-in directly with the service and save permission to use its supported "
    "password-change flow. Your saved username and password go only to this verified service through KELTO's "
    "private native connection. Password changes follow the task\u2019s run mode: In Control and Human In The "
    "Loop require confirmation; KELTO Mode can proceed when authorized. This step does not change the password."};
constexpr Decision kChange = {
    "Change this account's password?", "Change password",
    "KELTO will generate a strong new password and change this account's password at the verified service. "
    "Recovery copies stay protected in Vault until KELTO verifies the new password and finishes cleanup. If the "
    "result is uncertain, KELTO will keep the recoverable candidates and ask you to resolve it."};
constexpr Decision kInterrupted = {
    "Verify this interrupted password change?", "Verify candidate",
    "KELTO will check the protected candidate from this interrupted change once with the verified service. It "
    "will not submit another password change. If the candidate is verified for this account, KELTO will finish "
    "saving it and remove obsolete recovery copies from Vault. Otherwise both candidates remain protected for "
    "further recovery."};

const ModeTexts& texts_of(EntryMode mode) { return kModes[static_cast<std::size_t>(mode)]; }

bool both_fields(EntryMode mode) { return mode == EntryMode::password_change || mode == EntryMode::command_token; }

using run_cancellation::is_set;

// Not blank, at most `limit` bytes, safe to present.
bool presentable(std::string_view text, std::size_t limit) {
  return !blank_text(text) && text.size() <= limit && !unsafe_credential_presentation(text);
}

}  // namespace

shell::CredentialEntry entry_window(const EntryPrompt& prompt) {
  const auto& texts = texts_of(prompt.mode);
  shell::CredentialEntry window;
  window.title = texts.title;
  window.action_label = texts.action;
  window.first_label = texts.first_field;
  window.second_label = texts.second_field;
  window.explanation = prompt.presentation + "\n" + prompt.label + "\n\n" + std::string(texts.sentence) + "\n\n" +
                       std::string(kClosing);
  window.close_after = kWindowLifetime;
  return window;
}

namespace window {

Result<std::optional<SecretPair>> collect(platform::CredentialWindows& windows, const EntryPrompt& prompt,
                                          const Cancel& cancelled, const EntropySource& entropy) {
  auto spec = entry_window(prompt);
  const bool must_match = both_fields(prompt.mode);
  if (prompt.generate) {
    auto generated = generated_password(entropy);
    if (!generated) return fail("credential_entropy_unavailable");
    spec.prefill = std::move(*generated);
    spec.prefill_first = must_match;
    spec.prefill_second = true;
  }
  std::optional<SecretPair> accepted;
  auto check = [&](const shell::TypedDetails& typed) -> std::optional<std::string> {
    auto pair = SecretPair::make(typed.first, typed.second);
    if (!pair) return std::string(kRefused);
    if (must_match && !(pair->username() == pair->password())) return std::string(kMismatch);
    accepted = std::move(*pair);
    return std::nullopt;
  };
  auto shown = windows.collect(spec, check, cancelled);
  spec.prefill.clear();
  if (!shown) return fail(shown.error());
  if (!*shown) return std::optional<SecretPair>{};
  return accepted;
}

Result<bool> confirm(platform::CredentialWindows& windows, std::string explanation, std::string title,
                     std::string confirm_label, const Cancel& cancelled) {
  shell::CredentialConfirmation spec{std::move(title), std::move(explanation), std::move(confirm_label),
                                     kWindowLifetime};
  return windows.confirm(spec, cancelled);
}

}  // namespace window

Result<std::optional<SecretPair>> collect_native_credentials(platform::CredentialWindows& windows,
                                                             const EntryPrompt& prompt, const Cancel& cancelled,
                                                             const EntropySource& entropy) {
  if (prompt.mode == EntryMode::password_change) return fail("credential_entry_presentation_invalid");
  const std::size_t limit = prompt.mode == EntryMode::command_token ? 4096 : 512;
  if (!presentable(prompt.presentation, limit) || !presentable(prompt.label, limit)) {
    return fail("credential_entry_presentation_invalid");
  }
  if (is_set(cancelled)) return fail("credential_entry_cancelled");
  auto active = EntryActive::claim();
  if (!active) return fail(active.error());
  auto collected = window::collect(windows, prompt, cancelled, entropy);
  if (is_set(cancelled)) return fail("credential_entry_cancelled");
  return collected;
}

namespace {

// The steps every confirmation shares: a set flag answers false without a
// window, one window at a time, and a flag set meanwhile makes any answer
// false.
Result<bool> ask(platform::CredentialWindows& windows, std::string explanation, std::string_view title,
                 std::string_view button, const Cancel& cancelled) {
  if (is_set(cancelled)) return false;
  auto active = EntryActive::claim();
  if (!active) return fail(active.error());
  auto answer = window::confirm(windows, std::move(explanation), std::string(title), std::string(button), cancelled);
  if (!answer) return answer;
  return *answer && !is_set(cancelled);
}

}  // namespace

Result<bool> confirm_browser_reset(platform::CredentialWindows& windows, const Cancel& cancelled) {
  return ask(windows, std::string(kResetText), kResetTitle, kResetButton, cancelled);
}

Result<bool> confirm_two_lines(platform::CredentialWindows& windows, std::string_view first_line,
                               std::string_view second_line, std::string_view text, std::string_view title,
                               std::string_view button, const Cancel& cancelled) {
  if (!presentable(first_line, 512) || !presentable(second_line, 512)) {
    return fail("credential_entry_presentation_invalid");
  }
  std::string explanation(first_line);
  explanation += '\n';
  explanation += second_line;
  explanation += "\n\n";
  explanation += text;
  return ask(windows, std::move(explanation), title, button, cancelled);
}

Result<bool> confirm_password_service_decision(platform::CredentialWindows& windows, std::string_view first_line,
                                               std::string_view second_line, bool change, bool interrupted,
                                               const Cancel& cancelled) {
  const Decision& decision = interrupted ? kInterrupted : change ? kChange : kEnable;
  return confirm_two_lines(windows, first_line, second_line, decision.text, decision.title, decision.button,
                           cancelled);
}

}  // namespace kelto::credentials::enrollment
