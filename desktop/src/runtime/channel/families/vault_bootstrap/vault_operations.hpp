#pragma once

// The secret-store bootstrap lane: the two keychain-held bootstrap values of
// the local secret store, and the credential broker's secret-store session.
// Every operation answers "vault_bootstrap".

#include <atomic>
#include <memory>
#include <variant>

#include "kelto_core/sync.hpp"
#include "runtime/channel/dispatch/family_handler.hpp"
#include "runtime/channel/families/managed/managed_port.hpp"
#include "runtime/channel/families/vault_bootstrap/vault_services.hpp"

namespace kelto::runtime_control {

// What the family sees of the session: its stop flag, the lock that keeps
// the keychain calls one at a time, the bootstrap broker, the credential
// broker's secret-store session, and the managed services for the endpoint of
// the secret store this desktop launched.
struct VaultBootstrapContext {
  const std::atomic<bool>* stopping = nullptr;
  Guarded<std::monostate>* broker_lock = nullptr;
  std::shared_ptr<VaultBootstrapBroker> broker;
  std::shared_ptr<CredentialSessionBroker> credential_sessions;
  std::shared_ptr<ManagedServicesPort> managed;
};

[[nodiscard]] std::shared_ptr<FamilyHandler> vault_bootstrap_handler(VaultBootstrapContext context);

}  // namespace kelto::runtime_control
