#include "launch/runtime_files.hpp"

#include <chrono>

#include "kelto_core/files.hpp"
#include "kelto_core/json.hpp"
#include "kelto_core/sync.hpp"
#include "kelto_platform/private_folder.hpp"
#include "kelto_platform/xdg_folders.hpp"
#include "launch/desktop_release.hpp"
#include "launch/token_lifecycle.hpp"
#include "runtime/controller/runtime_launch.hpp"
#include "runtime/controller/session_identity.hpp"

namespace kelto::runtime_files {

namespace {

namespace fs = std::filesystem;

// The last status record written or preserved, for readers of the current
// session when the file cannot serve them.
Guarded<std::optional<std::string>>& status_memory() {
  static Guarded<std::optional<std::string>> slot;
  return slot;
}

std::optional<std::string> remembered_status() {
  auto slot = status_memory().lock("runtime_status_memory_poisoned");
  if (!slot) return std::nullopt;
  return **slot;
}

std::optional<fs::path> token_path(const SharedEnvironment& env, bool packaged,
                                   std::string_view packaged_override,
                                   std::string_view runtime_override, std::string_view file_name) {
  if (auto path = env.trimmed(packaged ? packaged_override : runtime_override)) return fs::path(*path);
  auto state = packaged_app_state_dir(env, "KELTO_PACKAGED_APP_STATE_DIR", "KELTO_APP_STATE_DIR");
  if (!state) return std::nullopt;
  return *state / "packaged_desktop" / std::string(file_name);
}

std::optional<SecretString> ensure_token(SharedEnvironment& env, const std::optional<fs::path>& path,
                                         std::string_view path_variable) {
  if (!path) return std::nullopt;
  env.set(path_variable, runtime::controller::path_text(*path));
  auto token = token_lifecycle::ensure_private_token(*path, generate_hex_token);
  if (!token) return std::nullopt;
  return std::move(*token);
}

std::optional<SecretString> resolve_token(SharedEnvironment& env, std::string_view primary,
                                          std::string_view vite, std::string_view path_variable,
                                          bool local_api) {
  std::optional<std::string> value = env.trimmed(primary);
  if (!value) value = env.trimmed(vite);
  if (value) {
    env.set(primary, *value);
    env.set(vite, *value);
    return SecretString::take(*value);
  }
  auto path = local_api ? packaged_local_api_token_path(env, true, kLocalApiTokenFile)
                        : packaged_gateway_access_token_path(env, true, kGatewayAccessTokenFile);
  auto token = ensure_token(env, path, path_variable);
  if (!token) return std::nullopt;
  env.set(primary, token->reveal());
  env.set(vite, token->reveal());
  return token;
}

// The record's `session_id` as a JSON string equal to the current session.
bool belongs_to(std::string_view record, std::string_view session) {
  auto parsed = json::parse(record);
  if (!parsed || !parsed->is_object()) return false;
  const auto* id = parsed->find("session_id");
  return id != nullptr && id->is_string() && id->as_string() == session;
}

std::string render_status(const SharedEnvironment& env, std::string_view stage,
                          std::optional<std::string_view> reason_code,
                          std::optional<std::string_view> message) {
  using desktop_release::js_string_literal_or_null;
  auto session = env.trimmed(kSessionIdVariable);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  std::string updated = std::to_string(seconds < 0 ? 0 : seconds);
  std::string text = "{\n";
  text += "  \"stage\": " + js_string_literal_or_null(stage) + ",\n";
  text += "  \"reason_code\": " + js_string_literal_or_null(reason_code) + ",\n";
  text += "  \"message\": " + js_string_literal_or_null(message) + ",\n";
  text += "  \"session_id\": " +
          js_string_literal_or_null(session ? std::optional<std::string_view>(*session) : std::nullopt) +
          ",\n";
  text += "  \"updated_at\": " + js_string_literal_or_null(updated) + "\n";
  text += "}\n";
  return text;
}

Status write_file_atomically(const fs::path& path, std::string_view text) {
  if (!path.has_parent_path()) return fail("packaged runtime status parent unavailable");
  auto parent = path.parent_path();
  std::error_code ec;
  if (!fs::is_directory(parent, ec)) {
    fs::create_directories(parent, ec);
    if (ec) return fail("packaged runtime status folder could not be created");
  }
  auto written = platform::write_atomic(path, text);
  if (written) return ok();
  if (written.error() == platform::folder_code::kTemporaryUnavailable) {
    return fail("packaged runtime status file could not be created");
  }
  return fail("packaged runtime status write failed");
}

// The valid packaged session identifier set, else a fresh one stored in
// `store_in`; none when no randomness is available.
std::optional<std::string> current_or_fresh_session_id(SharedEnvironment& env,
                                                       std::string_view store_in) {
  if (auto current = env.trimmed(kSessionIdVariable)) {
    if (runtime::controller::is_valid_session_id(true, *current)) return current;
  }
  auto fresh = runtime::controller::generated_session_id(env.snapshot(), true);
  if (!fresh) return std::nullopt;
  env.set(store_in, *fresh);
  return *fresh;
}

}  // namespace

Result<std::string> generate_hex_token() { return fresh_token(32); }

std::optional<fs::path> packaged_app_state_dir(const SharedEnvironment& env, std::string_view primary,
                                               std::string_view secondary) {
  if (auto dir = env.trimmed(primary)) return fs::path(*dir);
  if (auto dir = env.trimmed(secondary)) return fs::path(*dir);
  return platform::xdg::app_dir(env.snapshot(), platform::xdg::Base::data);
}

std::optional<fs::path> packaged_runtime_status_path(const SharedEnvironment& env) {
  if (auto path = env.trimmed("KELTO_PACKAGED_RUNTIME_STATUS_PATH")) return fs::path(*path);
  auto state = packaged_app_state_dir(env, "KELTO_PACKAGED_APP_STATE_DIR", "KELTO_APP_STATE_DIR");
  if (!state) return std::nullopt;
  return *state / "packaged_desktop" / std::string(kStatusFileName);
}

std::optional<fs::path> packaged_local_api_token_path(const SharedEnvironment& env, bool packaged,
                                                      std::string_view file_name) {
  return token_path(env, packaged, "KELTO_PACKAGED_LOCAL_API_TOKEN_PATH",
                    "KELTO_RUNTIME_LOCAL_API_TOKEN_PATH", file_name);
}

std::optional<fs::path> packaged_gateway_access_token_path(const SharedEnvironment& env, bool packaged,
                                                           std::string_view file_name) {
  return token_path(env, packaged, "KELTO_PACKAGED_GATEWAY_ACCESS_TOKEN_PATH",
                    "KELTO_RUNTIME_GATEWAY_ACCESS_TOKEN_PATH", file_name);
}

std::optional<SecretString> ensure_packaged_local_api_token(SharedEnvironment& env,
                                                            const std::optional<fs::path>& path,
                                                            std::string_view path_variable) {
  return ensure_token(env, path, path_variable);
}

std::optional<SecretString> ensure_packaged_gateway_access_token(SharedEnvironment& env,
                                                                 const std::optional<fs::path>& path,
                                                                 std::string_view path_variable) {
  return ensure_token(env, path, path_variable);
}

std::optional<SecretString> resolve_local_api_token(SharedEnvironment& env) {
  return resolve_token(env, "KELTO_LOCAL_API_TOKEN", "VITE_KELTO_LOCAL_API_TOKEN",
                       "KELTO_RUNTIME_LOCAL_API_TOKEN_PATH", true);
}

std::optional<SecretString> resolve_gateway_access_token(SharedEnvironment& env) {
  return resolve_token(env, "KELTO_GATEWAY_ACCESS_TOKEN", "VITE_KELTO_GATEWAY_ACCESS_TOKEN",
                       "KELTO_RUNTIME_GATEWAY_ACCESS_TOKEN_PATH", false);
}

Status write_packaged_runtime_status(const SharedEnvironment& env, const std::optional<fs::path>& path,
                                     std::string_view stage, std::optional<std::string_view> reason_code,
                                     std::optional<std::string_view> message) {
  auto text = render_status(env, stage, reason_code, message);
  remember_packaged_runtime_status(text);
  if (!path) return ok();
  return write_file_atomically(*path, text);
}

void remember_packaged_runtime_status(std::string text) {
  if (auto slot = status_memory().lock("runtime_status_memory_poisoned")) **slot = std::move(text);
}

std::optional<std::string> read_packaged_runtime_status(const SharedEnvironment& env,
                                                        const std::optional<fs::path>& path) {
  auto session = env.trimmed(kSessionIdVariable);
  if (path) {
    if (auto text = files::read_bounded(*path, 1 << 20)) {
      if (!session) return *text;
      if (belongs_to(*text, *session)) return *text;
    }
  }
  if (!session) return std::nullopt;
  auto remembered = remembered_status();
  if (remembered && belongs_to(*remembered, *session)) return remembered;
  return std::nullopt;
}

bool is_current_launch_specific_failure(const SharedEnvironment& env, std::string_view record) {
  auto session = env.trimmed(kSessionIdVariable);
  if (!session) return false;
  auto parsed = json::parse(record);
  if (!parsed || !parsed->is_object()) return false;
  const auto* stage = parsed->find("stage");
  const auto* id = parsed->find("session_id");
  const auto* reason = parsed->find("reason_code");
  if (stage == nullptr || !stage->is_string() || stage->as_string() != "failed") return false;
  if (id == nullptr || !id->is_string() || id->as_string() != *session) return false;
  if (reason == nullptr || !reason->is_string()) return false;
  auto trimmed = trim_unicode_whitespace(reason->as_string());
  return trimmed && !trimmed->empty() && reason->as_string() != "packaged_runtime_launch_command_failed";
}

bool preserve_current_launch_failure_status(const SharedEnvironment& env,
                                            const std::optional<fs::path>& path) {
  auto record = read_packaged_runtime_status(env, path);
  if (!record || !is_current_launch_specific_failure(env, *record)) return false;
  remember_packaged_runtime_status(*record);
  return true;
}

std::optional<std::string> ensure_packaged_runtime_session_id(SharedEnvironment& env) {
  return current_or_fresh_session_id(env, kSessionIdVariable);
}

std::optional<std::string> resolve_packaged_runtime_session_id_for_renderer(SharedEnvironment& env,
                                                                            bool packaged,
                                                                            std::string_view variable) {
  if (!packaged) return std::nullopt;
  return current_or_fresh_session_id(env, variable);
}

}  // namespace kelto::runtime_files
