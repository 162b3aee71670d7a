#pragma once

// The first thing that runs inside a sandbox with a managed network. The
// proxy must accept on a listener that lives in the command's own network
// namespace, and an unprivileged desktop cannot enter that namespace, so this
// step binds 127.0.0.1:PORT there, hands the listening socket out over an
// inherited socket and only then replaces itself with the command. The
// command can therefore neither run before the listener exists nor hold it.
//
// It is a private mode of an executable of ours: its main calls
// `run_sandbox_listener_step` when argv[1] is kSandboxListenerStepSwitch.
// Arguments: SWITCH HANDOFF_FD PORT -- PROGRAM [ARGS...]

#include <string_view>

namespace kelto::platform {

inline constexpr std::string_view kSandboxListenerStepSwitch = "--private-sandbox-listener";

// Never returns on success (the command replaced the process); otherwise
// writes one line to stderr and answers the exit status to end with (126 for
// a failed hand-off, 127 for a command that could not be started).
[[nodiscard]] int run_sandbox_listener_step(int argc, char** argv);

}  // namespace kelto::platform
