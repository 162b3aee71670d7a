#pragma once

// The session identifier and the launch-failure record of a packaged launch.

#include <filesystem>
#include <optional>
#include <string>

#include "kelto_core/shared_environment.hpp"
#include "launch/launch_failure.hpp"

namespace kelto::desktop_runtime_environment {

// The packaged session identifier, or "session id unavailable".
[[nodiscard]] LaunchResult<std::string> launch_packaged_runtime_session_id_from_env_or_generated(
    SharedEnvironment& env);

// Records "failed"/"packaged_runtime_launch_command_failed" unless this
// launch already recorded a more specific failure; never reports an error.
void write_packaged_runtime_launch_failure_status(const SharedEnvironment& env,
                                                  const std::optional<std::filesystem::path>& path);

}  // namespace kelto::desktop_runtime_environment
