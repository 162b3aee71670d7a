#pragma once

// The packaged desktop's small shared files in its application state folder
// ("packaged_desktop"): the runtime status record, the local API and gateway
// access token files, and the packaged session identifier (which lives in
// the desktop's environment value, not in a file).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_core/shared_environment.hpp"

namespace kelto::runtime_files {

inline constexpr std::string_view kStatusFileName = "runtime-status.json";
inline constexpr std::string_view kLocalApiTokenFile = "local-api-token";
inline constexpr std::string_view kGatewayAccessTokenFile = "gateway-access-token";
inline constexpr std::string_view kSessionIdVariable = "KELTO_PACKAGED_RUNTIME_SESSION_ID";

// 32 random bytes as 64 lower-case hex digits.
[[nodiscard]] Result<std::string> generate_hex_token();

// `primary`, else `secondary`, else the application's folder in the XDG
// data directory.
[[nodiscard]] std::optional<std::filesystem::path> packaged_app_state_dir(
    const SharedEnvironment& env, std::string_view primary, std::string_view secondary);
[[nodiscard]] std::optional<std::filesystem::path> packaged_runtime_status_path(
    const SharedEnvironment& env);
[[nodiscard]] std::optional<std::filesystem::path> packaged_local_api_token_path(
    const SharedEnvironment& env, bool packaged, std::string_view file_name);
[[nodiscard]] std::optional<std::filesystem::path> packaged_gateway_access_token_path(
    const SharedEnvironment& env, bool packaged, std::string_view file_name);

// With a path: publishes it in `path_variable` and ensures the token file.
[[nodiscard]] std::optional<SecretString> ensure_packaged_local_api_token(
    SharedEnvironment& env, const std::optional<std::filesystem::path>& path,
    std::string_view path_variable);
[[nodiscard]] std::optional<SecretString> ensure_packaged_gateway_access_token(
    SharedEnvironment& env, const std::optional<std::filesystem::path>& path,
    std::string_view path_variable);

// The tokens the web user interface is given: a variable of the pair when
// set, else the token file; the result is stored in both variables.
[[nodiscard]] std::optional<SecretString> resolve_local_api_token(SharedEnvironment& env);
[[nodiscard]] std::optional<SecretString> resolve_gateway_access_token(SharedEnvironment& env);

// Writes the status record (and the in-memory copy, first and regardless of
// the file). Without a path only the in-memory copy changes.
[[nodiscard]] Status write_packaged_runtime_status(const SharedEnvironment& env,
                                                   const std::optional<std::filesystem::path>& path,
                                                   std::string_view stage,
                                                   std::optional<std::string_view> reason_code,
                                                   std::optional<std::string_view> message);
void remember_packaged_runtime_status(std::string text);
// The record of the current session (file first, then the in-memory copy).
[[nodiscard]] std::optional<std::string> read_packaged_runtime_status(
    const SharedEnvironment& env, const std::optional<std::filesystem::path>& path);

[[nodiscard]] bool is_current_launch_specific_failure(const SharedEnvironment& env,
                                                      std::string_view record);
[[nodiscard]] bool preserve_current_launch_failure_status(
    const SharedEnvironment& env, const std::optional<std::filesystem::path>& path);

// The packaged session identifier, generated and stored when the one set is
// missing or malformed; none when no randomness is available.
[[nodiscard]] std::optional<std::string> ensure_packaged_runtime_session_id(SharedEnvironment& env);
[[nodiscard]] std::optional<std::string> resolve_packaged_runtime_session_id_for_renderer(
    SharedEnvironment& env, bool packaged, std::string_view variable);

}  // namespace kelto::runtime_files
