#pragma once

// Small process steps of the namespace harness: a command run to its end
// (ip, nsenter, unshare), and a child waited for with a deadline.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kelto::testing::netns {

// Waits for `pid` until `timeout`; past it, kills the child's process group
// and reaps it. The exit status, 128 + signal, or nothing when the child
// had to be killed.
[[nodiscard]] std::optional<int> wait_status(pid_t pid, std::chrono::milliseconds timeout);

// Runs argv[0] (a full path) with the rest as arguments, output discarded;
// its exit status, or nothing when it could not start or overran.
[[nodiscard]] std::optional<int> run(const std::vector<std::string>& argv,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace kelto::testing::netns
