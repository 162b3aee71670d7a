#include "runtime/channel/families/managed/session_settings.hpp"

#include "kelto_core/shared_environment.hpp"
#include "kelto_person_proof/person_proof.hpp"

namespace kelto::runtime_control::managed {

SessionSettings session_settings(const SessionContext& session, const ManagedConfig& config) {
  SessionSettings settings;
  settings.desktop_environment =
      session.desktop_environment ? session.desktop_environment->snapshot() : config.desktop_environment;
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
      session.managed_state_dir ? session.managed_state_dir : config.managed_process_state_dir;
  settings.vault_bootstrap_endpoint =
      session.vault_bootstrap_endpoint.empty() ? config.vault_bootstrap_endpoint : session.vault_bootstrap_endpoint;
  if (session.person_signer) {
    const person_proof::PersonSigner* signers[] = {session.person_signer.get()};
    settings.person_proof_public_keys = person_proof::public_keys_environment_value(session.person_audience, signers);
  } else {
    settings.person_proof_public_keys = config.person_proof_public_keys;
  }
  if (!session.backend_gateway_authority.empty()) {
    settings.backend_gateway_authority = session.backend_gateway_authority;
  } else {
    settings.backend_gateway_authority = config.backend_gateway_authority;
  }
  return settings;
}

}  // namespace kelto::runtime_control::managed
