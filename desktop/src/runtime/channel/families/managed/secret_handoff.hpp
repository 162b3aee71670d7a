#pragma once

// Secrets must not reach a child through its environment, where other
// processes of the user and crash reports could see them. The sensitive
// variables of a child's command are taken out before it is spawned and
// delivered afterwards as one compact JSON object on its standard input,
// announced by KELTO_SECRET_HANDOFF = "stdin-json-v1". Calling order: build
// the environment, take_sensitive_environment, prepare_secret_handoff, spawn,
// deliver_secret_handoff.

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_core/unique_fd.hpp"
#include "kelto_platform/process.hpp"

namespace kelto::runtime_control::managed::secret_handoff {

inline constexpr std::string_view kHandoffVariable = "KELTO_SECRET_HANDOFF";
inline constexpr std::string_view kHandoffFormat = "stdin-json-v1";
inline constexpr std::string_view kFailed = "managed_secret_handoff_failed";
// How long a start waits for the hand-off to be written into the child's
// input; a payload that fits the pipe is written at once.
inline constexpr std::chrono::seconds kDeliveryDeadline{5};

// Name to value, in ascending byte order of the name; the values are wiped
// when released.
using HandoffMap = std::map<std::string, SecretString>;

// Moves every variable whose name and value are valid text and whose name is
// sensitive out of the command's environment. Never fails.
[[nodiscard]] HandoffMap take_sensitive_environment(Environment& command);

// Announces the hand-off and makes the child's standard input a pipe.
void prepare_secret_handoff(Environment& command, platform::Stdio& stdin_mode);

// The map as one compact JSON object with sorted keys, nothing around it.
[[nodiscard]] SecretString serialize(const HandoffMap& map);

// Writes the map into the child's input on a thread of its own
// ("kelto-secret-handoff"), closes the pipe and wipes the buffer. Waits up to
// `deadline` for the write: the start must not be answered as accepted when
// the service never received its secrets. Fails with
// "managed_secret_handoff_failed" without a pipe, when the thread cannot
// start, when the write fails (the child closed its input or is gone) or does
// not finish in time (the thread then ends when the child goes).
[[nodiscard]] Status deliver_secret_handoff(UniqueFd stdin_pipe, HandoffMap map,
                                            std::chrono::milliseconds deadline = kDeliveryDeadline);

// The same writer, without waiting for it: succeeds once the thread runs
// (the runtime launcher reads its input when it is ready for it). Fails with
// "managed_secret_handoff_failed" without a pipe or when the thread cannot
// start; a write the child refuses is not reported.
[[nodiscard]] Status start_secret_handoff(UniqueFd stdin_pipe, HandoffMap map);

}  // namespace kelto::runtime_control::managed::secret_handoff
