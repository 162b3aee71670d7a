#pragma once

// The supervisor mode of kelto-desktop ("--private-managed-runtime-supervisor"
// as the first argument): it checks that its owner started it as
// prepare_command prepares, runs its half of the launch handshake around
// starting the target, then watches the owner, stop signals and the target.
// When one of them ends the run it signals its whole process group, confirms
// that nothing but itself is left and exits with the target's exit code.

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/result.hpp"

namespace kelto::managed_lifetime_unix {

// The only text the supervisor ever prints (on standard error), whatever the
// failure; the failure's code stays inside.
inline constexpr std::string_view kUnavailableLine =
    "[KELTO] managed_runtime_lifetime_unavailable. Reopen the verified installation.\n";
inline constexpr int kSupervisorFailureExit = 125;

// Nothing unless argv[1] is exactly the supervisor switch. Otherwise runs the
// supervisor to its end and returns the code the process must exit with: the
// target's exit code (or 128 + its signal) after a confirmed teardown, or 125
// after printing kUnavailableLine. The process may also end by SIGKILL to its
// group when the group does not empty within 2 s of teardown.
[[nodiscard]] std::optional<int> run_if_requested(int argc, char** argv);

struct SupervisorArguments {
  pid_t owner = 0;
  int descriptor = -1;
  std::string target;
  std::vector<std::string> target_args;
};

// The positions after the switch: owner pid (2 or more), socket descriptor
// (3 or more), "--", absolute target, target arguments. Fails with
// "managed_runtime_parent_invalid", "managed_runtime_handshake_invalid" or
// "managed_runtime_target_invalid".
[[nodiscard]] Result<SupervisorArguments> parse_supervisor_arguments(
    std::span<const std::string_view> after_switch);

// The whole supervisor run after parsing; the target's exit code or the
// first failure.
[[nodiscard]] Result<int> run_supervisor(const SupervisorArguments& arguments);

}  // namespace kelto::managed_lifetime_unix
