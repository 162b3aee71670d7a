#include <gtest/gtest.h>
#include <sys/wait.h>

#include <thread>

#include "kelto_platform/process.hpp"

namespace kelto::platform {
namespace {

// Processes that exit while /proc is being listed must not make the listing
// fail: a group scan during teardown runs exactly while processes vanish.
TEST(ProcessGroupListing, SurvivesProcessesVanishingMidScan) {
  std::jthread churn([](std::stop_token stop) {
    while (!stop.stop_requested()) {
      SpawnOptions options;
      options.program = "/bin/true";
      if (auto child = spawn(options)) ::waitpid(child->pid, nullptr, 0);
    }
  });
  for (int i = 0; i < 200; ++i) {
    auto members = list_process_group(::getpgrp());
    ASSERT_TRUE(members) << members.error();
  }
}

}  // namespace
}  // namespace kelto::platform
