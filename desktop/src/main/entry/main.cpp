// kelto-desktop: the process entry point.

#include <filesystem>
#include <string>
#include <vector>

#include "kelto_core/env.hpp"
#include "main/process_entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto env = kelto::Environment::from_process();
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  auto config = kelto::process_entry::default_config(env, args, cwd);
  return kelto::process_entry::main_entry(std::move(args), std::move(env), std::move(cwd),
                                          std::move(config));
}
