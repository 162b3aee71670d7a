#pragma once

// The native entry and confirmation windows of the credential store, over
// the platform's credential windows: their texts, the checks of what was
// typed, the one-window-at-a-time rule and the cancellation flag around
// them. The windows run on the main thread; callers hold no lock while one
// is open.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_platform/native_dialogs.hpp"
#include "runtime/credentials/enrollment/entry.hpp"

namespace kelto::credentials::enrollment {

using Cancel = shell::CredentialCancel;

inline constexpr std::chrono::seconds kWindowLifetime{900};

// ------------------------------------------------------------ the windows themselves

// The entry window's texts for a prompt, without any pre-fill.
[[nodiscard]] shell::CredentialEntry entry_window(const EntryPrompt& prompt);

namespace window {

// Shows the entry window: nothing when it closed without details, or the
// accepted pair. A `generate` prompt is pre-filled with a generated
// password ("credential_entropy_unavailable" before anything is shown when
// it cannot be drawn).
[[nodiscard]] Result<std::optional<SecretPair>> collect(platform::CredentialWindows& windows,
                                                        const EntryPrompt& prompt, const Cancel& cancelled,
                                                        const EntropySource& entropy = system_entropy());
// True only for the confirm button.
[[nodiscard]] Result<bool> confirm(platform::CredentialWindows& windows, std::string explanation, std::string title,
                                   std::string confirm_label, const Cancel& cancelled);

}  // namespace window

// ------------------------------------------------------------ what callers use

// Mode 3 and presentations or labels that are blank, too long or unsafe:
// "credential_entry_presentation_invalid"; the flag set before or during
// the window: "credential_entry_cancelled" (a typed pair is wiped);
// another window on screen: "credential_entry_busy".
[[nodiscard]] Result<std::optional<SecretPair>> collect_native_credentials(
    platform::CredentialWindows& windows, const EntryPrompt& prompt, const Cancel& cancelled,
    const EntropySource& entropy = system_entropy());

// Confirmations answer false, not an error, when the flag is set before or
// during the window.
[[nodiscard]] Result<bool> confirm_browser_reset(platform::CredentialWindows& windows, const Cancel& cancelled);
// Two lines naming what is confirmed (each checked as presentable, else
// "credential_entry_presentation_invalid"), then the text, under the
// confirmations' shared rules.
[[nodiscard]] Result<bool> confirm_two_lines(platform::CredentialWindows& windows, std::string_view first_line,
                                             std::string_view second_line, std::string_view text,
                                             std::string_view title, std::string_view button,
                                             const Cancel& cancelled);
// `interrupted` wins over `change`.
[[nodiscard]] Result<bool> confirm_password_service_decision(platform::CredentialWindows& windows,
                                                             std::string_view first_line,
                                                             std::string_view second_line, bool change,
                                                             bool interrupted, const Cancel& cancelled);

}  // namespace kelto::credentials::enrollment
