#pragma once

// What one start reads of its session: the bridge's own values where the
// bridge has them (the desktop's environment, the secret-store lease
// directory, the bootstrap endpoint, the gateway authority, the person-proof
// keys, the connector-widget hand-off and binding), the supervisor's
// configuration otherwise.

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "kelto_core/env.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/channel/families/managed/managed_state.hpp"
#include "runtime/channel/families/managed/ports.hpp"

namespace kelto::runtime_control {
struct BridgeInner;
}

namespace kelto::runtime_control::managed {

struct SessionSettings {
  Environment desktop_environment;
  std::optional<std::filesystem::path> logs_directory;
  std::optional<std::filesystem::path> managed_process_state_dir;
  std::string vault_bootstrap_endpoint;
  std::optional<std::string> person_proof_public_keys;
  std::optional<SecretString> backend_gateway_authority;
};

[[nodiscard]] SessionSettings session_settings(const BridgeInner& bridge, const ManagedConfig& config);

// The session's connector-widget hand-off record and widget backend binding
// as the start validation reaches them; each lock is taken on its own.
class BridgeWidgetRecipients final : public ConnectorWidgetRecipients {
 public:
  explicit BridgeWidgetRecipients(BridgeInner& bridge) : bridge_(bridge) {}
  std::optional<ConnectorWidgetHandoffRecord> issued_handoff() override;
  Result<std::string> validate_recipient(std::string_view executable, std::span<const std::string> args,
                                         const StringMap& env, std::string_view endpoint) override;
  std::optional<std::filesystem::path> recipient_executable() override;

 private:
  BridgeInner& bridge_;
};

}  // namespace kelto::runtime_control::managed
