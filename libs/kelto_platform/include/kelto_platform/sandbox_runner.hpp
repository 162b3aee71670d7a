#pragma once

// The kernel sandbox behind an agent command: bubblewrap in a new user, mount
// and pid namespace with every capability dropped (also when the desktop runs
// as root), a seccomp filter from libseccomp, and the network the plan asks
// for. The runner produces the argument prefix that stands in front of the
// command's own program and arguments; callers (the terminal helper first,
// when there is one) just put it there and spawn with the descriptors and the
// environment the launch lists.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/unique_fd.hpp"
#include "kelto_platform/sandbox_plan.hpp"

namespace kelto::platform {

// bubblewrap is missing or not an executable regular file.
inline constexpr std::string_view kSandboxUnavailable = "terminal_sandbox_unavailable";
// The kernel refuses this process a user namespace (a security module, a
// seccomp filter of a container, too deep a nesting).
inline constexpr std::string_view kSandboxUsernsDenied = "terminal_sandbox_userns_denied";
// User namespaces are switched off on this machine.
inline constexpr std::string_view kSandboxUsernsDisabled = "terminal_sandbox_userns_disabled";
// A managed network could not be set up (no listener step, no port).
inline constexpr std::string_view kSandboxManagedNetworkUnavailable =
    "terminal_command_controls_unavailable";

struct SandboxRunnerSettings {
  std::filesystem::path bwrap = "/usr/bin/bwrap";
  // The executable that carries the listener step (see sandbox_listener_step.hpp);
  // required for a managed network only.
  std::optional<std::filesystem::path> listener_step_program;
  // The lowest descriptor number the launch's descriptors take in the child.
  int first_child_fd = 3;
};

struct SandboxLaunch {
  // bwrap's path, its arguments and "--" (then, for a managed network, the
  // listener step and its arguments): the command's program and arguments
  // follow.
  std::vector<std::string> prefix;
  // Descriptors the spawned child must hold at the given numbers: the
  // seccomp program, and for a managed network the sandbox's end of the
  // listener hand-off.
  std::vector<std::pair<int, UniqueFd>> child_fds;
  // The plan's environment, for the spawn.
  Environment environment;
  // Managed network only: where the sandbox's listener arrives
  // (`receive_sandbox_listener`).
  UniqueFd listener_receiver;

  // child_fds as SpawnOptions::inherited_fds wants them.
  [[nodiscard]] std::vector<std::pair<int, int>> inherited_fds() const;
};

class SandboxRunner {
 public:
  explicit SandboxRunner(SandboxRunnerSettings settings = {});

  // Whether a sandbox can start here now. Nothing is cached: bubblewrap can
  // be removed and user namespaces switched off while the desktop runs.
  // Fails with kSandboxUnavailable, kSandboxUsernsDenied or
  // kSandboxUsernsDisabled.
  [[nodiscard]] Status availability() const;

  // The launch for one plan. Fails with "sandbox_plan_invalid",
  // kSandboxUnavailable (no seccomp program could be made),
  // kSandboxManagedNetworkUnavailable.
  [[nodiscard]] Result<SandboxLaunch> prepare(const SandboxPlan& plan) const;

  [[nodiscard]] const SandboxRunnerSettings& settings() const { return settings_; }

 private:
  SandboxRunnerSettings settings_;
};

// The listening socket that the listener step bound inside a managed
// sandbox, waiting at most `timeout` for it. Fails with
// kSandboxManagedNetworkUnavailable when the sandbox ended or sent nothing.
[[nodiscard]] Result<UniqueFd> receive_sandbox_listener(int receiver,
                                                        std::chrono::milliseconds timeout);

}  // namespace kelto::platform
