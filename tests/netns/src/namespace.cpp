#include "kelto_netns/namespace.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kelto_netns/run.hpp"
#include "kelto_platform/process.hpp"

namespace kelto::testing::netns {

namespace {

// Set in the child that this harness starts inside the namespaces.
constexpr const char* kInsideVariable = "KELTO_NETNS_INSIDE";
constexpr const char* kUnshare = "/usr/bin/unshare";

// Longer than any one test should take, shorter than the suite's timeout, so
// a stuck child is killed (with its namespaces) and reported here.
constexpr auto kChildDeadline = std::chrono::seconds(240);

std::filesystem::path self_executable() { return std::filesystem::read_symlink("/proc/self/exe"); }

// Runs this executable again under unshare with `args`, its output joined to
// ours; the exit status, or 128 + signal.
int run_self_inside(const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.program = kUnshare;
  // -r maps this user to root inside, which owns the new network and mount
  // namespaces; mounts made there stay private to them.
  options.args = {"-Urnm", "--propagation", "private", "--", self_executable().string()};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.environment = Environment::from_process();
  options.environment.set(kInsideVariable, "1");
  auto child = platform::spawn(options);
  if (!child) return 127;
  return wait_status(child->pid, kChildDeadline).value_or(-1);
}

}  // namespace

bool inside() {
  const char* value = std::getenv(kInsideVariable);
  return value != nullptr && std::string_view(value) == "1";
}

bool available() {
  static const bool works = [] {
    if (inside()) return true;
    return run({kUnshare, "-Urnm", "/bin/true"}, std::chrono::seconds(10)) == 0;
  }();
  return works;
}

Entry enter_for_current_test() {
  if (inside()) return Entry::inside;
  if (!available()) return Entry::unavailable;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  const int status = run_self_inside({"--gtest_filter=" + name});
  EXPECT_EQ(status, 0) << name << " failed inside the namespaces (see its output above)";
  return Entry::done;
}

int reexec_inside(int argc, char** argv) {
  if (inside()) return -1;
  if (!available()) return 77;
  return run_self_inside(std::vector<std::string>(argv + 1, argv + argc));
}

}  // namespace kelto::testing::netns
