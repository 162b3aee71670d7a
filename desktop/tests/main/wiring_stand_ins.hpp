#pragma once

// What a packaged launch through the real control bridge needs of services
// that are not built yet, for the tests that bring up a whole desktop: a
// secret-store bootstrap check that passes and a credential broker that
// accepts its run store and capture coordinator (the unwired ones refuse,
// which fails every start).

#include <memory>

#include "launch/launch_services.hpp"
#include "main/integration/wired.hpp"
#include "runtime/channel/bridge/session_services.hpp"
#include "stand_in_services.hpp"

namespace kelto::test {

class AcceptingVaultBootstrap final : public launch::VaultBootstrap {
 public:
  Status prepare_for_launch(bool) override { return ok(); }
};

class AcceptingCredentialBroker final : public runtime_control::SessionCredentialBroker {
 public:
  Status bind_run_store(const std::filesystem::path&) override { return ok(); }
  Status attach_capture_coordinator(const std::shared_ptr<runtime::controller::ComputerUseManager>&) override {
    return ok();
  }
  Result<std::shared_ptr<runtime::controller::ChromeCredentialAuthority>> attach_chrome_authority() override {
    return fail("credential_chrome_authority_unavailable");
  }
  Status initialize_credential_journals(const std::filesystem::path&, const std::filesystem::path&) override {
    return ok();
  }
  Status freeze_browser_checkpoint() override { return ok(); }
  Status shutdown() override { return ok(); }
};

// The wired runtime over the stand-in session services and the accepting
// bootstrap and broker.
inline WiredRuntimeOptions stand_in_runtime_options(
    std::shared_ptr<testing::StandInServices> services = std::make_shared<testing::StandInServices>()) {
  WiredRuntimeOptions options;
  options.session_services = std::move(services);
  options.vault = std::make_shared<AcceptingVaultBootstrap>();
  options.bridge_factories.credential_broker = [](std::string_view) {
    return std::make_shared<AcceptingCredentialBroker>();
  };
  return options;
}

}  // namespace kelto::test
