#pragma once

// The runtime launcher's secret hand-off: secrets leave the launcher
// command's environment (where the agent's own processes could read them)
// and reach the launcher as one JSON object on its standard input,
// announced by KELTO_SECRET_HANDOFF="stdin-json-v1". The take-out, the wire
// form and the writer are the managed services' own.

#include "kelto_core/result.hpp"
#include "kelto_core/unique_fd.hpp"
#include "kelto_platform/process.hpp"
#include "runtime/controller/services.hpp"

namespace kelto::runtime_control {

struct BridgeInner;

namespace launcher_handoff {

// Moves the secrets out of the command (which carries the child's whole
// environment): every sensitive variable whose name and value are valid text
// moves into the hand-off, every "KELTO_CONNECTOR_WIDGET_" variable (any
// letter case) is dropped; then the session's own secrets join it (the
// installed connector-widget endpoint and token while the session runs and
// a widget backend is configured, and always the worker HTTP authority
// key), the command announces the hand-off and gets a stdin pipe. The
// hand-off is sorted by name. Never fails.
[[nodiscard]] runtime::controller::SecretHandoff prepare(BridgeInner& bridge,
                                                         platform::SpawnOptions& command);

// Writes the hand-off as one compact JSON object (keys sorted, no trailing
// newline, the last of a repeated name winning) to the child's stdin pipe
// from a thread of its own, then closes the pipe and wipes the buffer;
// returns without waiting. Fails with "managed_secret_handoff_failed" when
// there is no pipe or the writer cannot start.
[[nodiscard]] Status deliver(UniqueFd stdin_pipe, runtime::controller::SecretHandoff handoff);

}  // namespace launcher_handoff
}  // namespace kelto::runtime_control
