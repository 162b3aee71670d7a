// Enters the desktop's command-line modes the way process entry does, with
// the stand-in session services and a secret-store bootstrap that accepts,
// so tests can drive the headless mode through real pipes and signals.

#include <string>
#include <vector>

#include "kelto_core/shared_environment.hpp"
#include "launch/native_cli.hpp"
#include "stand_in_services.hpp"

namespace {

class AcceptingVaultBootstrap final : public kelto::launch::VaultBootstrap {
 public:
  kelto::Status prepare_for_launch(bool) override { return kelto::ok(); }
};

}  // namespace

int main(int argc, char** argv) {
  kelto::native_cli::NativeCliServices services;
  services.env = std::make_shared<kelto::SharedEnvironment>(kelto::Environment::from_process());
  services.session_services = std::make_shared<kelto::testing::StandInServices>();
  services.vault = std::make_shared<AcceptingVaultBootstrap>();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto outcome = kelto::native_cli::run_if_requested(args, services);
  return outcome.handled ? outcome.exit_code : 64;
}
