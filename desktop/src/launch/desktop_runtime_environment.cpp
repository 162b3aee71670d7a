#include "launch/desktop_runtime_environment.hpp"

#include "launch/runtime_files.hpp"

namespace kelto::desktop_runtime_environment {

LaunchResult<std::string> launch_packaged_runtime_session_id_from_env_or_generated(
    SharedEnvironment& env) {
  auto id = runtime_files::ensure_packaged_runtime_session_id(env);
  if (!id) return launch_failure("session id unavailable");
  return *id;
}

void write_packaged_runtime_launch_failure_status(const SharedEnvironment& env,
                                                  const std::optional<std::filesystem::path>& path) {
  if (runtime_files::preserve_current_launch_failure_status(env, path)) return;
  (void)runtime_files::write_packaged_runtime_status(
      env, path, "failed", "packaged_runtime_launch_command_failed",
      "KELTO could not start the local runtime process from the desktop launcher. Quit KELTO and "
      "reopen it.");
}

}  // namespace kelto::desktop_runtime_environment
