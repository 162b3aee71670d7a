#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/lifetime/worker_mode_entry.hpp"

namespace kelto::kelto_desktop {
namespace {

// argv for a process started with the given arguments after the program.
struct Argv {
  std::vector<std::string> strings;
  std::vector<char*> pointers;
  explicit Argv(std::vector<std::string> args) : strings(std::move(args)) {
    strings.insert(strings.begin(), "kelto-desktop");
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(strings.size()); }
  char** argv() { return pointers.data(); }
};

TEST(WorkerModeEntry, ManagedLifetimeClaimsOnlyItsSwitch) {
  for (auto args : std::vector<std::vector<std::string>>{
           {}, {"--headless"}, {"--client", "--private-managed-runtime-supervisor"}}) {
    Argv a(args);
    EXPECT_EQ(run_managed_lifetime_entry_if_requested(a.argc(), a.argv()), std::nullopt);
  }
}

TEST(WorkerModeEntry, SystemProxyIsAskedBeforeTheNetworkProxy) {
  std::vector<std::string> asked;
  CommandNetworkWorkerEntries entries;
  entries.system_proxy = [&](int argc, char** argv) -> std::optional<int> {
    asked.push_back("system");
    if (argc >= 2 && std::string(argv[1]) == "--private-system-proxy-resolve") return 7;
    return std::nullopt;
  };
  entries.network_proxy = [&](int argc, char** argv) -> std::optional<int> {
    asked.push_back("network");
    if (argc >= 2 && std::string(argv[1]) == "--private-command-network-dns") return 9;
    return std::nullopt;
  };
  Argv resolve({"--private-system-proxy-resolve"});
  EXPECT_EQ(run_command_network_worker_if_requested(resolve.argc(), resolve.argv(), entries), 7);
  EXPECT_EQ(asked, (std::vector<std::string>{"system"}));
  asked.clear();
  Argv dns({"--private-command-network-dns"});
  EXPECT_EQ(run_command_network_worker_if_requested(dns.argc(), dns.argv(), entries), 9);
  EXPECT_EQ(asked, (std::vector<std::string>{"system", "network"}));
  Argv none({"--headless"});
  EXPECT_EQ(run_command_network_worker_if_requested(none.argc(), none.argv(), entries), std::nullopt);
}

TEST(WorkerModeEntry, UnwiredWorkersNeverFallThroughIntoTheApplication) {
  auto entries = unwired_command_network_worker_entries();
  struct Case {
    std::vector<std::string> args;
    std::optional<int> code;
  };
  const std::vector<Case> cases = {
      {{"--private-system-proxy-standalone"}, 2},
      {{"--private-system-proxy-resolve"}, 2},
      {{"--private-command-network-dns"}, 2},
      {{"--private-command-network-dns", "extra"}, 2},
      {{"--headless"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    Argv a(c.args);
    EXPECT_EQ(run_command_network_worker_if_requested(a.argc(), a.argv(), entries), c.code);
  }
}

}  // namespace
}  // namespace kelto::kelto_desktop
