#pragma once

// A session's credential broker as the bridge, the controller and the
// bootstrap lane reach it: one broker per runtime session behind all three.

#include <memory>

#include "runtime/channel/bridge/session_services.hpp"
#include "runtime/credentials/broker/credential_broker.hpp"

namespace kelto::composition_root {

[[nodiscard]] std::shared_ptr<runtime_control::SessionCredentialBroker> session_credential_broker(
    std::shared_ptr<credentials::CredentialBroker> broker);

}  // namespace kelto::composition_root
