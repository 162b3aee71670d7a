#include "main/integration/session_root/session_credentials.hpp"

#include <unistd.h>

#include "kelto_core/files.hpp"
#include "main/integration/session_root/secret_store.hpp"
#include "runtime/credentials/exposure/recovery_store.hpp"
#include "runtime/lifetime/durable_run_store.hpp"

namespace kelto::composition_root {

namespace rc = runtime_control;
namespace controller = runtime::controller;

namespace {

// The computer-use manager's place as the broker's coordinator: it has no
// way yet to hold captures back while a secret is on screen, so every
// protection it is asked for is refused. It keeps no reference to the
// manager, which holds the broker for its history keys.
class ComputerUseCoordinator final : public credentials::CredentialCaptureCoordinator {
 public:
  Result<std::unique_ptr<credentials::CaptureProtection>> protect() override { return fail(kUnavailable); }
};

// The broker's Chrome authority, handed to the native-messaging broker.
class SessionChromeAuthority final : public controller::ChromeCredentialAuthority {
 public:
  explicit SessionChromeAuthority(std::shared_ptr<credentials::ChromeCredentialAuthority> authority)
      : authority_(std::move(authority)) {}

 private:
  std::shared_ptr<credentials::ChromeCredentialAuthority> authority_;
};

// The journal folders under the two roots, for the person to look in.
std::string journal_failure_line(const std::filesystem::path& state_root, const std::filesystem::path& exposure_root,
                                 std::string_view code) {
  return "KELTO credential journals did not open (" + std::string(code) + "): look in " +
         (state_root / "credentials").string() + " and " +
         (exposure_root / credentials::exposure::kExposureJournalFolder).string() +
         " for a file the desktop did not write and move it aside\n";
}

class SessionBroker final : public rc::SessionCredentialBroker {
 public:
  explicit SessionBroker(std::shared_ptr<credentials::CredentialBroker> broker)
      : broker_(std::move(broker)), sessions_(channel_credential_sessions(broker_)) {}

  Status bind_run_store(const std::filesystem::path& data_root) override {
    return broker_->run_authority().bind_run_store(data_root);
  }
  Status attach_capture_coordinator(const std::shared_ptr<controller::ComputerUseManager>& manager) override {
    if (!manager) return fail(credentials::CredentialCaptureCoordinator::kUnavailable);
    return broker_->attach_capture_coordinator(std::make_shared<ComputerUseCoordinator>());
  }
  Result<std::shared_ptr<controller::ChromeCredentialAuthority>> attach_chrome_authority() override {
    auto authority = KELTO_TRY(broker_->attach_chrome_authority());
    return std::make_shared<SessionChromeAuthority>(std::move(authority));
  }
  std::shared_ptr<credentials::CredentialBroker> store() override { return broker_; }
  Status initialize_credential_journals(const std::filesystem::path& app_state_dir,
                                        const std::filesystem::path& exposure_recovery_root) override {
    auto opened = broker_->initialize_credential_journals(app_state_dir, exposure_recovery_root);
    if (!opened) {
      (void)files::write_all(STDERR_FILENO,
                             journal_failure_line(app_state_dir, exposure_recovery_root, opened.error().code()));
    }
    return opened;
  }
  Status freeze_browser_checkpoint() override { return broker_->freeze_browser_checkpoint(); }
  Status shutdown() override { return broker_->shutdown(); }
  Status signal_run_cancellation(const durable_run_store::cancellation::CancellationScope& scope) override {
    const credentials::CredentialOwner owner{.profile_id = scope.profile_id,
                                             .account_id = scope.account_id,
                                             .tenant_id = scope.tenant_id,
                                             .workspace_id = scope.workspace_id};
    return broker_->run_authority().signal_run_cancellation(owner, scope.run_id);
  }
  std::shared_ptr<rc::CredentialSessionBroker> credential_sessions() override { return sessions_; }

 private:
  std::shared_ptr<credentials::CredentialBroker> broker_;
  std::shared_ptr<rc::CredentialSessionBroker> sessions_;
};

}  // namespace

std::shared_ptr<rc::SessionCredentialBroker> session_credential_broker(
    std::shared_ptr<credentials::CredentialBroker> broker) {
  return std::make_shared<SessionBroker>(std::move(broker));
}

}  // namespace kelto::composition_root
