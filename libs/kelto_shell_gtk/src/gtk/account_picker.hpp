#pragma once

// The Google account picker on GTK, in its panel form: a small window
// titled "Google sign-in" with a button that opens the list of saved
// accounts (drawn, never given to a text widget or the accessibility
// tree), a last row for typing another address into a hidden field whose
// text is drawn beside it only while the window is active, and the fill
// and cancel buttons. It runs its own loop on the main thread, waking at
// least every 20 ms, until the person decides, the flag is set, the time
// is up or the window is closed; on every way out the field is emptied and
// the labels wiped.
//
// Widget names, for tests: "picker-window", "picker-title",
// "picker-account-button", "picker-account-label", "picker-list-scroller",
// "picker-list", "picker-subtitle", "picker-email", "picker-hint",
// "picker-preview", "picker-fill", "picker-cancel".

#include <gtk/gtk.h>

#include <optional>

#include "kelto_core/result.hpp"
#include "kelto_platform/credential_windows.hpp"

namespace kelto::shell::gtk {

// Main thread only; the caller checks.
[[nodiscard]] Result<std::optional<ChosenAccount>> run_account_picker(const AccountChoice& choice,
                                                                      const CredentialCancel& cancelled,
                                                                      GtkWindow* parent);

}  // namespace kelto::shell::gtk
