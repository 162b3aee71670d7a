// Enters the desktop's command-line modes as the composition root makes
// them, with the stand-in session services (each session's control bridge
// among them) and a secret-store bootstrap that accepts (the product's own
// preparation when KELTO_TEST_NATIVE_VAULT_BOOTSTRAP is set), so tests can
// drive the headless mode through real pipes and signals.

#include <string>
#include <vector>

#include "desktop_composition.hpp"

int main(int argc, char** argv) {
  auto env = kelto::Environment::from_process();
  auto picks = kelto::composition_root::product();
  picks.session = kelto::testing::session_services_of(std::make_shared<kelto::testing::StandInServices>());
  if (!env.get("KELTO_TEST_NATIVE_VAULT_BOOTSTRAP")) {
    picks.vault = std::make_shared<kelto::testing::AcceptingVaultBootstraps>();
  }
  auto subsystems = kelto::composition_root::compose(std::move(picks), env);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto status = subsystems.workers.native_cli->run_if_requested(args);
  return status ? *status : 64;
}
