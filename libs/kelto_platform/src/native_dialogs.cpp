#include "kelto_platform/native_dialogs.hpp"

namespace kelto::platform {

namespace {

class ShellDialogs final : public NativeDialogs {
 public:
  explicit ShellDialogs(std::weak_ptr<shell::Shell> shell) : shell_(std::move(shell)) {}
  Result<bool> confirm(const shell::ConfirmDialog& dialog) override {
    auto shell = shell_.lock();
    if (!shell) return fail("shell_not_running");
    return shell->confirm(dialog);
  }

 private:
  std::weak_ptr<shell::Shell> shell_;
};

class ShellCredentialWindows final : public CredentialWindows {
 public:
  explicit ShellCredentialWindows(std::weak_ptr<shell::Shell> shell) : shell_(std::move(shell)) {}
  Result<std::optional<shell::TypedDetails>> collect(const shell::CredentialEntry& entry,
                                                     const shell::EntryCheck& check,
                                                     const shell::CredentialCancel& cancelled) override {
    auto shell = shell_.lock();
    if (!shell) return fail(kUnavailable);
    return shell->credential_entry(entry, check, cancelled);
  }
  Result<bool> confirm(const shell::CredentialConfirmation& confirmation,
                       const shell::CredentialCancel& cancelled) override {
    auto shell = shell_.lock();
    if (!shell) return fail(kUnavailable);
    return shell->credential_confirm(confirmation, cancelled);
  }
  Result<std::optional<shell::ChosenAccount>> choose_account(const shell::AccountChoice& choice,
                                                             const shell::CredentialCancel& cancelled) override {
    auto shell = shell_.lock();
    if (!shell) return fail(kUnavailable);
    return shell->credential_account_choice(choice, cancelled);
  }
  Status reveal(const shell::CredentialReveal& reveal, const shell::CredentialCancel& cancelled) override {
    auto shell = shell_.lock();
    if (!shell) return fail(kUnavailable);
    return shell->credential_reveal(reveal, cancelled);
  }

 private:
  std::weak_ptr<shell::Shell> shell_;
};

}  // namespace

std::shared_ptr<CredentialWindows> shell_credential_windows(std::weak_ptr<shell::Shell> shell) {
  return std::make_shared<ShellCredentialWindows>(std::move(shell));
}

std::shared_ptr<NativeDialogs> shell_dialogs(std::weak_ptr<shell::Shell> shell) {
  return std::make_shared<ShellDialogs>(std::move(shell));
}

}  // namespace kelto::platform
