#pragma once

// What the native credential windows show and answer: the entry window, in
// which two details are typed into hidden-text fields, and the confirmation
// window, a yes-or-no question. The texts are the caller's; the window
// draws them, keeps what is typed out of everything but its own fields,
// closes itself when its cancellation flag is set or its time is up, and
// empties its fields on every way out. Both run on the main thread only.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelto_core/secret.hpp"

namespace kelto::shell {

// Shared with whoever may close the window; set with a release store.
using CredentialCancel = std::shared_ptr<std::atomic<bool>>;

struct TypedDetails {
  SecretString first;
  SecretString second;
};

struct CredentialEntry {
  std::string title;
  std::string explanation;
  std::string action_label;
  std::string first_label;
  std::string second_label;
  // A value put into the marked fields before the window shows, which then
  // cannot be edited.
  SecretString prefill;
  bool prefill_first = false;
  bool prefill_second = false;
  std::chrono::milliseconds close_after{std::chrono::seconds(900)};
};

// Looks at the details when the action button is pressed: nothing accepts
// them and closes the window; a message refuses them, is shown after the
// first explanation and a blank line, and the window stays open with what
// was typed.
using EntryCheck = std::function<std::optional<std::string>(const TypedDetails&)>;

struct CredentialConfirmation {
  std::string title;
  std::string explanation;
  std::string confirm_label;
  std::chrono::milliseconds close_after{std::chrono::seconds(900)};
};

// The alert that shows a saved password briefly: the secret is drawn only
// while the alert is the active window, and goes (the alert closes, what it
// held is emptied) when the flag is set or `hide_at` is reached, whichever
// comes first.
struct CredentialReveal {
  std::string title;
  std::string explanation;
  std::string done_label;
  SecretString secret;
  std::chrono::steady_clock::time_point hide_at;
};

// The Google accounts a person may pick for a sign-in in the in-app
// browser, with a last row for typing another address. The labels are
// drawn, never given to a text widget or the accessibility tree.
struct AccountChoice {
  std::vector<SecretString> labels;
  std::chrono::milliseconds close_after{std::chrono::seconds(60)};
};

// What was accepted: the selected row (the labels' count for a typed
// address) and what the hidden email field held.
struct ChosenAccount {
  std::size_t row = 0;
  SecretString typed;
};

}  // namespace kelto::shell
