// kelto-desktop's process entry with the runtime controller wired to the
// stand-in session services (each session's control bridge is the real one,
// with a credential broker that accepts) and a secret-store bootstrap that
// accepts, its shell resolving resources from the folder named by
// KELTO_TEST_RESOURCE_DIR, so tests can bring up a whole desktop that
// launches the test runtime and end it with real signals.

#include <filesystem>
#include <string>
#include <vector>

#include "kelto_core/env.hpp"
#include "main/process_entry.hpp"
#include "wiring_stand_ins.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto env = kelto::Environment::from_process();
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  auto config = kelto::process_entry::default_config(env, args, cwd);

  config.subsystems.runtime = kelto::wired_runtime(kelto::test::stand_in_runtime_options());
  std::filesystem::path resources;
  if (auto dir = env.get("KELTO_TEST_RESOURCE_DIR")) resources = std::string(*dir);
  config.factory = kelto::process_entry::headless_shell_factory(args, cwd, resources);
  return kelto::process_entry::main_entry(std::move(args), std::move(env), std::move(cwd), std::move(config));
}
