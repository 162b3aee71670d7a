#pragma once

// What one start reads of its session: the session's own values where it has
// them (the desktop's environment, the secret-store lease directory, the
// bootstrap endpoint, the gateway authority, the person-proof keys), the
// supervisor's configuration otherwise.

#include <filesystem>
#include <optional>
#include <string>

#include "kelto_core/env.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/channel/families/managed/managed_state.hpp"
#include "runtime/channel/families/managed/session_context.hpp"

namespace kelto::runtime_control::managed {

struct SessionSettings {
  Environment desktop_environment;
  std::optional<std::filesystem::path> logs_directory;
  std::optional<std::filesystem::path> managed_process_state_dir;
  std::string vault_bootstrap_endpoint;
  std::optional<std::string> person_proof_public_keys;
  std::optional<SecretString> backend_gateway_authority;
};

[[nodiscard]] SessionSettings session_settings(const SessionContext& session, const ManagedConfig& config);

}  // namespace kelto::runtime_control::managed
