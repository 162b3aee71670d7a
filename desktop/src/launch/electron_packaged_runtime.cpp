#include "launch/electron_packaged_runtime.hpp"

#include <mutex>

#include "kelto_packaged_runtime/manifest.hpp"
#include "launch/packaged_runtime.hpp"
#include "launch/runtime_files.hpp"
#include "launch/token_lifecycle.hpp"
#include "runtime/controller/session_identity.hpp"

namespace kelto::electron_packaged_runtime {

namespace {

namespace fs = std::filesystem;
using runtime::controller::path_text;

constexpr std::pair<std::string_view, std::string_view> kPorts[] = {
    {"KELTO_VAULT_PORT", "8200"},
    {"KELTO_BACKEND_PORT", "8765"},
    {"KELTO_GATEWAY_EDGE_PORT", "8780"},
    {"KELTO_GATEWAY_WORKER_PORT", "8786"},
    {"KELTO_AUTOMATION_SCHEDULER_WORKER_PORT", "8787"},
    {"KELTO_AUTOMATION_RUNNER_WORKER_PORT", "8788"},
    {"KELTO_GOOGLE_MCP_PORT", "8000"},
    {"KELTO_LLAMACPP_MAIN_PORT", "8097"},
    {"KELTO_LLAMACPP_EMBEDDING_PORT", "8081"},
    {"KELTO_LLAMACPP_EXTRACTOR_PORT", "8092"},
    {"KELTO_TTS_PORT", "8098"},
    {"KELTO_STT_PORT", "8107"},
};

}  // namespace

Result<fs::path> packaged_data_root(const SharedEnvironment& env) {
  auto root = kelto_desktop::packaged_data_root(env);
  if (!root || !root->is_absolute()) return fail("packaged_runtime_home_unavailable");
  return *root;
}

void set_packaged_ports(SharedEnvironment& env, const SessionPortPlan& plan) {
  static std::once_flag planned;
  std::call_once(planned, [&] {
    if (plan) plan(env);
  });
  for (auto [name, fallback] : kPorts) {
    std::string override_name = "KELTO_PACKAGED_" + std::string(name.substr(6));
    env.set(name, env.trimmed(override_name).value_or(std::string(fallback)));
  }
}

std::optional<std::string> packaged_public_relay_url(std::optional<std::string_view> configured) {
  if (configured) {
    auto trimmed = trim_unicode_whitespace(*configured);
    if (trimmed && !trimmed->empty()) return *trimmed;
  }
  if (kDefaultPublicRelayUrl.empty()) return std::nullopt;
  return std::string(kDefaultPublicRelayUrl);
}

Result<runtime::controller::RuntimeLaunchSpec> prepare(SharedEnvironment& env,
                                                       const fs::path& resource_dir,
                                                       const SessionPortPlan& plan) {
  if (!resource_dir.is_absolute()) return fail("packaged_runtime_resource_root_invalid");
  auto verified = KELTO_TRY(packaged_runtime::verify_packaged_runtime_with_manifest_digest(
      resource_dir / "bootstrap", packaged_runtime::kDesktopTarget,
      packaged_runtime::build_manifest_sha256()));
  auto data_root = KELTO_TRY(packaged_data_root(env));
  fs::path state_dir = runtime_files::packaged_app_state_dir(env, "KELTO_PACKAGED_APP_STATE_DIR",
                                                             "KELTO_APP_STATE_DIR")
                           .value_or(data_root / "app-state");
  if (!state_dir.is_absolute()) return fail("packaged_runtime_app_state_unavailable");
  auto runtime_root = kelto_desktop::installed_runtime_folder(data_root);
  auto token_folder = state_dir / "packaged_desktop";
  fs::path local_path = env.trimmed("KELTO_PACKAGED_LOCAL_API_TOKEN_PATH")
                            .transform([](std::string p) { return fs::path(p); })
                            .value_or(token_folder / "local-api-token");
  fs::path gateway_path = env.trimmed("KELTO_PACKAGED_GATEWAY_ACCESS_TOKEN_PATH")
                              .transform([](std::string p) { return fs::path(p); })
                              .value_or(token_folder / "gateway-access-token");
  auto local_token = KELTO_TRY(token_lifecycle::ensure_private_token(local_path, runtime_files::generate_hex_token));
  auto gateway_token =
      KELTO_TRY(token_lifecycle::ensure_private_token(gateway_path, runtime_files::generate_hex_token));
  std::string session;
  if (auto given = env.trimmed("KELTO_PACKAGED_RUNTIME_SESSION_ID")) {
    if (!runtime::controller::is_valid_session_id(true, *given)) {
      return fail("runtime_session_identity_invalid");
    }
    session = *given;
  } else {
    session = KELTO_TRY(runtime::controller::generated_session_id(env.snapshot(), true));
  }
  auto spec = KELTO_TRY(runtime::controller::RuntimeLaunchSpec::packaged_script(verified.launcher_file, session));

  auto root_text = path_text(data_root);
  for (auto name : {"KELTO_PACKAGED_DATA_ROOT", "KELTO_HOME", "KELTO_DATA_ROOT"}) env.set(name, root_text);
  env.set("KELTO_APP_STATE_DIR", path_text(state_dir));
  env.set("KELTO_PACKAGED_APP_STATE_DIR", path_text(state_dir));
  env.set("KELTO_LOGS_DIR", path_text(data_root / "logs"));
  env.set("KELTO_MODEL_STORAGE_ROOT", path_text(data_root / "models"));
  env.set("KELTO_RUNTIME_ROOT", path_text(data_root / "runtime"));
  env.set("KELTO_VAULT_ROOT", path_text(data_root / "vault"));
  env.set("KELTO_PACKAGED_RUNTIME_ROOT", path_text(runtime_root));
  env.set("KELTO_PACKAGED_RUNTIME_LOCK_PATH", path_text(token_folder / "runtime.lock"));
  env.set("KELTO_RUNTIME_LOCK_PATH", path_text(token_folder / "runtime.lock"));
  env.set("KELTO_PACKAGED_RUNTIME_STATUS_PATH", path_text(token_folder / "runtime-status.json"));
  env.set("KELTO_PACKAGED_LOCAL_API_TOKEN_PATH", path_text(local_path));
  env.set("KELTO_RUNTIME_LOCAL_API_TOKEN_PATH", path_text(local_path));
  env.set("KELTO_PACKAGED_GATEWAY_ACCESS_TOKEN_PATH", path_text(gateway_path));
  env.set("KELTO_RUNTIME_GATEWAY_ACCESS_TOKEN_PATH", path_text(gateway_path));
  env.set("KELTO_LOCAL_API_TOKEN", local_token.reveal());
  env.set("VITE_KELTO_LOCAL_API_TOKEN", local_token.reveal());
  env.set("KELTO_GATEWAY_ACCESS_TOKEN", gateway_token.reveal());
  env.set("VITE_KELTO_GATEWAY_ACCESS_TOKEN", gateway_token.reveal());
  env.set("KELTO_KEYCHAIN_SERVICE_NAME", "kelto.local-vault");
  env.set("KELTO_PACKAGED_APP", "1");
  env.set("KELTO_RUNTIME_MODE", "packaged");
  env.set("KELTO_PACKAGED_RUNTIME_SESSION_ID", session);
  env.set("KELTO_RUNTIME_SESSION_ID", session);
  env.set("KELTO_RUNTIME_BUILD_ID", verified.build_id);
  env.set("KELTO_RUNTIME_ARCHIVE_SHA256", verified.runtime_sha256);
  set_packaged_ports(env, plan);
  auto vault_port = env.trimmed("KELTO_VAULT_PORT").value_or("8200");
  env.set("KELTO_VAULT_ADDR", "http://127.0.0.1:" + vault_port);
  auto backend = env.trimmed("KELTO_PACKAGED_BACKEND_URL").value_or("http://127.0.0.1:8765");
  for (auto name : {"KELTO_PACKAGED_BACKEND_URL", "KELTO_BACKEND_URL", "VITE_KELTO_BACKEND_URL"}) {
    env.set(name, backend);
  }

  spec.bind_data_root(data_root);
  auto relay = packaged_public_relay_url(env.trimmed("KELTO_PUBLIC_RELAY_URL"));
  if (relay) spec.env.emplace_back("KELTO_PUBLIC_RELAY_URL", *relay);
  return spec;
}

}  // namespace kelto::electron_packaged_runtime
