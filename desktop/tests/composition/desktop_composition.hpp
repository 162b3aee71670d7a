#pragma once

// The tests' own composition of the shell: every subsystem its stand-in,
// and the picks of a whole desktop that launches the test runtime.

#include <memory>

#include "main/integration/composition_root.hpp"
#include "main/integration/session_root/session_root.hpp"
#include "main/integration/subsystems.hpp"
#include "main/startup/startup_diagnostics.hpp"
#include "runtime/channel/bridge/unavailable_session_services.hpp"
#include "stand_in_services.hpp"

namespace kelto::testing {

// Every subsystem and worker mode of the shell as its stand-in; `recorder`
// is where the runtime stand-in records its unavailable launch (the
// process's recorder when null).
[[nodiscard]] Subsystems unavailable_subsystems(startup_diagnostics::Recorder* recorder = nullptr);

// What a packaged launch through the real control bridge needs of services
// that are not built yet (the product's stand-ins refuse, which fails every
// start): a secret-store bootstrap check that passes, and a credential
// broker that accepts the run store and the capture coordinator.
class AcceptingVaultBootstrap final : public launch::VaultBootstrap {
 public:
  Status prepare_for_launch(bool) override { return ok(); }
};

class AcceptingVaultBootstraps final : public launch::VaultBootstraps {
 public:
  std::shared_ptr<launch::VaultBootstrap> for_launch(std::shared_ptr<SharedEnvironment>,
                                                     std::shared_ptr<platform::NativeDialogs>) override {
    return std::make_shared<AcceptingVaultBootstrap>();
  }
};

class AcceptingCredentialBroker final : public Unavailable<runtime_control::SessionCredentialBroker> {
 public:
  Status bind_run_store(const std::filesystem::path&) override { return ok(); }
  Status attach_capture_coordinator(const std::shared_ptr<runtime::controller::ComputerUseManager>&) override {
    return ok();
  }
};

// The desktop's sessions with the accepting credential broker.
class AcceptingSessions final : public composition_root::DesktopSessions {
 public:
  std::shared_ptr<runtime_control::SessionCredentialBroker> credential_broker(std::string_view) override {
    return std::make_shared<AcceptingCredentialBroker>();
  }
};

// The product's picks with the stand-in session services for everything
// but each session's control bridge, which stays the real one over the
// accepting sessions, and the accepting bootstrap check.
[[nodiscard]] composition_root::Services stand_in_desktop(
    const std::shared_ptr<StandInServices>& services = std::make_shared<StandInServices>());

}  // namespace kelto::testing
