#pragma once

// The secret-store bootstrap as the launch paths and the runtime sessions
// use it: the production services of a build mode (the vault root from the
// desktop's environment, the Secret Service and the owner-only file store in
// the application state folder, the consent asked through the shell's
// dialogs), the launch preparation behind launch::VaultBootstrap, and the
// app removal task over the desktop's controller.

#include <functional>
#include <memory>

#include "kelto_core/shared_environment.hpp"
#include "kelto_platform/native_dialogs.hpp"
#include "launch/app_removal.hpp"
#include "launch/launch_services.hpp"
#include "runtime/vault_bootstrap/broker.hpp"

namespace kelto::launch {

using BootstrapServicesFor = std::function<vault_bootstrap::NativeBootstrapServices(bool packaged)>;

// The file store lives in the mode's application state folder: the
// packaged one (KELTO_PACKAGED_APP_STATE_DIR, KELTO_APP_STATE_DIR, else under
// HOME), or the development desktop's. `dialogs` null: consent is refused.
[[nodiscard]] BootstrapServicesFor production_bootstrap_services(std::shared_ptr<SharedEnvironment> env,
                                                                 std::shared_ptr<platform::NativeDialogs> dialogs);

// prepare_vault_bootstrap_for_launch for the mode's identity.
[[nodiscard]] std::shared_ptr<VaultBootstrap> native_vault_bootstrap(BootstrapServicesFor services);

// A fresh broker of the mode's identity, one per runtime session.
[[nodiscard]] std::unique_ptr<vault_bootstrap::VaultBootstrapBroker> session_bootstrap_broker(
    const BootstrapServicesFor& services, bool packaged);

// native_vault_bootstrap over the production services, for each launch path.
[[nodiscard]] std::shared_ptr<VaultBootstraps> native_vault_bootstraps();

// The app removal task over the desktop's controller; its keychain step
// uses the same backends as the bootstrap.
[[nodiscard]] std::shared_ptr<app_removal::AppRemovalTask> app_removal_task(
    runtime::controller::RuntimeController controller, BootstrapServicesFor services);

}  // namespace kelto::launch
