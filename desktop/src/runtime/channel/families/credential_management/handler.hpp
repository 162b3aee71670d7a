#pragma once

// The credential-management family: one management request, run with the
// connection's cancelled flag and a duplicate of the connection for its
// admission line.

#include <memory>

#include "runtime/channel/dispatch/family_handler.hpp"
#include "runtime/channel/families/credential_management/service.hpp"

namespace kelto::runtime_control {

[[nodiscard]] std::shared_ptr<FamilyHandler> credential_management_handler(
    std::shared_ptr<CredentialManagementService> service);

}  // namespace kelto::runtime_control
