#pragma once

// A session's secret-store services behind the channel's interfaces: the
// keychain-backed bootstrap broker (its items and failures are the
// channel's in the same order) and the credential broker's secret-store
// sessions (the channel's wrapping token is handed on as the broker's
// secret).

#include <memory>

#include "runtime/channel/families/vault_bootstrap/vault_services.hpp"
#include "runtime/credentials/broker/credential_broker.hpp"
#include "runtime/vault_bootstrap/broker.hpp"

namespace kelto::composition_root {

[[nodiscard]] std::shared_ptr<runtime_control::VaultBootstrapBroker> channel_bootstrap_broker(
    std::unique_ptr<vault_bootstrap::VaultBootstrapBroker> broker);

[[nodiscard]] std::shared_ptr<runtime_control::CredentialSessionBroker> channel_credential_sessions(
    std::shared_ptr<credentials::CredentialBroker> broker);

}  // namespace kelto::composition_root
