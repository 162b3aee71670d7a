#include "main/startup/renderer_bootstrap.hpp"

#include <array>
#include <utility>
#include <vector>

#include "kelto_core/secret.hpp"
#include "main/window/renderer_navigation.hpp"

namespace kelto::renderer_bootstrap {

namespace {

std::optional<std::string> either(const SharedEnvironment& env, std::string_view first,
                                  std::string_view second) {
  if (auto v = env.trimmed(first)) return v;
  return env.trimmed(second);
}

}  // namespace

std::string renderer_backend_url(const SharedEnvironment& env) {
  auto v = env.trimmed("KELTO_PACKAGED_BACKEND_URL");
  return v ? *v : std::string(kDefaultBackendUrl);
}

std::string render_desktop_runtime_env_script(
    const std::optional<desktop_release::DirectUpdaterConfig>& updater,
    const std::optional<desktop_release::ReleaseMetadata>& metadata, SharedEnvironment& env,
    RuntimeSubsystem& runtime) {
  using desktop_release::js_string_literal_or_null;
  std::array<std::optional<std::string>, 18> values;
  // Computed in this order: the token resolutions publish what they make,
  // and the session identifier is published before the status is read.
  values[0] = either(env, "KELTO_GATEWAY_WS_URL", "VITE_KELTO_GATEWAY_WS_URL");
  static constexpr std::array<std::string_view, 2> kGatewayToken = {
      "KELTO_GATEWAY_ACCESS_TOKEN", "VITE_KELTO_GATEWAY_ACCESS_TOKEN"};
  static constexpr std::array<std::string_view, 2> kLocalToken = {"KELTO_LOCAL_API_TOKEN",
                                                                  "VITE_KELTO_LOCAL_API_TOKEN"};
  values[1] = runtime.resolve_runtime_token(env, kGatewayToken);
  values[2] = runtime.resolve_runtime_token(env, kLocalToken);
  values[4] = either(env, "KELTO_GATEWAY_PRINCIPAL_ID", "VITE_KELTO_ACCOUNT_ID");
  values[5] = either(env, "KELTO_GATEWAY_TENANT_ID", "VITE_KELTO_GATEWAY_TENANT_ID");
  values[6] = either(env, "KELTO_GATEWAY_WORKSPACE_ID", "VITE_KELTO_GATEWAY_WORKSPACE_ID");
  values[7] = either(env, "KELTO_GATEWAY_HOST_ID", "VITE_KELTO_GATEWAY_HOST_ID");
  values[8] = either(env, "KELTO_GATEWAY_PUBLIC_RELAY_ENABLED", "VITE_KELTO_GATEWAY_PUBLIC_RELAY_ENABLED");
  values[9] = either(env, "KELTO_GATEWAY_HOST_IDENTITY_MODE", "VITE_KELTO_GATEWAY_HOST_IDENTITY_MODE");
  if (metadata) {
    values[10] = metadata->distribution;
    values[11] = metadata->channel;
  } else {
    auto distribution = either(env, "KELTO_DESKTOP_DISTRIBUTION", "VITE_KELTO_DESKTOP_DISTRIBUTION");
    values[10] = distribution ? distribution : std::optional<std::string>("direct");
    auto channel = either(env, "KELTO_DESKTOP_RELEASE_CHANNEL", "VITE_KELTO_DESKTOP_RELEASE_CHANNEL");
    values[11] = channel ? channel : std::optional<std::string>("internal");
  }
  if (updater) {
    values[12] = updater->endpoint;
    values[13] = updater->update_target;
  }
  values[14] = metadata && metadata->store_name
                   ? metadata->store_name
                   : either(env, "KELTO_DESKTOP_STORE_NAME", "VITE_KELTO_DESKTOP_STORE_NAME");
  values[15] = metadata && metadata->store_url
                   ? metadata->store_url
                   : either(env, "KELTO_DESKTOP_STORE_URL", "VITE_KELTO_DESKTOP_STORE_URL");
  values[3] = renderer_backend_url(env);
  values[16] = runtime.resolve_packaged_runtime_session_id_for_renderer(
      env, true, "KELTO_PACKAGED_RUNTIME_SESSION_ID");
  values[17] = runtime.read_packaged_runtime_status(env, runtime.packaged_runtime_status_path(env));

  static constexpr std::array<std::string_view, 19> kNames = {
      "__KELTO_GATEWAY_WS_URL",
      "__KELTO_GATEWAY_ACCESS_TOKEN",
      "__KELTO_LOCAL_API_TOKEN",
      "__KELTO_BACKEND_URL",
      "__KELTO_ACCOUNT_ID",
      "__KELTO_GATEWAY_TENANT_ID",
      "__KELTO_GATEWAY_WORKSPACE_ID",
      "__KELTO_GATEWAY_HOST_ID",
      "__KELTO_GATEWAY_PUBLIC_RELAY_ENABLED",
      "__KELTO_GATEWAY_HOST_IDENTITY_MODE",
      "__KELTO_DESKTOP_DISTRIBUTION__",
      "__KELTO_DESKTOP_RELEASE_CHANNEL__",
      "__KELTO_DESKTOP_UPDATE_ENDPOINT__",
      "__KELTO_DESKTOP_UPDATE_TARGET__",
      "__KELTO_DESKTOP_STORE_NAME__",
      "__KELTO_DESKTOP_STORE_URL__",
      "__KELTO_PACKAGED_RUNTIME_SESSION_ID",
      "__KELTO_PACKAGED_RUNTIME_STATUS__",
      "__KELTO_PACKAGED_APP__",
  };
  std::string script = "\n";
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    script += "Object.defineProperty(globalThis, \"";
    script += kNames[i];
    script += "\", {\n  value: ";
    script += i < values.size() ? js_string_literal_or_null(values[i]) : std::string("true");
    script += ",\n  configurable: true\n});\n";
  }
  for (auto& v : values) {
    if (v) secure_wipe(*v);
  }
  return script;
}

bool applies(std::string_view webview_label, std::string_view page_url) {
  return renderer_navigation::confined(webview_label) && renderer_navigation::allowed(page_url);
}

}  // namespace kelto::renderer_bootstrap
