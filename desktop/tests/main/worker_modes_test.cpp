// The worker modes as entry asks them: in a fixed order, the first claim
// ending the process, and the stand-ins claiming their switches so that a
// worker launch never falls through into the application.

#include <gtest/gtest.h>

#include "desktop_composition.hpp"
#include "main/entry/process_entry.hpp"

namespace kelto::test {
namespace {

// Claims when the first argument is its switch; records every question.
class AskedMode final : public ManagedLifetimeWorker,
                        public SystemProxyWorker,
                        public CommandNetworkDnsWorker,
                        public NativeCommandLine,
                        public ImportHelperHost,
                        public ChromeNativeHost {
 public:
  AskedMode(std::string name, std::vector<std::string>& asked) : name_(std::move(name)), asked_(asked) {}
  std::optional<int> run_if_requested(std::span<const std::string> args) override {
    if (!serve_if_requested(args)) return std::nullopt;
    return static_cast<int>(asked_.size());
  }
  bool serve_if_requested(std::span<const std::string> args) override {
    asked_.push_back(name_);
    return !args.empty() && args[0] == name_;
  }

 private:
  std::string name_;
  std::vector<std::string>& asked_;
};

TEST(WorkerModes, AskedInOrderUntilOneClaims) {
  std::vector<std::string> asked;
  auto mode = [&](std::string name) { return std::make_shared<AskedMode>(std::move(name), asked); };
  const WorkerModes workers{.managed_lifetime = mode("lifetime"),
                            .system_proxy = mode("proxy"),
                            .command_network_dns = mode("dns"),
                            .native_cli = mode("cli"),
                            .import_helper_host = mode("import"),
                            .chrome_native_host = mode("chrome")};
  struct Case {
    std::string first;
    std::optional<int> status;  // a host's claim ends with 0
    std::vector<std::string> asked;
  } const cases[] = {
      {"lifetime", 1, {"lifetime"}},
      {"proxy", 2, {"lifetime", "proxy"}},
      {"dns", 3, {"lifetime", "proxy", "dns"}},
      {"cli", 4, {"lifetime", "proxy", "dns", "cli"}},
      {"import", 0, {"lifetime", "proxy", "dns", "cli", "import"}},
      {"chrome", 0, {"lifetime", "proxy", "dns", "cli", "import", "chrome"}},
      {"--verbose", std::nullopt, {"lifetime", "proxy", "dns", "cli", "import", "chrome"}},
  };
  for (const auto& c : cases) {
    asked.clear();
    const std::vector<std::string> args = {c.first};
    EXPECT_EQ(process_entry::run_worker_modes(workers, args), c.status) << c.first;
    EXPECT_EQ(asked, c.asked) << c.first;
  }
}

// The command network's workers are not built: their switches still claim
// the process and end it with the workers' refusal.
TEST(WorkerModes, StandInsClaimTheirSwitchesOnly) {
  const auto workers = testing::unavailable_subsystems().workers;
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;
  } const cases[] = {
      {{"--private-system-proxy-standalone"}, 2},
      {{"--private-system-proxy-resolve"}, 2},
      {{"--private-command-network-dns"}, 2},
      {{"--private-command-network-dns", "extra"}, 2},
      {{"--verbose", "--private-command-network-dns"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(process_entry::run_worker_modes(workers, c.args), c.status) << (c.args.empty() ? "" : c.args[0]);
  }
}

}  // namespace
}  // namespace kelto::test
