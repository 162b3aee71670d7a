#pragma once

// The secret-store bootstrap lane: the two keychain-held bootstrap values of
// the local secret store, and the credential broker's secret-store session.
// Every operation answers "vault_bootstrap".

#include "runtime/channel/bridge_inner.hpp"
#include "runtime/channel/protocol/wire_request.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control {

[[nodiscard]] WireResponse dispatch_vault_operation(BridgeInner& bridge, WireOperation operation);

// The endpoint of the secret-store service this desktop launched, while the
// session is not stopping and that service lives; else
// "credential_vault_session_unavailable".
[[nodiscard]] Result<std::string> owned_vault_endpoint(BridgeInner& bridge);

}  // namespace kelto::runtime_control
