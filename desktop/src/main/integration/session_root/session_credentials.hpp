#pragma once

// A session's credential broker as the bridge, the controller and the
// bootstrap lane reach it: one broker per runtime session behind all three.

#include <memory>

#include "runtime/channel/bridge/session_services.hpp"
#include "runtime/credentials/broker/credential_broker.hpp"

namespace kelto::composition_root {

// Journals that do not open stop the session's start; one line on standard
// error then names their folders (never what they hold), so the person
// knows where to look.
[[nodiscard]] std::shared_ptr<runtime_control::SessionCredentialBroker> session_credential_broker(
    std::shared_ptr<credentials::CredentialBroker> broker);

}  // namespace kelto::composition_root
