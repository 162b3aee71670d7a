// kelto-desktop's process entry with the composition root's subsystems made
// from the stand-in desktop's picks (each session's control bridge is the
// real one, with a credential broker that accepts; the session's other
// services are the stand-ins; a secret-store bootstrap that accepts), its
// shell resolving resources from the folder named by
// KELTO_TEST_RESOURCE_DIR, so tests can bring up a whole desktop that
// launches the test runtime and end it with real signals.

#include <filesystem>
#include <string>
#include <vector>

#include "desktop_composition.hpp"
#include "main/entry/process_entry.hpp"

int main(int argc, char** argv) {
  return kelto::process_entry::run_process(
      argc, argv,
      [](kelto::process_entry::EntryConfig& config, const kelto::Environment& env,
         const std::vector<std::string>& args, const std::string& cwd) {
        config.subsystems = kelto::composition_root::compose(kelto::testing::stand_in_desktop(), env);
        std::filesystem::path resources;
        if (auto dir = env.get("KELTO_TEST_RESOURCE_DIR")) resources = std::string(*dir);
        config.factory = kelto::process_entry::headless_shell_factory(args, cwd, resources);
      });
}
