#pragma once

// The blocking native questions that code off the main thread asks the
// user, behind one narrow port: the windowing shell shows a message box,
// the headless shell answers what a test scripted and refuses without a
// script.

#include <memory>
#include <optional>
#include <string_view>

#include "kelto_core/result.hpp"
#include "kelto_core/unavailable.hpp"
#include "kelto_platform/credential_windows.hpp"
#include "kelto_platform/shell.hpp"

namespace kelto::platform {

class NativeDialogs {
 public:
  virtual ~NativeDialogs() = default;
  // The user's answer (true for the confirm button), or a reason when no
  // dialog could be shown.
  [[nodiscard]] virtual Result<bool> confirm(const shell::ConfirmDialog& dialog) = 0;
};

// Asks through the shell while it lives ("shell_not_running" after).
[[nodiscard]] std::shared_ptr<NativeDialogs> shell_dialogs(std::weak_ptr<shell::Shell> shell);

// The windows in which secrets are typed and credential actions confirmed
// (shell::Shell::credential_entry and credential_confirm): main thread
// only, one call per window.
class CredentialWindows {
 public:
  static constexpr std::string_view kUnavailable = "credential_entry_native_unavailable";
  virtual ~CredentialWindows() = default;
  [[nodiscard]] virtual Result<std::optional<shell::TypedDetails>> collect(const shell::CredentialEntry& entry,
                                                                           const shell::EntryCheck& check,
                                                                           const shell::CredentialCancel& cancelled) = 0;
  [[nodiscard]] virtual Result<bool> confirm(const shell::CredentialConfirmation& confirmation,
                                             const shell::CredentialCancel& cancelled) = 0;
  [[nodiscard]] virtual Result<std::optional<shell::ChosenAccount>> choose_account(
      const shell::AccountChoice& choice, const shell::CredentialCancel& cancelled) = 0;
  // The reveal alert; windows that cannot show one refuse it.
  [[nodiscard]] virtual Status reveal(const shell::CredentialReveal&, const shell::CredentialCancel&) {
    return fail(kUnavailable);
  }
};

// Shows them through the shell while it lives (kUnavailable after).
[[nodiscard]] std::shared_ptr<CredentialWindows> shell_credential_windows(std::weak_ptr<shell::Shell> shell);

}  // namespace kelto::platform

namespace kelto {

template <>
class Unavailable<platform::CredentialWindows> final : public platform::CredentialWindows {
 public:
  Result<std::optional<shell::TypedDetails>> collect(const shell::CredentialEntry&, const shell::EntryCheck&,
                                                     const shell::CredentialCancel&) override {
    return refusal<CredentialWindows>();
  }
  Result<bool> confirm(const shell::CredentialConfirmation&, const shell::CredentialCancel&) override {
    return refusal<CredentialWindows>();
  }
  Result<std::optional<shell::ChosenAccount>> choose_account(const shell::AccountChoice&,
                                                             const shell::CredentialCancel&) override {
    return refusal<CredentialWindows>();
  }
};

}  // namespace kelto
