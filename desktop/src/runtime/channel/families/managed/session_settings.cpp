#include "runtime/channel/families/managed/session_settings.hpp"

#include "kelto_core/shared_environment.hpp"
#include "kelto_person_proof/person_proof.hpp"
#include "runtime/channel/bridge_inner.hpp"

namespace kelto::runtime_control::managed {

SessionSettings session_settings(const BridgeInner& bridge, const ManagedConfig& config) {
  SessionSettings settings;
  settings.desktop_environment =
      bridge.desktop_environment ? bridge.desktop_environment->snapshot() : config.desktop_environment;
  settings.logs_directory = config.logs_directory;
  if (!settings.logs_directory) {
    // The runtime's logs directory as the desktop names it to the runtime:
    // the logs setting, else the data root's "logs".
    const auto& env = settings.desktop_environment;
    if (auto named = desktop_release::trimmed_env_var(env, "KELTO_LOGS_DIR")) {
      std::filesystem::path path(*named);
      if (path.is_absolute()) settings.logs_directory = path;
    } else if (auto root = desktop_release::trimmed_env_var(env, "KELTO_DATA_ROOT")) {
      std::filesystem::path path(*root);
      if (path.is_absolute()) settings.logs_directory = path / "logs";
    }
  }
  settings.managed_process_state_dir =
      bridge.managed_state_dir ? bridge.managed_state_dir : config.managed_process_state_dir;
  settings.vault_bootstrap_endpoint =
      bridge.vault_bootstrap_endpoint.empty() ? config.vault_bootstrap_endpoint : bridge.vault_bootstrap_endpoint;
  if (bridge.person_signer) {
    const person_proof::PersonSigner* signers[] = {bridge.person_signer.get()};
    settings.person_proof_public_keys = person_proof::public_keys_environment_value(bridge.person_audience, signers);
  } else {
    settings.person_proof_public_keys = config.person_proof_public_keys;
  }
  if (!bridge.backend_gateway_authority.empty()) {
    settings.backend_gateway_authority = bridge.backend_gateway_authority;
  } else {
    settings.backend_gateway_authority = config.backend_gateway_authority;
  }
  return settings;
}

std::optional<ConnectorWidgetHandoffRecord> BridgeWidgetRecipients::issued_handoff() {
  auto record = bridge_.connector_widget_handoff.lock("connector_widget_backend_unavailable");
  if (!record || !**record) return std::nullopt;
  const auto& issued = ***record;
  return ConnectorWidgetHandoffRecord{issued.endpoint, issued.token, issued.session_id};
}

Result<std::string> BridgeWidgetRecipients::validate_recipient(std::string_view executable,
                                                               std::span<const std::string> args,
                                                               const StringMap& env, std::string_view endpoint) {
  auto binding = bridge_.widget_backend_binding.lock(kWidgetBackendUnavailable);
  if (!binding || !**binding) return fail(kWidgetBackendUnavailable);
  auto directory = (**binding)->validate_recipient(std::filesystem::path(std::string(executable)),
                                                   std::vector<std::string>(args.begin(), args.end()),
                                                   std::map<std::string, std::string>(env.begin(), env.end()),
                                                   endpoint);
  if (!directory) return std::unexpected(directory.error());
  return directory->string();
}

std::optional<std::filesystem::path> BridgeWidgetRecipients::recipient_executable() {
  auto binding = bridge_.widget_backend_binding.lock(kWidgetBackendUnavailable);
  if (!binding || !**binding) return std::nullopt;
  std::error_code ec;
  auto canonical = std::filesystem::canonical((**binding)->interpreter(), ec);
  if (ec) return std::nullopt;
  return canonical;
}

}  // namespace kelto::runtime_control::managed
