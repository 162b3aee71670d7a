#include "main/integration/runtime.hpp"

#include "launch/runtime_files.hpp"

namespace kelto {

std::optional<std::filesystem::path> RuntimeFileResolutions::packaged_data_root(const SharedEnvironment& env) {
  return kelto_desktop::packaged_data_root(env);
}

Result<std::filesystem::path> RuntimeFileResolutions::source_runtime_data_root_from_values(
    const std::optional<std::string>& kelto_home, const std::optional<std::string>& kelto_data_root,
    const std::optional<std::string>& home) {
  return source_runtime::source_runtime_data_root_from_values(kelto_home, kelto_data_root, home);
}

std::optional<std::filesystem::path> RuntimeFileResolutions::packaged_app_state_dir(
    const SharedEnvironment& env, std::string_view first, std::string_view second) {
  return runtime_files::packaged_app_state_dir(env, first, second);
}

std::optional<std::filesystem::path> RuntimeFileResolutions::packaged_runtime_status_path(
    const SharedEnvironment& env) {
  return runtime_files::packaged_runtime_status_path(env);
}

std::optional<std::string> RuntimeFileResolutions::read_packaged_runtime_status(
    const SharedEnvironment& env, const std::optional<std::filesystem::path>& path) {
  return runtime_files::read_packaged_runtime_status(env, path);
}

}  // namespace kelto
