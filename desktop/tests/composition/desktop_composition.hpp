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

// What a packaged launch through the real control bridge needs of a service
// that is not built yet (the product's stand-in refuses, which fails every
// start): a secret-store bootstrap check that passes.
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

// The product's picks with the stand-in session services for everything
// but each session's control bridge, which stays the real one over the
// desktop's sessions (with their real credential broker), and the accepting
// bootstrap check.
[[nodiscard]] composition_root::Services stand_in_desktop(
    const std::shared_ptr<StandInServices>& services = std::make_shared<StandInServices>());

}  // namespace kelto::testing
