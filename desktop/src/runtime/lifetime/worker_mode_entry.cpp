#include "runtime/lifetime/worker_mode_entry.hpp"

#include <string_view>

#include "runtime/lifetime/managed_lifetime_supervisor.hpp"

namespace kelto::kelto_desktop {

namespace {

constexpr int kUnwiredWorkerExit = 2;

bool first_argument_is(int argc, char** argv, std::string_view expected) {
  return argc >= 2 && argv != nullptr && argv[1] != nullptr && std::string_view(argv[1]) == expected;
}

}  // namespace

std::optional<int> run_managed_lifetime_entry_if_requested(int argc, char** argv) {
  return managed_lifetime_unix::run_if_requested(argc, argv);
}

CommandNetworkWorkerEntries unwired_command_network_worker_entries() {
  CommandNetworkWorkerEntries entries;
  entries.system_proxy = [](int argc, char** argv) -> std::optional<int> {
    if (first_argument_is(argc, argv, "--private-system-proxy-standalone") ||
        first_argument_is(argc, argv, "--private-system-proxy-resolve")) {
      return kUnwiredWorkerExit;
    }
    return std::nullopt;
  };
  entries.network_proxy = [](int argc, char** argv) -> std::optional<int> {
    if (first_argument_is(argc, argv, "--private-command-network-dns")) return kUnwiredWorkerExit;
    return std::nullopt;
  };
  return entries;
}

std::optional<int> run_command_network_worker_if_requested(int argc, char** argv,
                                                           const CommandNetworkWorkerEntries& entries) {
  if (entries.system_proxy) {
    if (auto code = entries.system_proxy(argc, argv)) return code;
  }
  if (entries.network_proxy) return entries.network_proxy(argc, argv);
  return std::nullopt;
}

}  // namespace kelto::kelto_desktop
