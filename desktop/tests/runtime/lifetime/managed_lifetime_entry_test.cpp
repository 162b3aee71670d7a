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

}  // namespace
}  // namespace kelto::kelto_desktop
