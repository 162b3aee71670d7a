#pragma once

// The credential windows on GTK: the entry window (two hidden-text fields
// under the caller's texts) and the confirmation window, each modal in a
// nested main loop on the main thread. A 50 ms main-loop timer closes the
// window once its cancellation flag is set or its time is up, and every
// field that held a secret is emptied before the window goes (GTK's entry
// buffer overwrites the bytes it releases). X11 has no way to keep a
// window out of screen captures; the credential broker's entry guard and
// capture registry are the protection there.
//
// The widgets carry names so that a test can find them: "credential-first",
// "credential-second" (the fields), "credential-first-label",
// "credential-second-label", "credential-action", "credential-cancel",
// "credential-revealed" (the reveal alert's drawn secret).

#include <gtk/gtk.h>

#include <optional>

#include "kelto_core/result.hpp"
#include "kelto_platform/credential_windows.hpp"

namespace kelto::shell::gtk {

// Main thread only; the caller checks.
[[nodiscard]] Result<std::optional<TypedDetails>> run_credential_entry(const CredentialEntry& entry,
                                                                       const EntryCheck& check,
                                                                       const CredentialCancel& cancelled,
                                                                       GtkWindow* parent);
[[nodiscard]] Result<bool> run_credential_confirm(const CredentialConfirmation& confirmation,
                                                  const CredentialCancel& cancelled, GtkWindow* parent);
// The secret is copied once into the alert's own wiped buffer and drawn
// (never put into a text widget) only while the alert is the active
// window; the buffer is emptied and the view hidden when the alert closes.
[[nodiscard]] Status run_credential_reveal(const CredentialReveal& reveal, const CredentialCancel& cancelled,
                                           GtkWindow* parent);

}  // namespace kelto::shell::gtk
