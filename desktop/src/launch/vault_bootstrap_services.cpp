#include "launch/vault_bootstrap_services.hpp"

#include "launch/desktop_folders.hpp"
#include "launch/runtime_files.hpp"
#include "runtime/controller/ownership_lock.hpp"
#include "runtime/vault_bootstrap/native_backends.hpp"

namespace kelto::launch {

namespace vb = vault_bootstrap;

namespace {

vb::VaultBootstrapIdentity identity_of(bool packaged) {
  return packaged ? vb::VaultBootstrapIdentity::release : vb::VaultBootstrapIdentity::development;
}

class NativeVaultBootstrap final : public VaultBootstrap {
 public:
  explicit NativeVaultBootstrap(BootstrapServicesFor services) : services_(std::move(services)) {}
  Status prepare_for_launch(bool packaged) override {
    return vb::prepare_vault_bootstrap_for_launch(identity_of(packaged), services_(packaged));
  }

 private:
  BootstrapServicesFor services_;
};

}  // namespace

BootstrapServicesFor production_bootstrap_services(std::shared_ptr<SharedEnvironment> env,
                                                   std::shared_ptr<platform::NativeDialogs> dialogs) {
  return [env = std::move(env), dialogs = std::move(dialogs)](bool packaged) {
    vb::NativeBootstrapServices services;
    services.environment = env ? env->snapshot() : Environment{};
    std::optional<std::filesystem::path> state;
    if (packaged) {
      if (env) {
        state = runtime_files::packaged_app_state_dir(*env, "KELTO_PACKAGED_APP_STATE_DIR", "KELTO_APP_STATE_DIR");
      }
    } else if (auto root = runtime::controller::source_desktop_app_state_root(services.environment)) {
      state = *root;
    }
    services.backends = vb::production_backends(state);
    services.dialogs = dialogs;
    return services;
  };
}

std::shared_ptr<VaultBootstrap> native_vault_bootstrap(BootstrapServicesFor services) {
  return std::make_shared<NativeVaultBootstrap>(std::move(services));
}

namespace {

class NativeVaultBootstraps final : public VaultBootstraps {
 public:
  std::shared_ptr<VaultBootstrap> for_launch(std::shared_ptr<SharedEnvironment> env,
                                             std::shared_ptr<platform::NativeDialogs> dialogs) override {
    return native_vault_bootstrap(production_bootstrap_services(std::move(env), std::move(dialogs)));
  }
};

}  // namespace

std::shared_ptr<VaultBootstraps> native_vault_bootstraps() { return std::make_shared<NativeVaultBootstraps>(); }

std::unique_ptr<vb::VaultBootstrapBroker> session_bootstrap_broker(const BootstrapServicesFor& services,
                                                                   bool packaged) {
  return vb::VaultBootstrapBroker::production(identity_of(packaged), services(packaged));
}

std::shared_ptr<app_removal::AppRemovalTask> app_removal_task(runtime::controller::RuntimeController controller,
                                                              BootstrapServicesFor services) {
  app_removal::AppRemovalTask::Options options;
  options.backends = [services = std::move(services)](bool packaged) { return services(packaged).backends; };
  options.own_folders = [env = controller.environment()](bool packaged) {
    return desktop_folders::own_folders(env ? env->snapshot() : Environment{}, packaged);
  };
  return std::make_shared<app_removal::AppRemovalTask>(std::move(controller), std::move(options));
}

}  // namespace kelto::launch
