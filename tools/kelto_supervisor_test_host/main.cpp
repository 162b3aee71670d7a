// Test host for the managed-lifetime supervisor.
//
//   kelto_supervisor_test_host --private-managed-runtime-supervisor ...
//       the supervisor mode, entered exactly as the desktop's process entry
//       enters it;
//   kelto_supervisor_test_host --test-owner <target> [args...]
//       plays the desktop: prepares, spawns and attests a supervisor of this
//       same executable for the target, prints
//       "<supervisor pid> <worker pid>\n" and waits until killed or until
//       its standard input closes;
//   kelto_supervisor_test_host --test-silent-owner <target> [args...]
//       prepares and spawns a supervisor but never sends its Hello; prints
//       "<supervisor pid>\n" and waits the same way.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/env.hpp"
#include "runtime/lifetime/managed_lifetime_unix.hpp"
#include "runtime/lifetime/worker_mode_entry.hpp"

namespace {

void wait_for_end_of_input() {
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
}

int run_owner(int argc, char** argv, bool silent) {
  using namespace kelto::managed_lifetime_unix;
  if (argc < 3) return 64;
  std::vector<std::string> args(argv + 3, argv + argc);
  auto prepared = prepare_command(argv[2], args);
  if (!prepared) {
    std::printf("error %s\n", prepared.error().code().c_str());
    return 1;
  }
  prepared->command.options().environment = kelto::Environment::from_process();
  auto child = std::move(prepared->command).spawn();
  if (!child) {
    std::printf("error %s\n", child.error().code().c_str());
    return 1;
  }
  if (silent) {
    std::printf("%d\n", child->pid);
    std::fflush(stdout);
    wait_for_end_of_input();
    return 0;
  }
  auto identity = std::move(prepared->handshake).attest(child->pid);
  if (!identity) {
    std::printf("error %s\n", identity.error().code().c_str());
    return 1;
  }
  std::printf("%u %u\n", identity->supervisor_pid, identity->worker.pid);
  std::fflush(stdout);
  wait_for_end_of_input();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = kelto::kelto_desktop::run_managed_lifetime_entry_if_requested(argc, argv)) {
    return *code;
  }
  if (argc >= 2 && std::string_view(argv[1]) == "--test-owner") return run_owner(argc, argv, false);
  if (argc >= 2 && std::string_view(argv[1]) == "--test-silent-owner") {
    return run_owner(argc, argv, true);
  }
  return 64;
}
